/*
 * Brings a desk up in stages and owns the threads it runs on. Running::start opens the App on a
 * runtime with one live thread, waits for serve to bind a loopback port, and records that origin
 * in desk-url; the other threads, the discovery pass and the update watch come only after that.
 * The program calls claim_config_dir beforehand, and a process refused there reads desk-url to say
 * where the other desk is. The App is shared by pointer with the tasks and callbacks, while the
 * Runtime belongs to Running alone.
 */
#include "running.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "desk/server.hpp"
#include "model/dirs.hpp"
#include "net/budget.hpp"
#include "net/spawn.hpp"
#include "sys/fs.hpp"
#include "sys/memory.hpp"
#include "sys/print.hpp"
#include "sys/text.hpp"
#include "update/update.hpp"

namespace state {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Runtime::Runtime(unsigned threads, Start start) {
    // hardware_concurrency may give 0 when the count is unknown; at least one thread must run the
    // shared context.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    shared_threads_ = threads;
    contexts_.push_back(std::make_unique<Context>(static_cast<int>(threads)));
    // With 16 threads this makes 4 lanes, so 20 threads in all; with 2 it makes 2 lanes and 4
    // threads.
    for (unsigned i = 0; i < std::min(threads, max_lanes); ++i) contexts_.push_back(std::make_unique<Context>(1));
    // Without a guard, run() returns as soon as its context has nothing to do, and an idle lane
    // would lose its thread before its first connection.
    for (auto& context : contexts_) work_.push_back(asio::make_work_guard(*context));
    try {
        threads_.emplace_back([this] { contexts_.front()->run(); });
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the contexts are shut down
        // here.
        stop();
        throw;
    }
    if (start == Start::all) start_rest();
}

void Runtime::start_rest() {
    try {
        // Counts from 1 because the constructor already started the shared context's first thread.
        for (unsigned i = 1; i < shared_threads_; ++i) threads_.emplace_back([this] { contexts_.front()->run(); });
        for (std::size_t i = 1; i < contexts_.size(); ++i)
            threads_.emplace_back([lane = contexts_[i].get()] { lane->run(); });
    } catch (...) {
        // Threads started before the failure must be joined, since destroying a joinable
        // std::thread ends the process. The destructor calls stop again, which then finds nothing
        // left to join.
        stop();
        throw;
    }
}

// The order matters: threads are joined before any context is shut down, because shutdown destroys
// queued tasks that a running thread could still be using. Call it from outside the runtime, as a
// thread cannot join itself.
void Runtime::stop() {
    work_.clear();
    for (auto& context : contexts_) context->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    for (auto& context : contexts_) context->shutdown();
}

Runtime::~Runtime() { stop(); }

// Skips the shared context at index 0. The executors only refer to their contexts, so they must
// not be used once the Runtime is gone.
std::vector<asio::any_io_executor> Runtime::lanes() {
    std::vector<asio::any_io_executor> lanes;
    for (std::size_t i = 1; i < contexts_.size(); ++i) lanes.push_back(contexts_[i]->get_executor());
    return lanes;
}

asio::awaitable<Result<std::string>> serve(std::shared_ptr<App> app) {
    tcp::acceptor listener(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // Reads ec by reference, so the message carries the error of whichever step just failed.
    auto failed = [&](std::string_view step) {
        return fail(ErrorKind::io, "could not " + std::string(step) + " 127.0.0.1 (" + ec.message() + ")");
    };
    listener.open(tcp::v4(), ec);
    if (ec) co_return failed("listen on");
    // Children (the browser) must not inherit the desk's listener.
    sys::close_on_exec(listener.native_handle());
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (ec) co_return failed("bind");
    listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return failed("listen on");
    // The bind asked for port 0, so the chosen port has to be read back from the socket.
    auto local = listener.local_endpoint(ec);
    if (ec) co_return failed("read the address of");

    std::string origin = "http://127.0.0.1:" + std::to_string(local.port());
    // Set before the server starts, so no request is served while the App lacks its origin; early
    // connections wait in the listen queue.
    app->set_desk_origin(origin);
    desk::Limits limits;
    if (const auto& budget = app->budget()) limits.connections = budget->desk_connections();
    desk::serve(std::move(listener), app, std::move(limits));
    co_return origin;
}

Status write_desk_url(const std::filesystem::path& config_dir, std::string_view origin) {
    (void)sys::create_dirs(config_dir);
    auto final_path = config_dir / "desk-url";
    // Kept in the same directory so that the rename stays on one file system, and named by process
    // id so that two desks running unguarded do not write the same temporary file.
    auto temp = config_dir / ("desk-url." + std::to_string(::getpid()) + ".tmp");
    // Not synced: the address means nothing once the machine restarts, and
    // waiting for the disk (up to a tenth of a second on a busy one) would
    // delay every start.
    auto written = [&]() -> Status {
        auto file = sys::File::create(temp);
        if (!file) return fail(std::move(file.error()));
        if (auto st = file->write_all(std::string(origin) + "\n"); !st) return st;
        // A write error can surface only at close, so its result decides whether the rename goes
        // ahead.
        return file->close();
    }();
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return written;
    }
    if (auto renamed = sys::rename_file(temp, final_path); !renamed) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return renamed;
    }
    return {};
}

