/*
 * Runs one discovery pass: it scans from a copy of the store, then merges the hits, replaces the
 * probe table and the Tailscale status, and saves. A generation counter shared by overlapping
 * passes decides whose results land.
 */
#include <utility>

#include "model/merge.hpp"
#include "model/ports.hpp"
#include "scan/scan.hpp"
#include "state/app.hpp"

namespace state {

boost::asio::awaitable<Status> App::rescan() {
    const std::uint64_t generation = ++scan_generation;
    scanning = true;

    // The scan suspends, so it works on a copy; the merge below goes into the live store, which
    // keeps changes made in the meantime.
    model::Store copy = with_store([](const model::Store& store) { return store; });
    scan::Outcome found = co_await scan::scan(std::move(copy), tls_, options_.prober);

    // A newer pass started meanwhile; its results are the ones to keep.
    if (scan_generation.load() != generation) co_return Status{};

    with_store([&](model::Store& store) {
        model::HiddenSet hidden(store.hidden.begin(), store.hidden.end());
        model::merge_discoveries(store.machines, found.hits, hidden);
        model::assign_ports(store.machines);
    });
    with_probes([&](model::ProbeTable& probes) {
        model::ProbeTable fresh;
        for (auto& [origin, probe] : found.results) fresh.insert_or_assign(std::move(origin), std::move(probe));
        probes.swap(fresh);
    });
    with_tailscale([&](tailscale::Status& status) { status = std::move(found.status); });
    scanning = false;
    co_return co_await persist();
}

}  // namespace state
