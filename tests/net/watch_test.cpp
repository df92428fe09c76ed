#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "net/watch.hpp"

namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;

// A watch closes its stream once its limit passes, or, with none, once the
// client it looks at is closed by its peer; the same whether a lane's clock
// keeps it or a timer of its own does.
TEST(Watch, ClosesItsStreamForTheLimitOrForTheClientThatLeft) {
    struct Row {
        const char* name;
        bool clock;
        bool client_leaves;  // else the limit passes
    } rows[] = {
        {"limit on a lane", true, false},
        {"limit on its own timer", false, false},
        {"client on a lane", true, true},
        {"client on its own timer", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        asio::io_context io;
        local::socket near(io), far(io), client(io), peer(io);
        asio::local::connect_pair(near, far);
        asio::local::connect_pair(client, peer);
        auto clock = row.clock ? std::make_shared<net::LaneClock>(io.get_executor(), 10ms) : nullptr;
        net::Watch watch(clock.get(), io.get_executor(), near, row.client_leaves ? net::Watch::none : 50ms,
                         client.native_handle());
        if (row.client_leaves) peer.close();
        for (int i = 0; i < 1000 && near.is_open(); ++i) {
            io.restart();
            io.run_for(5ms);
        }
        EXPECT_FALSE(near.is_open());
        EXPECT_TRUE(watch.fired());
        EXPECT_EQ(watch.gone(), row.client_leaves);
    }
}

}  // namespace
