/*
 * Runs net::accept_loop against a real loopback socket and checks what it hands over, that it
 * waits for a permit, how it ends, and how long a failed accept makes it pause. Everything shares
 * one thread: the loop advances while a test turns `io_`, whereas clients connect synchronously on
 * a context of their own. Such a connect returns before the loop has accepted, because the kernel
 * completes it into the listen queue.
 */
#include <fcntl.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/accept.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The accept loop on a loopback listener of its own; what it hands over is
// kept, and `run` turns the loop until a condition holds.
class AcceptLoop : public testing::Test {
protected:
    // Nothing is accepted until `io_` is next turned. The returned future may be dropped, since it
    // comes from a promise and does not block when destroyed.
    std::future<void> start(std::shared_ptr<net::Permits> permits = nullptr) {
        return asio::co_spawn(io_,
                              net::accept_loop(
                                  listener_,
                                  [this](net::Accepted connection, net::Permit permit, net::Permit seat) {
                                      auto socket = std::move(connection).on(io_.get_executor());
                                      ASSERT_TRUE(socket.has_value());
                                      served_.push_back(std::move(*socket));
                                      // Permit and seat must outlive this handler; destroyed here,
                                      // they would free the place while the connection is still
                                      // served.
                                      permits_.push_back(std::move(permit));
                                      permits_.push_back(std::move(seat));
                                  },
                                  std::move(permits), nullptr, budget_),
                              asio::use_future);
    }

    template <class F>
    bool run(F done) {
        // At most 200 turns of 10 ms, about two seconds, before a condition that never holds fails
        // the test.
        for (int i = 0; i < 200 && !done(); ++i) io_.run_for(10ms);
        return done();
    }

    tcp::socket connect() {
        tcp::socket client(client_io_);
        client.connect(listener_.local_endpoint());
        return client;
    }

    asio::io_context io_;
    asio::io_context client_io_;
    // Port 0 lets the system pick a free port, which `connect` reads back from the listener. `io_`
    // must be declared first.
    tcp::acceptor listener_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::vector<tcp::socket> served_;
    std::vector<net::Permit> permits_;
    std::shared_ptr<net::Budget> budget_;
};

// Asio is not asked to change the mode again, and children inherit nothing.
TEST_F(AcceptLoop, ConnectionsComeCloseOnExecAndNonBlocking) {
    start();
    auto client = connect();
    asio::write(client, asio::buffer("ping", 4));
    ASSERT_TRUE(run([&] { return served_.size() == 1; }));

    tcp::socket& socket = served_.front();
    EXPECT_TRUE(::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(socket.native_handle(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(socket.non_blocking());
    std::string got(4, '\0');
    boost::system::error_code ec;
    asio::async_read(socket, asio::buffer(got), [&](boost::system::error_code e, std::size_t) { ec = e; });
    ASSERT_TRUE(run([&] { return got == "ping"; }));
    EXPECT_FALSE(ec);
}

// At the limit nothing is accepted: the next client waits in the listen
// queue until a connection gives its permit back.
TEST_F(AcceptLoop, TakesAPermitBeforeEachAccept) {
    start(std::make_shared<net::Permits>(1));
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(run([&] { return served_.size() == 1; }));
    // The second client is already in the queue, so these extra turns would show it being accepted
    // without a permit.
    io_.run_for(100ms);
    EXPECT_EQ(served_.size(), 1u);

    permits_.clear();
    EXPECT_TRUE(run([&] { return served_.size() == 2; }));
}

TEST_F(AcceptLoop, EndsWhenTheListenerCloses) {
    auto loop = start();
    io_.run_for(20ms);
    // Still pending after 20 ms, so the close below is what ends it.
    ASSERT_NE(loop.wait_for(0s), std::future_status::ready);
    listener_.close();
    EXPECT_TRUE(run([&] { return loop.wait_for(0s) == std::future_status::ready; }));
}

TEST(AcceptPause, ByFailure) {
    using std::chrono::milliseconds;
    // Lack of descriptors or buffers waits 100 ms, a connection aborted by its peer costs no
    // pause, and a cancelled accept yields no duration.
    auto sys = [](int e) { return boost::system::error_code(e, boost::system::system_category()); };
    EXPECT_EQ(net::accept_pause(sys(EMFILE)), milliseconds(100));
    EXPECT_EQ(net::accept_pause(sys(ENFILE)), milliseconds(100));
    EXPECT_EQ(net::accept_pause(sys(ENOBUFS)), milliseconds(100));
    EXPECT_EQ(net::accept_pause(sys(ECONNABORTED)), milliseconds(0));
    EXPECT_EQ(net::accept_pause(asio::error::operation_aborted), std::nullopt);
}

}  // namespace
