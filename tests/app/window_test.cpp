// The window's navigation rules, and the built program opening and closing its
// window on a display (Xvfb in CI).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desk_process.hpp"
#include "state/support.hpp"
#include "sys/fs.hpp"
#include "window_rules.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Then = NavigationDecision::Then;
using support::origin_from;

const web::Sites sites{"https://app.test", "https://account.test", "https://download.test", "wss://relay.test"};
const std::string good_link = "tarvel://pair?v=1&s=0123456789abcdef&o=http%3A%2F%2F127.0.0.1%3A9&name=Den";

// Hooks that record what the rules asked of the desk; links go to a real App.
struct Recorder {
    support::TempDir dir;
    std::shared_ptr<state::App> app =
        support::app_on(dir.path(), model::Store{}, std::make_shared<support::Seen>());
    std::vector<std::string> offered;
    int signin_hooks = 0;

    NavigationContext context() {
        NavigationContext c;
        c.sites = sites;
        c.signin_hook = [this] { ++signin_hooks; };
        c.take_signin = [](std::string_view a) { return a.starts_with("https://account.test/authorize?"); };
        c.link_sink = [this](std::string_view a) {
            offered.emplace_back(a);
            return app->offer_link(a);
        };
        c.allowed_origins = [] { return web::OriginSet{"https://192.168.1.20:8443", "http://localhost:5173"}; };
        return c;
    }
};

TEST(WindowNavigation, Decisions) {
    struct Case {
        std::string address;
        NavigationDecision decided;
        bool offered;
        int signin_hooks;
    };
    const NavigationDecision stay{.allow = true, .then = Then::nothing}, refuse{.allow = false, .then = Then::nothing},
        browser{.allow = false, .then = Then::open_in_browser}, desk{.allow = false, .then = Then::show_desk};
    const Case cases[] = {
        // The desk's own pages and machine proxies stay, pairing paths included.
        {"http://127.0.0.1:47621/", stay, false, 0},
        {"http://127.0.0.1:47621/pair#s=x", stay, false, 0},
        {"http://127.0.186.5:47621/", stay, false, 0},
        {"http://127.0.186.5:47621/pair#s=x", stay, false, 0},
        // Saved route origins and the two sites stay; other web addresses go out.
        {"https://192.168.1.20:8443/files", stay, false, 0},
        {"http://localhost:5173/", stay, false, 0},
        {"http://localhost:8080/", browser, false, 0},
        {"https://example.com/docs", browser, false, 0},
        {"mailto:someone@example.com", browser, false, 0},
        {"https://account.test/profile", stay, false, 0},
        // The web application site warms the sign-in check; case counts there.
        {"https://app.test/machines", stay, false, 1},
        {"https://APP.test/machines", stay, false, 0},
        // A sign-in start is handed to the system browser by the App itself.
        {"https://account.test/authorize?client=app&state=abcdefghijklmnop", refuse, false, 0},
        // Pairing links: taken ones return to the desk; refused ones fall through.
        {good_link, desk, true, 0},
        {"  TARVEL://pair?v=1&s=0123456789abcdef&o=http%3A%2F%2F127.0.0.1%3A9", desk, true, 0},
        {"tarvel://pair?v=9", refuse, true, 0},
        {"tarvel:nothing", refuse, true, 0},
        {"https://other.example/pair/x", browser, true, 0},
        {"https://192.168.1.20:8443/pairing", stay, true, 0},
        // Local documents stay; other schemes are refused.
        {"about:blank", stay, false, 0},
        {"  ABOUT:blank", stay, false, 0},
        {"data:text/html,hi", stay, false, 0},
        {"blob:http://127.0.0.1:47621/1234", stay, false, 0},
        {"javascript:alert(1)", refuse, false, 0},
        {"file:///etc/passwd", refuse, false, 0},
        {"not a url", refuse, false, 0},
    };
    Recorder recorder;
    for (const auto& c : cases) {
        recorder.offered.clear();
        recorder.signin_hooks = 0;
        recorder.app->pairing().clear_pending_link();
        auto decided = decide_navigation(c.address, recorder.context());
        EXPECT_EQ(decided.allow, c.decided.allow) << c.address;
        EXPECT_EQ(decided.then, c.decided.then) << c.address;
        EXPECT_EQ(recorder.offered.size(), c.offered ? 1u : 0u) << c.address;
        EXPECT_EQ(recorder.signin_hooks, c.signin_hooks) << c.address;
        EXPECT_EQ(recorder.app->pending_link().has_value(), c.decided.then == Then::show_desk) << c.address;
    }
}

