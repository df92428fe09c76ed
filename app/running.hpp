#pragma once
// The started desk: its one asynchronous runtime, the App, the desk server's
// origin, and what the shell needs from outside the runtime.

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "result.hpp"
#include "state/app.hpp"
#include "sys/fs.hpp"

namespace state {

// One io_context run by a thread per hardware thread, and as many lanes (at
// most `max_lanes`): a lane is an io_context of its own run by one thread, on
// which a machine proxy connection runs from start to end without changing
// threads.
class Runtime {
public:
    // The threads that serve the machine proxies' connections; one user's
    // browser needs no more.
    static constexpr unsigned max_lanes = 4;

    // `first`: one thread runs the shared context until `start_rest`, called
    // once, starts the others and the lanes' (a dozen threads take
    // milliseconds to start, which the desk's first answer need not wait for).
    enum class Start { all, first };
    explicit Runtime(unsigned threads = 0, Start start = Start::all);
    void start_rest();
    ~Runtime();  // stops and joins; pending tasks are dropped with the contexts
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return *contexts_.front(); }
    std::vector<boost::asio::any_io_executor> lanes();

private:
    // Only to reach shutdown(), so that every context's tasks are dropped
    // before any context is destroyed: a task may hold another lane's socket.
    struct Context : boost::asio::io_context {
        using boost::asio::io_context::io_context;
        using boost::asio::io_context::shutdown;
    };
    void stop();

    std::vector<std::unique_ptr<Context>> contexts_;  // the shared one first, then the lanes
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    unsigned shared_threads_;
};

struct Running {
    // Declared first so that it is destroyed last, after the other members let go.
    std::unique_ptr<Runtime> runtime;
    std::string url;  // "http://127.0.0.1:{port}", no trailing "/"
    std::filesystem::path webview_dir;
    std::shared_ptr<App> app;

    // Builds the runtime, opens the App, binds the desk server and writes
    // desk-url; the error is printed by the caller.
    static Result<Running> start(Options options = {});

    // Nothing when the link became the pending link, else the refusal.
    Status offer_link(std::string_view link);
    // The same, callable from any thread for as long as it is kept.
    std::function<Status(std::string_view)> link_sink() const;
    // Asks the account site, on the runtime, whether sign-in can go through
    // the system browser; callable from any thread, the window's included.
    std::function<void()> signin_hook() const;
    // Returns on the first interrupt signal, or at once when it cannot be listened for.
    void block_until_ctrl_c();
};

// Binds 127.0.0.1 on a port the system picks, sets the desk origin in the App
// and starts the desk server; gives the origin.
boost::asio::awaitable<Result<std::string>> serve(std::shared_ptr<App> app);

// Keeps the configuration directory to this desk alone for as long as the
// result lives: an flock on its desk.lock file. While another desk holds it the
// error names that desk's address (from desk-url). Nothing, and no error, when
// the lock file cannot be had at all: the desk then runs unguarded.
Result<std::optional<sys::FileLock>> claim_config_dir(const std::filesystem::path& config_dir);

// The origin and a line feed, written to a temporary file that is then renamed
// over desk-url, so a reader never sees half of it. Not synced to the disk.
Status write_desk_url(const std::filesystem::path& config_dir, std::string_view origin);

}  // namespace state
