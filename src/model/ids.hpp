#pragma once
// Ids for machines and routes, the route constructor, and the lookups by id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/records.hpp"

namespace model {

// Unix milliseconds in lowercase hex, then a process-wide counter (from 1) in
// lowercase hex: ids made in the same millisecond still differ.
std::string fresh_id();

// The id text for a clock reading and a counter value.
std::string id_text(std::uint64_t unix_ms, std::uint64_t counter);

// A new enabled route; the label defaults from the kind and origin.
Route new_route(std::string origin, RouteKind kind, std::optional<std::string> label = std::nullopt);

// The first route whose id equals `id`, or null.
const Route* find_route(const Machine& machine, std::string_view id);
Route* find_route(Machine& machine, std::string_view id);

// The first machine whose id equals `id`, or null.
const Machine* find_machine(const Store& store, std::string_view id);
Machine* find_machine(Store& store, std::string_view id);

}  // namespace model
