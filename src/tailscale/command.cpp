/*
 * Runs a command as a coroutine, gathers its standard output under a time limit and turns the
 * outcome into a status. capture_output moves the work onto its own strand, where the reads, the
 * limit timer and the wait for exit take turns. Reading ends at end of file, on an error, or when
 * the timer kills the group and closes the pipe. load_status feeds the result to status_from_run,
 * which maps failures to state words.
 */
#include "tailscale/command.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/strand.hpp"
#include "sys/spawn.hpp"

namespace tailscale {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// However the run ends, even when its coroutine is dropped half-way, nothing
// of the group stays behind and the child is reaped. Killing before reaping
// keeps the group id ours while the signal goes out.
struct Reaper {
    sys::Child& child;
    ~Reaper() {
        child.kill_all();
        (void)child.wait();
    }
};

// Shared by the coroutine and the timer's handler: done says the run is over, fired that the limit
// struck first.
struct Watch {
    bool done = false;
    bool fired = false;
};

// Runs on a strand, so the limit's handler never races the reads.
asio::awaitable<Result<std::string>> run_on_strand(std::vector<std::string> argv,
                                                   std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    auto started = sys::spawn(argv, {.own_group = true, .capture_stdout = true});
    if (!started) co_return fail(std::move(started.error()));
    sys::Child child = std::move(*started);
    // Declared after child, so it is destroyed before it and its reference still holds.
    Reaper reaper{child};

    asio::posix::stream_descriptor out(ex, child.release_stdout());
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(ex, limit);
    timer.async_wait([watch, &child, &out](const boost::system::error_code& ec) {
        // A handler already queued can run after the coroutine has returned, so done is read
        // before child and out are touched.
        if (ec || watch->done) return;
        watch->fired = true;
        child.kill_all();
        boost::system::error_code ignored;
        // Closing aborts a pending read, even if a process outside the group still holds the
        // pipe's write end.
        out.close(ignored);
    });

    std::string bytes;
    boost::system::error_code read_error;
    char buffer[8192];
    for (;;) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Appended before ec is looked at, so bytes delivered along with an error are kept.
        bytes.append(buffer, n);
        if (ec) {
            if (ec != asio::error::eof) read_error = ec;
            break;
        }
    }
    // The output is complete; the child may still be on its way out.
    while (!watch->fired && !read_error && !child.ended()) {
        // Polls on a timer because a blocking wait would hold up the thread that runs other
        // coroutines.
        asio::steady_timer tick(ex, 2ms);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    watch->done = true;
    timer.cancel();

    // Tested before read_error, since closing the pipe at the limit also makes the read fail.
    if (watch->fired) co_return fail(ErrorKind::timed_out, argv[0] + " did not finish in time");
    if (read_error) co_return fail(ErrorKind::io, "could not read the output of " + argv[0] + ": " + read_error.message());
    // The exit code plays no part: a command that fails but prints is judged by its output.
    co_return bytes;
}

}  // namespace

asio::awaitable<Result<std::string>> capture_output(std::vector<std::string> argv,
                                                    std::chrono::steady_clock::duration limit) {
    auto strand = net::own_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, run_on_strand(std::move(argv), limit), asio::use_awaitable);
}

Status status_from_run(const Result<std::string>& run) {
    if (!run) {
        switch (run.error().kind) {
            case ErrorKind::not_found: return Status::unavailable("missing");
            case ErrorKind::timed_out: return Status::unavailable("timeout");
            // Covers such cases as a failed pipe or read.
            default: return Status::unavailable("error");
        }
    }
    auto parsed = parse_status(*run);
    if (!parsed) return Status::unavailable("no-json");
    return std::move(*parsed);
}

asio::awaitable<Status> load_status() {
    std::vector<std::string> argv{"tailscale", "status", "--json"};
    auto run = co_await capture_output(std::move(argv), command_limit);
    co_return status_from_run(run);
}

}  // namespace tailscale
