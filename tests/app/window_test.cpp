// The window's navigation rules, the built program opening and closing its
// window on a display (Xvfb in CI), and the window module's web view on pages
// of the test's own.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "desk_process.hpp"
#include "fakes/fake_pc.hpp"
#include "state/support.hpp"
#include "sys/fs.hpp"
#include "window_module.hpp"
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

TEST(WindowNavigation, DeskOwnPages) {
    const std::string desk = "http://127.0.0.1:47621";
    const std::pair<std::string, bool> cases[] = {
        {desk + "/", true},
        {desk + "/?from=pair#top", true},
        {desk + "/index.html", true},
        {desk + "/index.html#x", true},
        {desk + "/signin?code=x&state=y", true},
        // The desk server's other answers are plain text or JSON.
        {desk + "/nope", false},
        {desk + "/api/state", false},
        {desk + "/pair#s=x", false},
        {desk + "/signin/", false},
        {desk + "/index.htm", false},
        {desk + "/signinx", false},
        // Machine proxies and other ports are not the desk.
        {"http://127.0.186.5:47621/", false},
        {"http://127.0.0.1:476210/", false},
        {"about:blank", false},
    };
    for (const auto& [address, own] : cases) {
        EXPECT_EQ(desk_own_page(address, desk), own) << address;
        EXPECT_EQ(desk_own_page(address, desk + "/"), own) << address;
    }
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
    // The colour (0xRRGGBB) at a point of the window with this title, counted
    // from its top left corner or, for negative values, from its middle;
    // nothing while there is no such window on screen.
    std::optional<std::uint32_t> colour_at(const std::string& title, int x, int y);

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

// The window module run in a child of the test, on an address of the test's
// choosing and a desk origin of its own, with its standard error on a pipe.
class HostedWindow {
public:
    HostedWindow(const fs::path& root, std::string url, std::string desk_origin) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Made before the test starts any thread, so the child may go on as it likes.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 2);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            host(root, std::move(url), std::move(desk_origin));
        }
        ::close(fds[1]);
        err_ = fds[0];
    }
    ~HostedWindow() {
        if (!status_) {
            // The toolkit's own helper processes go with it.
            for (pid_t helper : descendants(pid_, "")) ::kill(helper, SIGKILL);
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(err_);
    }
    HostedWindow(const HostedWindow&) = delete;
    HostedWindow& operator=(const HostedWindow&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status once the window's process has ended by itself.
    std::optional<int> ended() {
        int raw = 0;
        if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }

    // The window's next line of its own ("tarvel-desk: …"), waiting at most
    // half a minute; the toolkit's warnings in between are passed over.
    std::string said() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
                std::string line = buffered_.substr(0, nl);
                buffered_.erase(0, nl + 1);
                if (line.starts_with("tarvel-desk: ")) return line;
                continue;
            }
            using std::chrono::duration_cast, std::chrono::milliseconds;
            const auto left = duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
            pollfd p{err_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "(nothing said)";
            char buf[512];
            ssize_t n = ::read(err_, buf, sizeof buf);
            if (n <= 0) return "(standard error ended)";
            buffered_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Processes below `root` whose name starts with `name`, zombies left out.
    static std::vector<pid_t> descendants(pid_t root, const std::string& name) {
        std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid: parent, name
        DIR* proc = ::opendir("/proc");
        while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string text;
            if (!std::getline(stat, text)) continue;
            auto open = text.find('('), close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
            if (text[close + 2] == 'Z') continue;
            const pid_t parent = std::atoi(text.c_str() + close + 4);
            table[std::atoi(entry->d_name)] = {parent, text.substr(open + 1, close - open - 1)};
        }
        if (proc) ::closedir(proc);
        std::vector<pid_t> found;
        for (const auto& [pid, entry] : table) {
            pid_t up = entry.first;
            while (up > 1 && up != root && table.contains(up)) up = table.at(up).first;
            if (up == root && entry.second.starts_with(name)) found.push_back(pid);
        }
        return found;
    }

private:
    [[noreturn]] static void host(const fs::path& root, std::string url, std::string desk_origin) {
        for (const char* dir : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            ::setenv(dir, (root / dir).c_str(), 1);
        const fs::path module = fs::path(TARVEL_DESK_PROGRAM).parent_path() / "tarvel-window.so";
        void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto entry = handle ? reinterpret_cast<decltype(&tarvel_window_module)>(::dlsym(handle, window_module_entry))
                            : nullptr;
        if (!entry) {
            std::fprintf(stderr, "tarvel-desk: no window module: %s\n", ::dlerror());
            std::_Exit(1);
        }
        const WindowRequest request{
            .url = std::move(url),
            .home = desk_home(desk_origin),
            .script = "",
            .webview_dir = root / "webview",
            .application_id = "example.tarvel.Test.w" + std::to_string(::getpid()),
            .decide_navigation = [](std::string_view) { return NavigationDecision{.allow = true}; },
            .decide_new_window = [](std::string_view) { return NewWindow::ignore; },
            .desk_page = [desk_origin](std::string_view address) { return desk_own_page(address, desk_origin); },
            .open_in_browser = [](std::string_view) { return false; },
            .set_window = [](std::function<bool(const std::string&)>) {},
            .closing = {},
        };
        Error failed = entry()->open(request);
        std::fprintf(stderr, "tarvel-desk: window failed: %s\n", failed.message.c_str());
        std::_Exit(1);
    }

    pid_t pid_ = -1;
    int err_ = -1;
    std::optional<int> status_;
    std::string buffered_;
};

// Fake pages served on loopback from a thread of their own.
struct Pages {
    explicit Pages(fakes::FakePc::Script script) : pc(io, std::move(script)) {}
    ~Pages() {
        io.stop();
        thread.join();
    }
    // Started only once the window's child is made: no thread may be running then.
    void serve() {
        thread = std::thread([this] { io.run(); });
    }
    int asked(const std::string& path) const {
        int n = 0;
        for (const auto& request : pc.seen()) n += request.line == "GET " + path + " HTTP/1.1";
        return n;
    }

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    fakes::FakePc pc;
    std::thread thread;
};

// Whether `done` comes true within a minute; the machine may be busy.
bool eventually(const std::function<bool()>& done) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
        if (done()) return true;
    return done();
}