namespace {

// Every machine proxy holds listeners and two descriptors per connection; the
// usual soft limit of 1,024 runs out long before the hard one.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    // A soft limit of 1,024 under a hard one of 4,096 becomes 4,096, as far as a process may go
    // without privileges.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Result<std::optional<sys::FileLock>> claim_config_dir(const std::filesystem::path& config_dir) {
    (void)sys::create_dirs(config_dir);
    // With no waiting time, a lock held elsewhere is reported at once as timed_out.
    auto lock = sys::FileLock::acquire(config_dir / "desk.lock", std::chrono::milliseconds(0));
    if (lock) return std::optional<sys::FileLock>(std::move(*lock));
    // Any other error yields an empty optional inside a successful result, so the caller must test
    // the result, not the lock, to decide whether to go on.
    if (lock.error().kind != ErrorKind::timed_out) return std::optional<sys::FileLock>();
    // The lock is taken before desk-url is written, so a launch in between may find no address.
    std::string address = "whose address is not known yet";
    if (auto url = sys::read_file(config_dir / "desk-url")) {
        std::string_view text = sys::trim(*url);
        if (!text.empty() && text.find_first_of("\r\n") == std::string_view::npos) address = "at " + std::string(text);
    }
    return fail(ErrorKind::other, "another desk is already running for " + config_dir.string() + ", " + address +
                                      "; this one does not start.");
}

Result<Running> Running::start(Options options) {
    raise_descriptor_limit();
    // An early return below destroys this object, which lets go of the App and then stops and
    // joins the runtime.
    Running running;
    try {
        running.runtime = std::make_unique<Runtime>(0, Runtime::Start::first);
    } catch (const std::system_error& e) {
        return fail(ErrorKind::io, std::string("could not start the runtime (") + e.what() + ")");
    }
    // The lanes have no threads yet; work posted to them queues until start_rest.
    if (options.lanes.empty()) options.lanes = running.runtime->lanes();
    // Taken from the limit just raised.
    if (!options.budget) options.budget = net::Budget::for_this_process();
    // Memory a burst left in the lanes' arenas goes back once a lane falls
    // quiet; an idle desk is never woken to look.
    if (!options.lane_quiet)
        options.lane_quiet = [release = std::make_shared<sys::BurstRelease>()] { release->burst_ended(); };
    running.app = App::open(std::move(options));

    // Blocks the calling thread while the runtime's single thread runs serve, so start must not be
    // called from that thread.
    auto origin = asio::co_spawn(running.runtime->context(), serve(running.app), asio::use_future).get();
    if (!origin) return fail(std::move(origin.error()));
    running.url = std::move(*origin);

    // Without desk-url a second process cannot hand a link over; the desk runs all the same.
    const auto config_dir = model::config_dir();
    if (auto written = write_desk_url(config_dir, running.url); !written)
        sys::print_line("could not write " + (config_dir / "desk-url").string() + ": " + written.error().message +
                        "; a link opened elsewhere cannot reach this desk.");

    // Started once the desk answers, which these need not delay.
    try {
        running.runtime->start_rest();
    } catch (const std::system_error& e) {
        return fail(ErrorKind::io, std::string("could not start the runtime (") + e.what() + ")");
    }
    running.app->start_browsing();

    // The first discovery pass runs detached; the desk serves meanwhile.
    asio::co_spawn(
        running.runtime->context(),
        [app = running.app]() -> asio::awaitable<void> {
            // The coroutine reads app from the lambda object, which co_spawn keeps until the
            // coroutine ends, so the App outlives the pass.
            if (auto scanned = co_await app->rescan(); !scanned)
                sys::print_line("scan failed: " + scanned.error().message);
        },
        net::report_failure);

    asio::co_spawn(running.runtime->context(), update::watch(running.app), net::report_failure);

    running.webview_dir = model::data_dir() / "webview";
    // A failure here fails the whole start, headless or not, although the desk already answers.
    if (auto made = sys::create_dirs(running.webview_dir); !made) return fail(std::move(made.error()));
    return running;
}

Status Running::offer_link(std::string_view link) { return app->offer_link(link); }

// Captures the App pointer, not this, so the callback stays valid after Running is moved or
// destroyed.
std::function<Status(std::string_view)> Running::link_sink() const {
    return [app = app](std::string_view link) { return app->offer_link(link); };
}

// The App is kept alive by the callback but the runtime is not: the executor merely refers to it,
// so the hook may be called only while the runtime exists.
std::function<void()> Running::signin_hook() const {
    return [app = app, executor = runtime->context().get_executor()] { app->refresh_signin_support(executor); };
}

void Running::block_until_ctrl_c() {
    asio::signal_set signals(runtime->context());
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (ec) return;
    std::promise<void> interrupted;
    // The handler runs on a shared context thread and wakes the caller, whose wait below keeps the
    // promise alive until the signal arrives.
    signals.async_wait([&interrupted](const boost::system::error_code&, int) { interrupted.set_value(); });
    interrupted.get_future().wait();
}

}  // namespace state
