// The `tailscale status --json` reader on any text: a refusal names its
// cause, and a status that reads keeps only well-formed nodes, this
// computer's first.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tailscale/command.hpp"
#include "tailscale/status.hpp"

namespace {

using fuzz::check;

// Matches the start alone, since the rest of a message varies with the input; the first entry is
// how nlohmann's exception texts begin.
bool known_refusal(std::string_view message) {
    for (std::string_view start :
         {"[json.exception.", "duplicate field `", "invalid type for `", "invalid length "})
        if (message.starts_with(start)) return true;
    return false;
}

bool ipv4(const std::string& text) {
    in_addr address;
    // inet_pton takes four decimal parts and returns 0 for other text, so an IPv6 address or a
    // shortened form fails.
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    auto status = tailscale::parse_status(output);
    // Read from the same text as the line above, so that the two readers can be compared whether
    // it is refused or not.
    const tailscale::Status shown = tailscale::status_from_run(output);
    if (!status) {
        check(known_refusal(status.error().message), "unknown refusal: " + status.error().message);
        check(shown == tailscale::Status::unavailable("no-json"), "a refused output is not shown as no-json");
        return 0;
    }
    check(shown == *status, "the run's status is not the parsed one");
    // The comparison works both ways: running without the state "Running" fails, and so does that
    // state without running.
    check(status->installed && status->running == (status->state == "Running"), "running does not follow the state");
    for (std::size_t i = 0; i < status->nodes.size(); ++i) {
        const auto& node = status->nodes[i];
        // Since index 0 alone passes, a second node marked as this computer fails too.
        check(!node.is_self || i == 0, "this computer's node is not first");
        check(node.is_self || !node.dns.empty(), "a peer without a DNS name kept");
        check(node.dns.empty() || node.dns.back() != '.', "a DNS name with its trailing dot: " + node.dns);
        check(!node.is_self || !status->running || node.online, "this computer offline while running");
        for (const auto& ip : node.ips) check(ipv4(ip), "not an IPv4 address: " + ip);
    }
    return 0;
}