TEST(WindowNavigation, NewWindows) {
    const std::pair<std::string, NewWindow> cases[] = {
        {"https://app.test/signin/#code=x", NewWindow::load_here},
        {"https://app.test", NewWindow::open_in_browser},  // no "/" after the site
        {"https://App.test/x", NewWindow::open_in_browser},
        {"HTTPS://example.com/", NewWindow::open_in_browser},
        {"http://127.0.0.1:47621/", NewWindow::open_in_browser},
        {"mailto:someone@example.com", NewWindow::open_in_browser},
        {"tarvel://pair?v=1", NewWindow::ignore},
        {"about:blank", NewWindow::ignore},
        {"javascript:alert(1)", NewWindow::ignore},
        {" https://example.com/", NewWindow::ignore},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(decide_new_window(address, sites), expected) << address;
}

TEST(WindowNavigation, DeskHome) {
    EXPECT_EQ(desk_home("http://127.0.0.1:4000"), "http://127.0.0.1:4000/");
    EXPECT_EQ(desk_home("http://127.0.0.1:4000/"), "http://127.0.0.1:4000/");
    EXPECT_EQ(desk_home("http://127.0.0.1:4000///"), "http://127.0.0.1:4000/");
}

// A connection to the display, held for a whole test: an X server resets when
// its last client leaves, and a desk connecting during that reset fails.
class DisplayLink {
public:
    DisplayLink();
    ~DisplayLink();
    explicit operator bool() const { return display_ != nullptr; }
    // Asks the window with this title to close, as a window manager would;
    // false while no such window exists.
    bool request_close(const std::string& title);

private:
    void* display_ = nullptr;
};

TEST(WindowProgram, WithoutDisplayFailsWithStatusOne) {
    support::TempDir root;
    support::DeskProcess desk(root.path(), {.display = ""});
    origin_from(desk.line());
    auto failed = desk.line();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("tarvel-desk: window failed: ")) << *failed;
    EXPECT_EQ(desk.wait(), 1);
}

// The toolkit is in a module opened only for a window; a program without it
// cannot open one and says why.
TEST(WindowProgram, WithoutItsModuleFailsWithStatusOne) {
    if (fs::exists(fs::path(TARVEL_WINDOW_MODULE_DIR) / "tarvel-window.so"))
        GTEST_SKIP() << "a window module is installed where the program looks second";
    support::TempDir root;
    const fs::path alone = root.path() / "alone/tarvel-desk";
    fs::create_directories(alone.parent_path());
    fs::copy_file(TARVEL_DESK_PROGRAM, alone);
    // Any display will do: the module is looked for before the display is opened.
    support::DeskProcess desk(root.path(), {.display = ":7", .program = alone});
    origin_from(desk.line());
    auto failed = desk.line();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("tarvel-desk: window failed: could not load the window module (" +
                                    (alone.parent_path() / "tarvel-window.so").string() + ": "))
        << *failed;
    EXPECT_EQ(desk.wait(), 1);
}

// Runs only with a display; CTest runs it under xvfb-run.
TEST(WindowSmoke, OpensAndCloses) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no DISPLAY";
    DisplayLink x;
    if (!x) GTEST_SKIP() << "built without Xlib, or the display cannot be opened";
    support::TempDir root;
    support::DeskProcess desk(root.path(), {.display = display});
    std::string origin = origin_from(desk.line());
    ASSERT_FALSE(origin.empty());
    EXPECT_EQ(sys::read_file(root.path() / "config" / "tarvel-desk" / "desk-url").value_or(""), origin + "\n");

    // A second launch for a window raises this one over the session bus, once
    // the window is there to be reached; without a bus it is refused.
    const bool bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
    int second_status = -1;
    std::string second_said;
    for (int attempt = 0; attempt < 50 && desk.running(); ++attempt) {
        support::DeskProcess second(root.path(), {.display = display});
        second_said = second.line().value_or("");
        second_status = second.wait();
        if (!bus || second_status == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    if (bus) {
        EXPECT_EQ(second_status, 0) << second_said;
        EXPECT_EQ(second_said, "tarvel-desk: brought the running desk's window to the front.");
    } else {
        EXPECT_EQ(second_status, 1) << second_said;
        EXPECT_TRUE(second_said.starts_with("tarvel-desk: another desk is already running for ")) << second_said;
    }

    // The window shows up whenever the toolkit gets to it; ask until it has.
    while (desk.running() && !x.request_close("Tarvel Desk")) std::this_thread::sleep_for(100ms);
    int status = desk.wait();
    std::string said;
    while (auto l = desk.line()) said += *l + "\n";
    EXPECT_EQ(status, 0) << said;
    EXPECT_TRUE(fs::is_directory(root.path() / "data" / "tarvel-desk" / "webview"));
}

}  // namespace

// Xlib's macros (Status, None, Bool) clash with the desk's names, so it comes last.
#ifdef TARVEL_TEST_X11
#include <X11/Xlib.h>

namespace {

::Window find_titled(Display* display, ::Window window, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        bool match = title == name;
        XFree(name);
        if (match) return window;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) found = find_titled(display, children[i], title);
    if (children) XFree(children);
    return found;
}

DisplayLink::DisplayLink() : display_(XOpenDisplay(nullptr)) {
    // The desk's windows come and go while the tree is walked; Xlib's own
    // handler would end the test on the first BadWindow.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}
DisplayLink::~DisplayLink() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool DisplayLink::request_close(const std::string& title) {
    auto* display = static_cast<Display*>(display_);
    ::Window window = find_titled(display, DefaultRootWindow(display), title);
    if (window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }
    return window != 0;
}

}  // namespace
#else
namespace {
DisplayLink::DisplayLink() = default;
DisplayLink::~DisplayLink() = default;
bool DisplayLink::request_close(const std::string&) { return false; }
}  // namespace
#endif
