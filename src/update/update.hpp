#pragma once
// Telling the user when a newer desk is published: the version rules and the
// watcher task that asks the download site now and then.

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/tls.hpp"
#include "result.hpp"
#include "web/sites.hpp"

namespace update {

// What the watcher needs of the desk: the sites and TLS settings to ask
// with, and the cell that shows a newer version (nothing: none to show).
class Host {
public:
    virtual ~Host() = default;
    virtual const web::Sites& sites() const = 0;
    virtual const net::Tls& tls() const = 0;
    virtual void set_update(std::optional<std::string> version) = 0;
};

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// "1.2.3" with optional leading "v"s and a "+", "-" or "~" suffix; else nothing.
std::optional<Version> parse(std::string_view text);

// The published version as "{}.{}.{}" when it is newer than `own`, else nothing.
std::optional<std::string> newer(std::string_view published, std::string_view own);

// This build's own version.
std::string_view own_version();

// Where the newest build for this platform and architecture is downloaded.
std::string download_url(const web::Sites& sites);

inline constexpr std::chrono::seconds first_wait{60};
inline constexpr std::chrono::seconds wait_after_success{43200};
inline constexpr std::chrono::seconds wait_after_failure{3600};

// The watcher's ways of waiting and of reading the published version, so a
// test can run its schedule without real hours.
using Wait = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;
using Fetch = std::function<boost::asio::awaitable<Result<std::string>>()>;

// The watcher task; it never ends by itself. An empty `fetch` reads
// "/latest.txt" from the host's download site.
boost::asio::awaitable<void> watch(std::shared_ptr<Host> app);
boost::asio::awaitable<void> watch(std::shared_ptr<Host> app, Wait wait, Fetch fetch = {});

}  // namespace update
