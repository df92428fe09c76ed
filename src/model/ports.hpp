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

// Gives every machine whose `local_port` is 0 the lowest free port from 47621.
void assign_ports(std::vector<Machine>& machines);

// The position of the machine a pairing with these origins, relay `hid` and
// certificate pin belongs to; nothing when it is a new machine.
std::optional<std::size_t> pairing_target(const std::vector<Machine>& machines, const std::vector<std::string>& origins,
                                          const std::optional<std::string>& hid,
                                          const std::optional<std::string>& new_pin);

}  // namespace model