std::string skip_without(const DisplayLink& x) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no DISPLAY";
    if (!x) return "built without Xlib, or the display cannot be opened";
    return "";
}

// A page with no background of its own, and a red square to show it has been painted.
fakes::PcReply plain_page() {
    return fakes::answer(200,
                         "<!doctype html><title>plain</title>"
                         "<div style=\"position:fixed;left:0;top:0;width:64px;height:64px;background:#f00\"></div>",
                         "Content-Type: text/html\r\nCache-Control: no-store\r\n");
}

// What WebKit paints under a page: the desk's colour under the desk's own
// pages, white under every other, as a browser would; the desk server's plain
// text answers are black on it.
TEST(WindowSmoke, PagesWithoutABackgroundOfTheirOwn) {
    DisplayLink x;
    if (auto why = skip_without(x); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        bool on_desk_origin;
        std::string path;
        fakes::PcReply reply;
        bool marked;  // shows the red square once painted
        std::uint32_t under;
    } cases[] = {
        {"the desk page", true, "/", plain_page(), true, 0x1a1917},
        {"a page from elsewhere", false, "/", plain_page(), true, 0xffffff},
        {"a plain text answer of the desk", true, "/nope",
         fakes::answer(404, "Not found", "Content-Type: text/plain\r\nCache-Control: no-store\r\n"), false,
         0xffffff},
    };
    for (const auto& c : cases) {
        support::TempDir root;
        Pages pages([&](const fakes::PcRequest&) { return c.reply; });
        HostedWindow window(root.path(), pages.pc.origin() + c.path,
                            c.on_desk_origin ? pages.pc.origin() : "http://127.0.0.1:9");
        pages.serve();
        // Plain text has no mark: its background is all there is to wait for.
        if (c.marked) {
            std::optional<std::uint32_t> mark;
            eventually([&] { return (mark = x.colour_at("Tarvel Desk", 32, 32)) == 0xff0000; });
            ASSERT_EQ(mark, 0xff0000u) << c.name << ": the page was never painted";
        } else {
            eventually([&] { return x.colour_at("Tarvel Desk", -1, -1) == c.under; });
        }
        EXPECT_EQ(x.colour_at("Tarvel Desk", -1, -1), c.under) << c.name;
    }
}

