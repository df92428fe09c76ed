#pragma once
// The desk's side of a PC's pairing API: the pairing request, the PC's
// answers, the approval poll, and the fragment that hands the tokens over.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/tls.hpp"
#include "net/trust.hpp"
#include "result.hpp"

namespace pair {

// A successful pairing. The tokens are secrets: never logged, never stored.
struct Paired {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> name;
    std::vector<std::string> origins;  // normalised, in the PC's order, repeats kept
    std::optional<std::string> pin;
    std::uint64_t expires_in = 900;

    bool operator==(const Paired&) const = default;
};

// Why one attempt at one address failed.
struct PairError {
    struct NoAnswer {  // the caller moves on to the next address
        std::string text;
        bool operator==(const NoAnswer&) const = default;
    };
    struct Refused {  // a ready sentence; the caller stops
        std::string message;
        std::uint16_t status = 0;
        bool operator==(const Refused&) const = default;
    };
    struct Held {  // waiting for someone to accept the desk at the PC
        std::optional<std::string> number;  // two digits
        bool operator==(const Held&) const = default;
    };
    std::variant<NoAnswer, Refused, Held> value;

    bool operator==(const PairError&) const = default;
};

// One approval poll's outcome.
struct Approval {
    struct Approved {
        bool operator==(const Approved&) const = default;
    };
    struct Revoked {
        bool operator==(const Revoked&) const = default;
    };
    struct Pending {
        std::optional<std::string> number;
        bool operator==(const Pending&) const = default;
    };
    std::variant<Approved, Revoked, Pending> value;

    bool operator==(const Approval&) const = default;
};

// What proves the desk may pair: a typed code or a link's secret.
struct Proof {
    enum class Kind { code, secret };
    Kind kind = Kind::code;
    std::string text;
};

// A PC's raw answer: status 0 when its start line carried none.
struct Answer {
    std::uint16_t status = 0;
    std::vector<std::uint8_t> body;
};

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration exchange_limit = std::chrono::seconds(6);

// One request on a connection of its own. `limit` bounds the connect, the TLS
// handshake, the answer head and the body, each on its own; a failure is the
// error's message.
boost::asio::awaitable<Result<Answer>> request(std::string origin, std::string method, std::string path,
                                               std::optional<std::string> body, net::Trust trust, net::Tls tls,
                                               Clock::duration limit = exchange_limit);

// POST /api/auth/pair with the body of request_body.
boost::asio::awaitable<std::expected<Paired, PairError>> redeem(std::string origin, std::string body,
                                                                net::Trust trust, net::Tls tls,
                                                                Clock::duration limit = exchange_limit);

// GET /api/auth/approval; anything but a readable 200 counts as pending.
boost::asio::awaitable<Approval> approval(std::string origin, std::string fingerprint, net::Trust trust,
                                          net::Tls tls, Clock::duration limit = exchange_limit);

// The compact JSON body, keys in byte order.
std::string request_body(const Proof& proof, std::string_view fingerprint, std::string_view device_name);

// "Tarvel Desk on {host}" from HOSTNAME, COMPUTERNAME or /etc/hostname.
std::string device_name();
// The same rule for a host name already read (nothing: no source at all).
std::string device_name_from(std::optional<std::string_view> host);

// A held answer with its approval number, if the answer is one.
std::optional<PairError::Held> held(std::uint16_t status, std::span<const std::uint8_t> body);

// A 200 answer's tokens and host, or a ready sentence.
Result<Paired> parse_response(std::span<const std::uint8_t> body);

// The sentence for a refusing answer.
std::string refusal_message(std::uint16_t status, std::string_view body);

Approval approval_from(std::span<const std::uint8_t> body);

// "#km_tokens=" and the tokens for the PC's web application.
std::string handoff_fragment(const Paired& paired);

}  // namespace pair
