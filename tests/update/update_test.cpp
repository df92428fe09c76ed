/*
 * Checks how a published version is compared with the own one, how the download address is built,
 * and the loop that watches for updates. The loop runs as a coroutine on the fixture's event loop
 * with a fake wait, so hours pass at once and each requested wait is recorded. What it fetches
 * comes from a queue of answers or, in the last test, over HTTP from a scripted server. The loop
 * reports through Desk, whose update cell is noted at the start of each wait.
 */
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fakes/http_script.hpp"
#include "update/update.hpp"

namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

struct NewerCase {
    std::string published;
    std::optional<std::string> expected;
};

TEST(UpdateNewer, ComparedWithOwnVersion) {
    const std::string own = "0.1.37";
    // One more digit makes the number about ten times what 64 bits can hold, so it must be refused
    // and not wrap around. The largest value that fits is still accepted in the last row.
    const std::string too_big = std::to_string(std::numeric_limits<std::uint64_t>::max()) + "0";
    // Parts are compared as numbers: 0.1.9 is older than 0.1.37, although it would sort after it
    // as text. The result is written anew from the numbers, so "0.01.038" comes back as "0.1.38",
    // and a suffix such as "-beta.2" is left out.
    const std::vector<NewerCase> cases = {
        {"0.1.38", "0.1.38"},
        {"0.2.0", "0.2.0"},
        {"1.0.0", "1.0.0"},
        {"0.1.37", std::nullopt},
        {"0.1.9", std::nullopt},
        {"0.0.99", std::nullopt},
        {"v0.1.38\n", "0.1.38"},
        {"vv0.1.38", "0.1.38"},
        {" \t0.1.38\r\n", "0.1.38"},
        {"\u00a00.1.38\u3000", "0.1.38"},
        {"0.1.38-beta.2", "0.1.38"},
        {"0.1.38+build7", "0.1.38"},
        {"0.1.38~rc1", "0.1.38"},
        {"0.01.038", "0.1.38"},
        {"0.1", std::nullopt},
        {"0.1.38.1", std::nullopt},
        {"0..38", std::nullopt},
        {"V0.1.38", std::nullopt},
        {"0.1.38 beta", std::nullopt},
        {"0.1.x", std::nullopt},
        {"0.1.+3", std::nullopt},
        {"", std::nullopt},
        {"-0.1.38", std::nullopt},
        {"0.1." + too_big, std::nullopt},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(update::newer(c.published, own), c.expected) << c.published;
}

TEST(UpdateNewer, OwnVersionMustParse) {
    EXPECT_EQ(update::newer("9.9.9", "not a version"), std::nullopt);
    // Holds only while the program's own version is below 0.1.38, so raising that version means
    // raising this number too.
    EXPECT_EQ(update::newer("0.1.38", update::own_version()), "0.1.38");
    EXPECT_EQ(update::parse("1.2.3"), (update::Version{1, 2, 3}));
}

TEST(UpdateDownload, NamesLinuxAndArchitecture) {
    // The sites are given by position, and only the third, the download site, may show up in the
    // address.
    web::Sites sites{"https://app.test", "https://account.test", "https://download.test", "wss://relay.test"};
    std::string url = update::download_url(sites);
    EXPECT_TRUE(url.starts_with("https://download.test/latest/tarvel-desk-linux-")) << url;
    EXPECT_TRUE(url.ends_with(".tar.gz")) << url;
#if defined(__x86_64__)
    EXPECT_EQ(url, "https://download.test/latest/tarvel-desk-linux-x86_64.tar.gz");
#endif
}

// The desk as the watcher sees it: the sites it asks and the update cell it sets.
struct Desk : update::Host {
    web::Sites site_list{"http://app.test", "http://account.test", "http://download.test", "wss://relay.test"};
    net::Tls tls_settings;
    // Empty while there is no newer version to tell of.
    std::optional<std::string> shown;

    const web::Sites& sites() const override { return site_list; }
    const net::Tls& tls() const override { return tls_settings; }
    void set_update(std::optional<std::string> version) override { shown = std::move(version); }
};

// Runs the watcher with fake waits: each wait is recorded with the update
// cell as it stood then; once the answers run out the loop is stopped.
class Watcher : public testing::Test {
protected:

    struct Tick {
        seconds wait;
        std::optional<std::string> shown;
    };

    // The loop waits before each fetch, so n answers give n + 1 ticks, the last one showing the
    // effect of the last answer.
    std::vector<Tick> run(std::deque<Result<std::string>> answers, bool real_fetch = false) {
        std::vector<Tick> ticks;
        // Returns at once in the usual case, so the recorded spans cost no real time.
        auto wait = [&](seconds span) -> asio::awaitable<void> {
            ticks.push_back({span, app_->shown});
            if (answers.empty() && !real_fetch) {
                io_.stop();
                // Stopping the loop does not interrupt the code that is running now. If this
                // returned, the watcher would go on to fetch from an empty queue, so it is parked
                // on a timer that does not fire within the run.
                asio::steady_timer never(io_, std::chrono::hours(24));
                co_await never.async_wait(asio::use_awaitable);
            }
            // The first tick comes before the fetch and the second after it, so one answer has
            // been handled by then.
            if (real_fetch && ticks.size() == 2) io_.stop();
        };
        // Left empty for a real fetch, in which case the watcher asks the download site itself.
        update::Fetch fetch;
        if (!real_fetch)
            fetch = [&]() -> asio::awaitable<Result<std::string>> {
                // There is an answer to take here, because the wait before this fetch parks the
                // watcher once the queue is empty.
                auto next = std::move(answers.front());
                answers.pop_front();
                co_return next;
            };
        asio::co_spawn(io_, update::watch(app_, wait, fetch), asio::detached);
        // The run normally ends through stop(); the limit only keeps a watcher that hangs from
        // blocking the tests for good.
        io_.run_for(std::chrono::seconds(20));
        return ticks;
    }

    std::shared_ptr<Desk> app_ = std::make_shared<Desk>();
    asio::io_context io_;
};

TEST_F(Watcher, WaitsAndKeepsTheNewerVersion) {
    auto ticks = run({std::string("0.1.38\n"), fail("no connection"), std::string("0.1.37"),
                      std::string("0.2.0"), std::string("not a version"), fail("status 404")});
    // Row i shows the state after answer i - 1: "no connection" is the second answer, so the third
    // row has the one-hour wait and still shows 0.1.38.
    const std::vector<std::pair<seconds, std::optional<std::string>>> expected = {
        {seconds(60), std::nullopt},       // first fetch only after a minute
        {seconds(43200), "0.1.38"},        // success: twelve hours
        {seconds(3600), "0.1.38"},         // failure: an hour, notice kept
        {seconds(43200), std::nullopt},    // no longer newer: cleared
        {seconds(43200), "0.2.0"},
        {seconds(43200), std::nullopt},    // not a version: cleared, still a success
        {seconds(3600), std::nullopt},
    };
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(ticks.size(), expected.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].wait, expected[i].first) << i;
        EXPECT_EQ(ticks[i].shown, expected[i].second) << i;
    }
}

TEST_F(Watcher, AsksTheDownloadSiteForLatestText) {
    // The server shares the watcher's event loop, so both make progress inside the one run() call
    // below.
    fakes::HttpScriptServer site(
        io_, {fakes::Step::send(fakes::http_answer(200, {"Content-Type: text/plain"}, "v0.3.1\n"))});
    // Must be set before the run, so that the request goes to the scripted server and not to the
    // made-up host.
    app_->site_list.download_site = site.origin();

    auto ticks = run({}, true);
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[1].wait, seconds(43200));
    // The "v" and the newline of the served text are gone, so the fetched text passes through the
    // same reading as in the version table.
    EXPECT_EQ(ticks[1].shown, "0.3.1");
    std::string head = site.last_request();
    EXPECT_TRUE(head.starts_with("GET /latest.txt HTTP/1.1\r\n")) << head;
    // The line break in front ties the match to the start of a header line.
    EXPECT_NE(head.find("\r\nAccept: text/plain\r\n"), std::string::npos) << head;
}

}  // namespace
