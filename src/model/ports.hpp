#pragma once
// Fixed loopback proxy ports per machine, and which machine a pairing updates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/records.hpp"

namespace model {

inline constexpr std::uint16_t first_proxy_port = 47621;

// The loopback address of the machine proxy on `port`, as a host order
// number. Browsers keep cookies per host, not per port, so every machine gets
// a host of its own: the port's two bytes end the address, 127.0.H.L. Ports
// below 256 would land in 127.0.0.0/24 beside the desk's 127.0.0.1 (and port
// 1 on it), so they take 127.1.0.L instead.
std::uint32_t proxy_address(std::uint16_t port);
// "127.0.186.5" for 47621.
std::string proxy_host(std::uint16_t port);
// "http://127.0.186.5:47621", without a trailing "/".
std::string proxy_origin(std::uint16_t port);

// Gives every machine whose `local_port` is 0 the lowest free port from 47621.
void assign_ports(std::vector<Machine>& machines);

// The position of the machine a pairing with these origins, relay `hid` and
// certificate pin belongs to; nothing when it is a new machine.
std::optional<std::size_t> pairing_target(const std::vector<Machine>& machines, const std::vector<std::string>& origins,
                                          const std::optional<std::string>& hid,
                                          const std::optional<std::string>& new_pin);

}  // namespace model
