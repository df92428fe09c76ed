/*
 * Makes ids, builds routes with them and finds records by id. fresh_id joins a clock reading to a
 * counter shared by all threads of the process. The lookups scan in list order and return pointers
 * into the caller's vectors, which hold only until those vectors change.
 */
#include "model/ids.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "model/origin.hpp"

namespace model {

namespace {

// Starts again at 1 in each process, so ids from different runs differ through the clock part.
std::atomic<std::uint64_t> next_counter{1};

std::uint64_t unix_ms_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void append_hex(std::string& out, std::uint64_t value) {
    // Sixteen hex digits for 64 bits, plus the terminator.
    char buffer[17];
    int n = std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    out.append(buffer, static_cast<std::size_t>(n));
}

// The first item whose id equals `id`, or null; const as the items are.
template <class Items>
auto first_with_id(Items& items, std::string_view id) -> decltype(&items.front()) {
    for (auto& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

}  // namespace

// id_text(1000, 10) is "3e8a": no padding or separator, so treat an id as opaque text.
std::string id_text(std::uint64_t unix_ms, std::uint64_t counter) {
    std::string id;
    append_hex(id, unix_ms);
    append_hex(id, counter);
    return id;
}

std::string fresh_id() {
    // Relaxed order is enough, since only the counter's own value must be distinct.
    std::uint64_t counter = next_counter.fetch_add(1, std::memory_order_relaxed);
    return id_text(unix_ms_now(), counter);
}

Route new_route(std::string origin, RouteKind kind, std::optional<std::string> label) {
    Route route;
    route.id = fresh_id();
    route.kind = kind;
    // The label must come before the move below, because default_label reads `origin`.
    route.label = label ? std::move(*label) : default_label(kind, origin);
    route.origin = std::move(origin);
    return route;
}

const Route* find_route(const Machine& machine, std::string_view id) { return first_with_id(machine.routes, id); }
Route* find_route(Machine& machine, std::string_view id) { return first_with_id(machine.routes, id); }

const Machine* find_machine(const Store& store, std::string_view id) { return first_with_id(store.machines, id); }
Machine* find_machine(Store& store, std::string_view id) { return first_with_id(store.machines, id); }

}  // namespace model
