/*
 * Tests how a sign-in leaves the desk window for the system browser and comes back, using a fake
 * browser, a fake account site and a clock moved by hand. A Signin test calls open() first,
 * because the other helpers work on the app_ it creates. Support is learned through refresh() or
 * forced with set_signin_support(). After that take_signin() rewrites the authorize address, gives
 * it to the browser and leaves a sign-in pending, which finish() matches by state and loads into
 * the window. Test and App share seen_, which records browsed addresses, and now_, which decides
 * what has expired.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/http_script.hpp"
#include "state/support.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::seconds;

const std::string state_value = "abcdefghijklmnop_-01";          // 20 allowed characters
// 43 characters is a length the App accepts; FailuresOfFinishing shows that 42 is refused.
const std::string code_value(43, 'c');

// An App with a hand-moved clock, a desk port and an account site that may
// be a fake on loopback.
class Signin : public testing::Test {
protected:
    // Replaces app_ with a new App, so a support answer or pending sign-in from an earlier call is
    // gone. Tests that loop over cases rely on this to start each case fresh.
    void open(const std::string& account_site = "http://account.test") {
        auto options = support::fake_options(seen_);
        options.sites.account_site = account_site;
        // Reads now_ through this on every call, so moving now_ in a test takes effect at once
        // without telling the App.
        options.clock = [this] { return now_; };
        app_ = state::App::with_store(model::load_store(dir_.path() / "machines.json"), options);
        // take_signin() sends the port of this origin to the account site, which is where
        // port=4567 in the expected browser address comes from.
        app_->set_desk_origin("http://127.0.0.1:4567");
    }

    // Built from the App's own account site, so the address also matches when open() was given a
    // loopback server. Call open() first, as app_ is null until then.
    std::string authorize(const std::string& state = state_value) const {
        return app_->sites().account_site + "/authorize?client=app&state=" + state;
    }

    // Starts a support check when one is due and runs it to its end.
    void refresh() {
        app_->refresh_signin_support(io_.get_executor());
        // Each turn runs at most one handler or waits 50 ms, so a check that hangs gives up after
        // about 10 seconds (200 x 50 ms) and fails the assertion below.
        for (int i = 0; i < 200 && app_->signin().checking.load(); ++i) io_.run_one_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(app_->signin().checking.load());
    }

    // Returns a copy made under the lock, so callers can compare it without holding the mutex that
    // the fake browser also takes.
    std::vector<std::string> browsed() {
        std::lock_guard lock(seen_->mutex);
        return seen_->browsed;
    }

    Result<json> finish(const std::string& code = code_value, const std::string& state = state_value) {
        return support::act(*app_, json{{"op", "finish_signin"}, {"code", code}, {"state", state}});
    }

    // Hands a sign-in over to the (fake) system browser.
    void hand_over() {
        // Sets the answer directly, so these tests need no account site to ask.
        app_->set_signin_support(true);
        ASSERT_TRUE(app_->take_signin(authorize()));
    }

    support::TempDir dir_;
    std::shared_ptr<support::Seen> seen_ = std::make_shared<support::Seen>();
    state::Clock::time_point now_ = state::Clock::now();
    asio::io_context io_;
    // Declared last and so released first, while the clock, io_context and directory it was set up
    // with still exist.
    std::shared_ptr<state::App> app_;
};

TEST_F(Signin, SupportIsOnlyAJsonTrue) {
    struct Case {
        int status;
        std::string body;
        bool supported;
    };
    // Only a 200 answer whose JSON object holds the boolean true counts. The string "true", the
    // number 1, a body that is not JSON, an array and a 503 with the right body all mean no.
    const std::vector<Case> cases = {
        {200, R"({"desk_signin":true})", true},
        {200, R"({"status":"ok","desk_signin":true,"other":1})", true},
        {200, R"({"desk_signin":"true"})", false},
        {200, R"({"desk_signin":1})", false},
        {200, R"({"desk_signin":false})", false},
        {200, R"({})", false},
        {200, "desk_signin: true", false},
        {200, "[true]", false},
        {503, R"({"desk_signin":true})", false},
    };
    for (const auto& c : cases) {
        fakes::HttpScriptServer site(
            io_, {fakes::Step::send(fakes::http_answer(c.status, {"Content-Type: application/json"}, c.body))});
        // A new App for each case is required: the first case ends in a yes, which never ages, and
        // would otherwise decide all the later ones.
        open(site.origin());
        refresh();
        EXPECT_EQ(app_->take_signin(authorize()), c.supported) << c.body;
        std::string head = site.last_request();
        EXPECT_TRUE(head.starts_with("GET /v1/health HTTP/1.1\r\n")) << head;
        EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
    }
}

TEST_F(Signin, AFailedCheckCountsAsNo) {
    // Nothing listens on this port, so the check fails to connect. refresh() also asserts that the
    // checking flag is cleared after such a failure.
    open("http://127.0.0.1:" + std::to_string(fakes::closed_port()));
    refresh();
    EXPECT_FALSE(app_->take_signin(authorize()));
    EXPECT_TRUE(browsed().empty());
}

TEST_F(Signin, ANoHoldsForTenMinutesAndAYesForTheRun) {
    open();
    app_->set_signin_support(false);
    // 599 seconds after the no it still holds; one more second makes 600, and the next call starts
    // a check. io_ is not run here, so the flag stays set for the test to see.
    now_ += seconds(599);
    app_->refresh_signin_support(io_.get_executor());
    EXPECT_FALSE(app_->signin().checking.load());
    now_ += seconds(1);
    app_->refresh_signin_support(io_.get_executor());
    EXPECT_TRUE(app_->signin().checking.load());

    // One check at a time: the flag is already set, so nothing more starts.
    app_->set_signin_support(true);
    // Cleared by hand because the check started above never ran. With a yes stored, the flag must
    // stay false even 100000 seconds later.
    app_->signin().checking.store(false);
    now_ += seconds(100000);
    app_->refresh_signin_support(io_.get_executor());
    EXPECT_FALSE(app_->signin().checking.load());
}

TEST_F(Signin, OneCheckWhileOneRuns) {
    open("http://127.0.0.1:" + std::to_string(fakes::closed_port()));
    // Poses as a running check. Had the refresh below started another one, the closed port would
    // have left a no, and since now_ does not move, the last refresh would then not set the flag.
    app_->signin().checking.store(true);
    app_->refresh_signin_support(io_.get_executor());
    io_.run_for(std::chrono::milliseconds(100));
    // No check ran, so there is still no answer, not even a negative one.
    app_->signin().checking.store(false);
    app_->refresh_signin_support(io_.get_executor());
    EXPECT_TRUE(app_->signin().checking.load());
}

TEST_F(Signin, TakesOverOnlyTheAuthorizeAddressOnceSupported) {
    open();
    EXPECT_FALSE(app_->take_signin(authorize()));  // no answer yet
    app_->set_signin_support(false);
    EXPECT_FALSE(app_->take_signin(authorize()));
    EXPECT_TRUE(browsed().empty());

    app_->set_signin_support(true);
    now_ += seconds(7 * 24 * 3600);  // a yes never ages
    // Each of the next three addresses differs from the accepted one in a single point: the
    // client, the site, or a state that is too short.
    EXPECT_FALSE(app_->take_signin("http://account.test/authorize?client=desk&state=" + state_value));
    EXPECT_FALSE(app_->take_signin("http://app.test/authorize?client=app&state=" + state_value));
    EXPECT_FALSE(app_->take_signin(authorize("short")));
    EXPECT_TRUE(browsed().empty());

    EXPECT_TRUE(app_->take_signin(authorize()));
    // The browser gets a changed address: client=app has become client=desk, the state is kept and
    // the desk port is added.
    EXPECT_EQ(browsed(), std::vector<std::string>{"http://account.test/authorize?client=desk&state=" + state_value +
                                                  "&port=4567"});
}

TEST_F(Signin, NothingIsTakenOverBeforeTheDeskServerIsBound) {
    open();
    // open() has already set an origin, so it is taken away again to get the situation before
    // binding.
    app_->set_desk_origin("");
    app_->set_signin_support(true);
    EXPECT_FALSE(app_->take_signin(authorize()));
    EXPECT_TRUE(browsed().empty());
}

TEST_F(Signin, ABrowserThatDoesNotStartLeavesTheSigninInTheWindow) {
    open();
    seen_->browser_works = false;
    app_->set_signin_support(true);
    EXPECT_FALSE(app_->take_signin(authorize()));
    // With a working window in place, the error below can only come from there being no pending
    // sign-in, not from a closed window.
    app_->set_window([](const std::string&) { return true; });
    auto reply = finish();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "Tarvel Desk didn't start this sign-in. Start it again from the desk.");
}

TEST_F(Signin, FinishingLoadsTheAppSignInOnce) {
    open();
    std::vector<std::string> loaded;
    app_->set_window([&](const std::string& address) {
        loaded.push_back(address);
        return true;
    });
    hand_over();

    // This state has 20 allowed characters but belongs to no sign-in the desk began. The refusal
    // must leave the pending one alone, as the finish() further down still succeeds with it.
    auto stranger = finish(code_value, "zzzzzzzzzzzzzzzzzzzz");
    ASSERT_FALSE(stranger.has_value());
    EXPECT_EQ(stranger.error().message, "Tarvel Desk didn't start this sign-in. Start it again from the desk.");

    // The last second that still works: 899 passes here, and 900 is too late in
    // FailuresOfFinishing.
    now_ += seconds(899);
    auto reply = finish();
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, json::object());
    EXPECT_EQ(loaded, std::vector<std::string>{"http://app.test/signin/#code=" + code_value + "&state=" + state_value});

    // Success uses up the pending sign-in, so the same code and state are refused the second time.
    auto again = finish();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "Tarvel Desk didn't start this sign-in. Start it again from the desk.");
}

TEST_F(Signin, FailuresOfFinishing) {
    struct Case {
        const char* what;
        seconds later;
        std::string code;
        bool window;
        std::string message;
        bool consumed;
    };
    const std::vector<Case> cases = {
        {"too late", seconds(900), code_value, true, "That sign-in took too long. Start it again from Tarvel Desk.", true},
        {"short code", seconds(0), std::string(42, 'c'), true, "That sign-in answer is not one Tarvel Desk can use.",
         true},
        {"bad character", seconds(0), std::string(42, 'c') + ".", true,
         "That sign-in answer is not one Tarvel Desk can use.", true},
        {"headless", seconds(0), code_value, false,
         "The Tarvel Desk window is closed. Open the desk and sign in again.", true},
    };
    for (const auto& c : cases) {
        open();
        if (c.window) app_->set_window([](const std::string&) { return true; });
        hand_over();
        // now_ is not set back between cases. That does no harm, since the age of a sign-in counts
        // from the hand_over() of its own case.
        now_ += c.later;
        auto reply = finish(c.code);
        ASSERT_FALSE(reply.has_value()) << c.what;
        EXPECT_EQ(reply.error().message, c.message) << c.what;
        // Retries with a good code to show that the failure used up the pending sign-in. In the
        // headless case this also shows that a missing sign-in is reported before a missing
        // window.
        auto retry = finish();
        ASSERT_FALSE(retry.has_value()) << c.what;
        EXPECT_EQ(retry.error().message, "Tarvel Desk didn't start this sign-in. Start it again from the desk.")
            << c.what;
    }
}

TEST_F(Signin, AWindowThatRefusesCountsAsClosed) {
    open();
    // A window callback that returns false leads to the same message as having no window at all.
    app_->set_window([](const std::string&) { return false; });
    hand_over();
    auto reply = finish();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "The Tarvel Desk window is closed. Open the desk and sign in again.");
}

TEST_F(Signin, RequiredFieldsComeFirst) {
    open();
    hand_over();
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{"op", "finish_signin"}, {"state", state_value}}, "Missing code."},
        {json{{"op", "finish_signin"}, {"code", ""}, {"state", state_value}}, "Missing code."},
        {json{{"op", "finish_signin"}, {"code", 5}, {"state", state_value}}, "Missing code."},
        {json{{"op", "finish_signin"}, {"code", code_value}}, "Missing state."},
        {json{{"op", "finish_signin"}, {"code", code_value}, {"state", nullptr}}, "Missing state."},
    };
    // No window is set yet, so these replies also show that the fields are checked before the
    // window is needed.
    for (const auto& [body, message] : cases) {
        auto reply = support::act(*app_, body);
        ASSERT_FALSE(reply.has_value()) << body;
        EXPECT_EQ(reply.error().message, message) << body;
    }
    // None of them touched the pending sign-in.
    app_->set_window([](const std::string&) { return true; });
    EXPECT_TRUE(finish().has_value());
}

TEST(OpenUpdate, OpensTheDownloadInTheBrowser) {
    support::TempDir dir;
    auto seen = std::make_shared<support::Seen>();
    auto app = support::app_on(dir.path(), model::Store{}, seen);
    auto reply = support::act(*app, R"({"op":"open_update"})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->contains("machines"));
    {
        // The lock must end with this block: the second open_update calls the fake browser on this
        // thread, which takes the same non-recursive mutex and would deadlock.
        std::lock_guard lock(seen->mutex);
        ASSERT_EQ(seen->browsed.size(), 1u);
        // Only the start and end of the file name are fixed, and the part between them is left
        // open.
        EXPECT_TRUE(seen->browsed[0].starts_with("http://download.test/latest/tarvel-desk-linux-"));
        EXPECT_TRUE(seen->browsed[0].ends_with(".tar.gz"));
    }
    seen->browser_works = false;
    auto refused = support::act(*app, R"({"op":"open_update"})");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Could not open the browser.");
}

}  // namespace
