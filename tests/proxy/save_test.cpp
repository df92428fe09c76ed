// A save that cannot go ahead (a lock held by another process, a FIFO where
// the temporary file goes) holds up neither the desk server nor a machine proxy.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <future>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace proxytest {
namespace {

using nlohmann::json;
using testing::HasSubstr;

// Each test starts with one machine, m1, saved on disk, a desk server that listens, and a proxy in
// front of a fake PC. A test then blocks the save and checks that both servers go on answering.
class Saving : public Desk {
protected:
    void SetUp() override {
        // The fake PC echoes the request line, so the body "pc:GET /x HTTP/1.1" proves that a
        // request went through the proxy to the machine.
        pc = std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest& r) { return fakes::answer(200, "pc:" + r.line); });
        model::Store store;
        store.machines.push_back(machine("m1", "Studio", {route("ra", pc->origin(), "A")}));
        open_app(store);
        // The desk port is read only after serve has finished, since there is no known port to
        // connect to before that.
        auto origin = run(state::serve(app));
        ASSERT_TRUE(origin.has_value());
        desk_port = app->desk_port();
        proxy = start("m1", "ra");
        // The file as it stood before the blocked save. A refused save must leave exactly these
        // bytes, so it is read before any test posts a change.
        saved = *sys::read_file(dir.path() / "machines.json");
    }

    Response post(const std::string& body) {
        return fetch(desk_port, "POST /api/act HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(desk_port) +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    // The desk page and the machine both answer.
    void both_answer() {
        auto state = fetch(desk_port, get(desk_port, "/api/state"));
        EXPECT_EQ(state.status, 200);
        EXPECT_THAT(state.body, HasSubstr("\"Studio\""));
        auto page = fetch(proxy.port, get(proxy.port, "/x"));
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, "pc:GET /x HTTP/1.1");
    }

    std::unique_ptr<fakes::FakePc> pc;
    std::uint16_t desk_port = 0;
    Proxy proxy;
    std::string saved;
};

TEST_F(Saving, AFifoAtTheTemporaryFileIsRefusedAtOnce) {
    const auto fifo = dir.path() / "machines.json.tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The post blocks until its answer is in, so it gets a thread of its own and both_answer can
    // run while the save may still be pending.
    auto answer = std::async(std::launch::async, [&] { return post(R"({"op":"set_tailscale","enabled":false})"); });
    both_answer();
    auto refused = answer.get();
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body)["error"],
              "Could not save the desk (could not create " + fifo.string() + ": it is a FIFO, not a regular file).");
    EXPECT_EQ(*sys::read_file(dir.path() / "machines.json"), saved);
    EXPECT_TRUE(fs::is_fifo(fifo));
    both_answer();
}

TEST_F(Saving, ALockHeldElsewhereCostsOnlyTheSave) {
    const auto lock_path = dir.path() / "machines.json.lock";
    // A flock lock belongs to the open file description, not to the process. This second open
    // therefore shuts out the desk's save although both run in the same process.
    const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto answer = std::async(std::launch::async, [&] { return post(R"({"op":"set_tailscale","enabled":false})"); });
    // The save cannot finish while the lock is held here.
    both_answer();
    // The answer is awaited before the lock is released, so the save has to give up by itself. If
    // it waited for the lock, the client would hit its 10 second receive limit and status would
    // stay 0.
    auto refused = answer.get();
    ::close(held);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body)["error"],
              "Could not save the desk (could not lock " + lock_path.string() + ": another process holds it).");
    EXPECT_EQ(*sys::read_file(dir.path() / "machines.json"), saved);

    // The change stays in memory, and the next save writes it.
    auto renamed = post(R"({"op":"rename","id":"m1","name":"Den"})");
    EXPECT_EQ(renamed.status, 200);
    auto store = model::store_from_json(*sys::read_file(dir.path() / "machines.json"));
    ASSERT_TRUE(store.has_value());
    EXPECT_FALSE(store->use_tailscale);
    EXPECT_EQ(store->machines[0].name, "Den");
}

}  // namespace
}  // namespace proxytest
