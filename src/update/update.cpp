/*
 * Turns version text into three comparable numbers and runs a coroutine that polls the download
 * site, handing the host either a newer version or nothing. The watcher waits first, then loops: a
 * fetched text goes through the comparison against the build's own version, and the outcome
 * decides what the host shows. Waiting and fetching are passed in as callables, and the short form
 * of the watcher supplies the real timer.
 */
#include "update/update.hpp"

#include <charconv>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "build_settings.hpp"
#include "probe/probe.hpp"
#include "sys/text.hpp"
#include "web/sites.hpp"

namespace update {

namespace asio = boost::asio;

namespace {

std::optional<std::uint64_t> number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits that do not fit 64 bits set ec, so an oversized part is refused instead of wrapping.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

constexpr std::string_view architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armhf";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

asio::awaitable<void> sleep_for(std::chrono::seconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    boost::system::error_code ec;
    // A failed wait lands in ec instead of being thrown into the watcher's loop.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    text = sys::trim(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    // Cutting the suffix first keeps its dots out of the count below, and makes "1.2.3-rc.1" equal
    // to "1.2.3".
    text = text.substr(0, text.find_first_of("+-~"));
    Version v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t dot = text.find('.');
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    }
    return v;
}

std::optional<std::string> newer(std::string_view published, std::string_view own) {
    auto theirs = parse(published);
    auto ours = parse(own);
    if (!theirs || !ours || !(*theirs > *ours)) return std::nullopt;
    // Rebuilt from the numbers, so "v1.02.0" is shown as "1.2.0".
    return std::to_string(theirs->major) + "." + std::to_string(theirs->minor) + "." + std::to_string(theirs->patch);
}

std::string_view own_version() { return build::version; }

std::string download_url(const web::Sites& sites) {
    return sites.download_site + "/latest/tarvel-desk-linux-" + std::string(architecture()) + ".tar.gz";
}

asio::awaitable<void> watch(std::shared_ptr<Host> app) { co_await watch(std::move(app), sleep_for); }

asio::awaitable<void> watch(std::shared_ptr<Host> app, Wait wait, Fetch fetch) {
    // The lambda's coroutine reads `app` through the closure, which lives in `fetch` in this
    // coroutine's frame and so outlasts each call.
    if (!fetch)
        fetch = [app]() -> asio::awaitable<Result<std::string>> {
            co_return co_await probe::get_text(app->sites().download_site, "/latest.txt", "text/plain", app->tls());
        };
    co_await wait(first_wait);
    for (;;) {
        auto text = co_await fetch();
        if (!text) {
            // Silent: a shown notice stays until a fetch succeeds.
            co_await wait(wait_after_failure);
            continue;
        }
        // Whatever it gives: a site that went back clears an earlier notice.
        app->set_update(newer(*text, own_version()));
        co_await wait(wait_after_success);
    }
}

}  // namespace update
