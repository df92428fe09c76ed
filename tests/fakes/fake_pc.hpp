#pragma once
// A fake PC on loopback, plain or TLS, that answers each request as a script
// says: an answer, a refusal to answer, a hang, a reset in the middle of a
// body, a slow head, or a WebSocket-style upgrade that echoes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "certs.hpp"

namespace fakes {

struct PcRequest {
    std::string line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // as it arrived (chunked bodies keep their framing)

    // The first header of that name (ASCII case ignored), or "".
    std::string header(std::string_view name) const;
};

struct PcReply {
    enum class Kind {
        answer,             // send `bytes`, then keep the connection unless `close`
        hang,               // never answer
        close_before_head,  // close at once
        reset,              // send `bytes`, then reset the connection
        upgrade_echo,       // send `bytes`, then echo until the client ends
    };
    Kind kind = Kind::answer;
    std::string bytes;
    std::chrono::milliseconds delay{0};  // before anything is sent (a slow head)
    bool close = false;
    // Sent after `bytes` so many times: a big answer that is never held whole.
    std::string repeat;
    std::size_t times = 0;
};

// A whole answer with a Content-Length.
PcReply answer(int status, std::string body = {}, std::string extra_headers = {});
PcReply with(PcReply::Kind kind, std::string bytes = {});

class FakePc {
public:
    using Script = std::function<PcReply(const PcRequest&)>;

    // `tls` makes it an https PC with that certificate.
    FakePc(boost::asio::io_context& io, Script script, const Cert* tls = nullptr,
           const std::string& address = "127.0.0.1");
    ~FakePc();
    FakePc(const FakePc&) = delete;
    FakePc& operator=(const FakePc&) = delete;

    std::string origin() const;
    std::uint16_t port() const;
    void set_script(Script script);

    int connections() const;  // accepted (TLS: handshakes completed)
    int requests() const;
    std::vector<PcRequest> seen() const;

    // Stops listening and drops every open connection, like a PC that went away.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace fakes
