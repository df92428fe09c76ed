// What web applications expect of the proxy: the Origin their route would
// see if visited directly.

#include <gmock/gmock.h>

#include "support.hpp"

namespace proxytest {
namespace {

class Apps : public Desk {
protected:
    void SetUp() override {
        a = std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest&) { return fakes::answer(200, "a"); });
        b = std::make_unique<fakes::FakePc>(io, [](const fakes::PcRequest&) { return fakes::answer(200, "b"); });
        model::Store store;
        store.machines.push_back(machine("m1", "Studio", {route("ra", a->origin(), "A"), route("rb", b->origin(), "B")}));
        open_app(store);
        p = start("m1", "ra");
        host = "Host: 127.0.0.1:" + std::to_string(p.port) + "\r\n";
    }

    std::unique_ptr<fakes::FakePc> a, b;
    Proxy p;
    std::string host;
};

TEST_F(Apps, OriginIsTheRoutesOwnUnlessTheMachineSetsOne) {
    struct Row {
        std::optional<std::string> accept;
        bool browser_sends;  // the browser's Origin, the proxy's own
        const char* route;
        std::string sent;    // what the PC gets; "" for none
    } rows[] = {
        {std::nullopt, true, "ra", a->origin()},
        {std::nullopt, false, "ra", ""},
        {std::nullopt, true, "rb", b->origin()},  // follows a change of route
        {std::nullopt, false, "rb", ""},
        {"https://set.example", true, "rb", "https://set.example"},
        {"https://set.example", false, "ra", "https://set.example"},
    };
    for (const auto& row : rows) {
        app->with_store([&](model::Store& s) { s.machines[0].accept_origin = row.accept; });
        p.active->set(row.route);
        const std::string origin = row.browser_sends ? "Origin: " + p.base() + "\r\n" : "";
        Response r = fetch(p.port, "GET /ws HTTP/1.1\r\n" + host + origin + "\r\n");
        ASSERT_EQ(r.status, 200) << r.raw;
        const auto& pc = std::string(row.route) == "ra" ? a : b;
        EXPECT_EQ(pc->seen().back().header("Origin"), row.sent) << row.route << " " << origin;
    }
}

}  // namespace
}  // namespace proxytest