// A page process that ends is followed by a load of the page it showed. When
// that load fails, or the process ends again before the page is up, the desk
// is loaded instead; when it ends yet again while the desk loads, nothing more
// is loaded, rather than page processes started without end, and the window
// says so in a message of its own.
TEST(WindowSmoke, PageProcessThatEnds) {
    DisplayLink x;
    if (auto why = skip_without(x); !why.empty()) GTEST_SKIP() << why;
    const std::string ended = "tarvel-desk: the window's page process ended (it crashed); loading the page again";
    struct Step {
        std::string said;        // after the page process is ended
        std::string then_asked;  // the address loaded next; "" for none
    };
    struct Case {
        const char* name;
        fakes::PcReply later;  // the answer to the page's later loads; the desk's is held
        std::vector<Step> steps;
        bool gives_up = false;
    } cases[] = {
        {"the page fails to load again", fakes::with(fakes::PcReply::Kind::close_before_head), {{ended, "/"}}},
        {"the process ends again while the page and the desk load",
         fakes::with(fakes::PcReply::Kind::hang),
         {{ended, "/page"},
          {"tarvel-desk: the window's page process ended again (it crashed); loading the desk page", "/"},
          {"tarvel-desk: the window's page process ended again (it crashed); close the window and start the desk "
           "again",
           ""}},
         true},
    };
    const std::string message = "Tarvel Desk: page process ended";
    auto shown = [&x](const std::string& title) { return x.colour_at(title, 0, 0).has_value(); };
    for (const auto& c : cases) {
        support::TempDir root;
        std::atomic<int> page_loads = 0;  // the script is copied for each request
        Pages pages([&](const fakes::PcRequest& request) {
            if (!request.line.starts_with("GET /page ")) return fakes::with(fakes::PcReply::Kind::hang);
            return page_loads++ == 0 ? plain_page() : c.later;
        });
        HostedWindow window(root.path(), pages.pc.origin() + "/page", pages.pc.origin());
        pages.serve();
        ASSERT_TRUE(eventually([&] { return x.colour_at("Tarvel Desk", 32, 32) == 0xff0000; }))
            << c.name << ": the page was never painted";

        std::set<pid_t> killed;
        for (const auto& step : c.steps) {
            std::vector<pid_t> running;
            ASSERT_TRUE(eventually([&] {
                running.clear();
                for (pid_t pid : HostedWindow::descendants(window.pid(), "WebKitWebProces"))
                    if (!killed.contains(pid)) running.push_back(pid);
                return !running.empty();
            })) << c.name << ": no page process before: " << step.said;
            const int before = step.then_asked.empty() ? 0 : pages.asked(step.then_asked);
            for (pid_t pid : running) {
                ::kill(pid, SIGKILL);
                killed.insert(pid);
            }
            ASSERT_EQ(window.said(), step.said) << c.name;
            if (!step.then_asked.empty()) {
                EXPECT_TRUE(eventually([&] { return pages.asked(step.then_asked) > before; }))
                    << c.name << ": " << step.said;
            }
        }
        if (!c.gives_up) continue;
        // Someone who started the desk from the desktop reads it in a window;
        // closing it leaves the desk's window, which still ends the program well.
        ASSERT_TRUE(eventually([&] { return shown(message); })) << c.name << ": no message";
        x.request_close(message);
        EXPECT_TRUE(eventually([&] { return !shown(message); })) << c.name << ": the message stayed";
        EXPECT_TRUE(shown("Tarvel Desk")) << c.name;
        x.request_close("Tarvel Desk");
        std::optional<int> status;
        EXPECT_TRUE(eventually([&] { return (status = window.ended()).has_value(); })) << c.name;
        EXPECT_EQ(status, 0) << c.name;
    }
}

}  // namespace

// Xlib's macros (Status, None, Bool) clash with the desk's names, so it comes last.
#ifdef TARVEL_TEST_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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
    // The server refuses connections for a moment while it resets after the
    // last client of an earlier test left.
    const char* name = std::getenv("DISPLAY");
    for (int attempt = 0; !display_ && name && *name && attempt < 50; ++attempt) {
        std::this_thread::sleep_for(100ms);
        display_ = XOpenDisplay(nullptr);
    }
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

std::optional<std::uint32_t> DisplayLink::colour_at(const std::string& title, int x, int y) {
    auto* display = static_cast<Display*>(display_);
    ::Window window = find_titled(display, DefaultRootWindow(display), title);
    XWindowAttributes attributes{};
    if (!window || !XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return std::nullopt;
    if (x < 0) x += attributes.width / 2 + 1;
    if (y < 0) y += attributes.height / 2 + 1;
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    auto channel = [&](unsigned long mask) {
        if (!mask) return 0ul;
        unsigned long value = pixel & mask;
        while (!(mask & 1)) mask >>= 1, value >>= 1;
        return value * 255 / mask;
    };
    const auto colour = static_cast<std::uint32_t>(channel(image->red_mask) << 16 | channel(image->green_mask) << 8 |
                                                   channel(image->blue_mask));
    XDestroyImage(image);
    return colour;
}

}  // namespace
#else
namespace {
DisplayLink::DisplayLink() = default;
DisplayLink::~DisplayLink() = default;
bool DisplayLink::request_close(const std::string&) { return false; }
std::optional<std::uint32_t> DisplayLink::colour_at(const std::string&, int, int) { return std::nullopt; }
}  // namespace
#endif
