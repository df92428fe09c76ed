// What a task nobody waits for leaves on standard error when it ends.

#include <gmock/gmock.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "net/spawn.hpp"

namespace {

namespace asio = boost::asio;

struct EndCase {
    const char* name;
    std::function<void()> end;  // how the task ends: returns or throws
    std::string printed;  // the line's start; empty: nothing at all
};

class TaskEnd : public testing::TestWithParam<EndCase> {};

TEST_P(TaskEnd, ReportsOnlyAnEscapedFailure) {
    asio::io_context io;
    // report_failure is the completion handler: Asio passes it the exception that escaped the
    // coroutine, or a null pointer after a normal return.
    asio::co_spawn(
        io, [end = GetParam().end]() -> asio::awaitable<void> {
            end();
            co_return;
        },
        net::report_failure);
    // The spawned task does not start until io.run(), so capturing from here on misses nothing.
    testing::internal::CaptureStderr();
    io.run();
    const std::string printed = testing::internal::GetCapturedStderr();
    if (GetParam().printed.empty()) {
        EXPECT_EQ(printed, "");
        return;
    }
    EXPECT_THAT(printed, testing::StartsWith(GetParam().printed));
    // The first line break must be the last character. Empty output would satisfy this, as npos
    // equals 0 - 1, but the check above has then failed already.
    EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one whole line";
}

// An aborted operation and a cancelled channel are how a task ends when it is stopped, so they
// print nothing. The thrown 42 covers a value that is no std::exception and has no message to
// show.
INSTANTIATE_TEST_SUITE_P(
    Spawn, TaskEnd,
    testing::Values(
        EndCase{"Finished", [] {}, ""},
        EndCase{"Threw", [] { throw std::runtime_error("disk on fire"); },
                "tarvel-desk: task failed: disk on fire"},
        EndCase{"SystemError",
                [] { throw boost::system::system_error(asio::error::connection_refused, "connect"); },
                "tarvel-desk: task failed: connect: Connection refused"},
        EndCase{"NotAnException", [] { throw 42; }, "tarvel-desk: task failed: unknown exception"},
        EndCase{"Aborted", [] { throw boost::system::system_error(asio::error::operation_aborted); }, ""},
        EndCase{"ChannelCancelled",
                [] { throw boost::system::system_error(asio::experimental::error::channel_cancelled); }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
