/*
 * Checks the JSON in which the App reports its state. Most tests build an App with
 * support::app_on, put probes, Tailscale status, proxies and LAN finds into it through callbacks
 * and setters, and then compare what snapshot() merges from them. Two tests compare the whole
 * document, so an added, dropped or renamed key fails them. The last test calls machine_json
 * directly with a proxy slot and needs no App.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/snapshot.hpp"
#include "support.hpp"

namespace {

using nlohmann::json;

TEST(Snapshot, OfAnEmptyDeskBeforeTheFirstPass) {
    support::TempDir dir;
    auto app = support::app_on(dir.path(), model::Store{}, std::make_shared<support::Seen>());
    // Compares the dumped text, not parsed JSON, so it also fixes the key order, which
    // nlohmann::json sorts by name. Before the first pass Tailscale is reported as installed with
    // the backend "starting", not as missing.
    EXPECT_EQ(app->snapshot().dump(),
              R"({"lan_pcs":[],"machines":[],"ok":true,"pair_wait":null,"peers":[],"pending_link":null,)"
              R"("scanning":true,"tailscale":{"backend":"starting","installed":true,"running":false,)"
              R"("self_ips":[],"self_name":null},"update":null,"use_tailscale":true})");
}

TEST(Snapshot, ShowsEveryPartOfTheState) {
    model::Store store;
    model::Machine den;
    den.id = "m1";
    den.name = "Den";
    den.tailscale_dns = "den.tail.ts.net";
    den.pin = "r1";
    den.local_port = 47621;
    // Den has a relay peer and is expected with browser_access true; Other has none and is
    // expected with false.
    den.relay = web::RelayPeer{"0f0e0d0c-0b0a-0908-0706-050403020100", std::string(43, 'B'), "wss://relay.test"};
    den.routes = {
        {"r1", model::RouteKind::lan, "Wi-Fi", "https://192.168.1.5:9443", true, true},
        {"r2", model::RouteKind::tailscale, "Tailnet", "https://den.tail.ts.net", true, false},
        {"r3", model::RouteKind::custom, "Home", "http://pc.example:9090", false, true},
    };
    model::Machine other;
    other.id = "m2";
    other.name = "Other";
    other.accept_origin = "http://web.example";
    store.machines = {den, other};

    support::TempDir dir;
    auto app = support::app_on(dir.path(), store, std::make_shared<support::Seen>());
    // The table is keyed by origin, not by route id. r1 is pinned but gets no entry, so its probe
    // is null and the choice falls on r2, which answered in 12 ms, with the reason pin_skipped. r3
    // is disabled and its probe failed.
    app->with_probes([](model::ProbeTable& p) {
        p["https://den.tail.ts.net"] = model::Probe{.ok = true, .latency_ms = 12, .error = std::nullopt,
                                                    .version = std::string("2.0"), .tls_error = false};
        p["http://pc.example:9090"] = model::Probe{.ok = false, .latency_ms = 2500, .error = std::string("timed out"),
                                                   .version = std::nullopt, .tls_error = false};
    });
    // The node marked is_self supplies self_name and self_ips and is left out of peers. Of the
    // other two, den is shown as saved because its DNS name equals the tailscale_dns of a stored
    // machine, while far matches none.
    app->with_tailscale([](tailscale::Status& s) {
        s = tailscale::Status{
            .state = "Running",
            .nodes = {{.dns = "me.tail.ts.net", .name = "me", .os = "linux", .ips = {"100.64.0.1"}, .online = true,
                       .is_self = true},
                      {.dns = "den.tail.ts.net", .name = "den", .os = "windows", .ips = {}, .online = false,
                       .is_self = false},
                      {.dns = "far.tail.ts.net", .name = "far", .os = "macOS", .ips = {"100.64.0.9"}, .online = true,
                       .is_self = false}},
            .installed = true,
            .running = true};
    });
    auto active = std::make_shared<proxy::ActiveRoute>("r1");
    // r9 is not among Den's routes, so the notice names its target "a removed route", while
    // session_route still gives the bare id r9. The notice shows r1 by its label, Wi-Fi.
    ASSERT_TRUE(active->fail_over("r1", "r9", "Wi-Fi stopped answering"));
    app->with_proxies([&](state::ProxySlots& slots) {
        // The session address is built from the port, whose two bytes become the last two parts of
        // the loopback host: 47621 = 186 x 256 + 5 gives 127.0.186.5. Other has no slot, so its
        // session is null.
        slots["m1"] = state::ProxySlot{.active = active, .port = 47621};
    });
    auto lan = std::make_shared<lan::Seen>();
    // Added in reverse, b before a, so the expected list with Alpha first shows that the snapshot
    // does not simply keep the order of arrival.
    lan->put("b._tarvel._tcp.local.", lan::Found{"beta", "h2", "https://192.168.1.7:9443", std::string(43, 'C')});
    lan->put("a._tarvel._tcp.local.", lan::Found{"Alpha", "h1", "https://[fe80::1]:9443", std::string(43, 'D')});
    app->set_lan(lan);
    ASSERT_TRUE(app->offer_link("tarvel://pair?v=1&s=0123456789abcdef&o=http%3A%2F%2F192.168.1.5%3A9090").has_value());
    app->pairing().set_pair_wait("");
    app->set_update("1.4.0");

    json snap = app->snapshot();
    // Must be a reference: setting at_ms to 0 below has to change snap itself, or the comparison
    // with the fixed document would fail on the time.
    auto& notice = snap["machines"][0]["notice"];
    // The time comes from the real clock, so only a lower bound is checked. The bound also proves
    // the unit, since a value in seconds would be about a thousand times smaller.
    EXPECT_GT(notice["at_ms"].get<std::uint64_t>(), 1600000000000u);
    notice["at_ms"] = 0;

    json expected = json::parse(R"({
      "lan_pcs": [
        {"hid": "h1", "name": "Alpha", "origin": "https://[fe80::1]:9443", "pin": "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD"},
        {"hid": "h2", "name": "beta", "origin": "https://192.168.1.7:9443", "pin": "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"}
      ],
      "machines": [
        {"accept_origin": null, "browser_access": true,
         "choice": {"reason": "pin_skipped", "route_id": "r2"},
         "id": "m1", "local_port": 47621, "name": "Den",
         "notice": {"at_ms": 0, "detail": "Wi-Fi stopped answering", "from": "Wi-Fi", "to": "a removed route"},
         "pin": "r1",
         "routes": [
           {"enabled": true, "id": "r1", "insecure_tls": false, "kind": "lan", "label": "Wi-Fi",
            "origin": "https://192.168.1.5:9443", "pinned": true, "probe": null, "same_wifi": true},
           {"enabled": true, "id": "r2", "insecure_tls": false, "kind": "tailscale", "label": "Tailnet",
            "origin": "https://den.tail.ts.net", "pinned": false,
            "probe": {"error": null, "latency_ms": 12, "ok": true, "tls_error": false, "version": "2.0"},
            "same_wifi": false},
           {"enabled": false, "id": "r3", "insecure_tls": true, "kind": "custom", "label": "Home",
            "origin": "http://pc.example:9090", "pinned": false,
            "probe": {"error": "timed out", "latency_ms": 2500, "ok": false, "tls_error": false, "version": null},
            "same_wifi": false}
         ],
         "session": "http://127.0.186.5:47621/", "session_route": "r9", "tailscale_dns": "den.tail.ts.net"},
        {"accept_origin": "http://web.example", "browser_access": false, "choice": null, "id": "m2",
         "local_port": 0, "name": "Other", "notice": null, "pin": null, "routes": [], "session": null,
         "session_route": null, "tailscale_dns": null}
      ],
      "ok": true,
      "pair_wait": "",
      "peers": [
        {"dns": "den.tail.ts.net", "name": "den", "online": false, "os": "windows", "saved": true},
        {"dns": "far.tail.ts.net", "name": "far", "online": true, "os": "macOS", "saved": false}
      ],
      "pending_link": "tarvel://pair?v=1&s=0123456789abcdef&o=http%3A%2F%2F192.168.1.5%3A9090",
      "scanning": true,
      "tailscale": {"backend": "Running", "installed": true, "running": true, "self_ips": ["100.64.0.1"],
                    "self_name": "me"},
      "update": "1.4.0",
      "use_tailscale": true
    })");
    // Both sides are parsed JSON, so key order and spacing in the literal don't matter, but the
    // order inside arrays does. On failure the whole snapshot is printed.
    EXPECT_EQ(snap, expected) << snap.dump(2);
}

TEST(Snapshot, MissingTailscaleAndASetNotice) {
    support::TempDir dir;
    auto app = support::app_on(dir.path(), model::Store{}, std::make_shared<support::Seen>());
    // Replaces the whole status. The text passed to unavailable() shows up as the backend, and
    // installed turns false.
    app->with_tailscale([](tailscale::Status& s) { s = tailscale::Status::unavailable("missing"); });
    EXPECT_EQ(app->snapshot()["tailscale"],
              json::parse(R"({"backend":"missing","installed":false,"running":false,"self_ips":[],"self_name":null})"));
}

TEST(MachineJson, SessionWithoutANoticeAfterAUserChoice) {
    model::Machine m;
    m.id = "m";
    m.name = "M";
    m.routes = {{.id = "r1", .kind = model::RouteKind::local, .label = "This computer",
                 .origin = "http://127.0.0.1:9090", .enabled = true, .insecure_tls = false}};
    state::ProxySlot slot{.active = std::make_shared<proxy::ActiveRoute>("r1"), .port = 50000};
    // Leaves a failover notice behind, so that there is something for set() to clear. Without this
    // line the null notice below would prove nothing.
    slot.active->fail_over("r1", "r2", "x");
    // Choosing a route directly makes it the session route again and drops the notice, unlike
    // fail_over, which records one.
    slot.active->set("r1");
    json j = state::machine_json(m, {}, true, &slot);
    // 50000 = 195 x 256 + 80, hence the host 127.0.195.80.
    EXPECT_EQ(j["session"], "http://127.0.195.80:50000/");
    EXPECT_EQ(j["session_route"], "r1");
    EXPECT_EQ(j["notice"], nullptr);
    EXPECT_EQ(j["choice"], nullptr);
}

}  // namespace
