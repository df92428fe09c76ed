#pragma once
// What a machine proxy needs of the desk that runs it: the store and the
// probe table under their locks, the idle connections, the TLS settings, the
// desk's address and a way to re-probe a machine.

#include <cstdint>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "model/records.hpp"
#include "model/store.hpp"
#include "net/pool.hpp"
#include "net/tls.hpp"
#include "sys/function_ref.hpp"

namespace proxy {

class Host {
public:
    virtual ~Host() = default;

    virtual net::Pool& pool() = 0;
    virtual const net::Tls& tls() const = 0;
    // Grows whenever the store or the probe table may have changed: what was
    // read from them at one revision holds while it stays the same.
    virtual std::uint64_t revision() const = 0;
    virtual std::string desk_origin() const = 0;
    // Probes every enabled route of the machine and records the results.
    virtual boost::asio::awaitable<void> reprobe_machine(std::string machine_id) = 0;

    // Each runs `f` on the guarded values under their locks and gives what it
    // gave. All but the last count as a change (see `revision`).
    template <class F>
    auto with_store(F&& f) {
        sys::Kept<std::invoke_result_t<F&, model::Store&>> kept;
        with_store_ref([&](model::Store& store) { kept.call(f, store); });
        return kept.take();
    }
    template <class F>
    auto with_probes(F&& f) {
        sys::Kept<std::invoke_result_t<F&, model::ProbeTable&>> kept;
        with_probes_ref([&](model::ProbeTable& probes) { kept.call(f, probes); });
        return kept.take();
    }
    template <class F>
    auto with_store_and_probes(F&& f) {
        sys::Kept<std::invoke_result_t<F&, model::Store&, model::ProbeTable&>> kept;
        with_store_and_probes_ref([&](model::Store& store, model::ProbeTable& probes) { kept.call(f, store, probes); });
        return kept.take();
    }
    template <class F>
    auto read_store_and_probes(F&& f) {
        sys::Kept<std::invoke_result_t<F&, const model::Store&, const model::ProbeTable&>> kept;
        read_store_and_probes_ref(
            [&](const model::Store& store, const model::ProbeTable& probes) { kept.call(f, store, probes); });
        return kept.take();
    }

protected:
    virtual void with_store_ref(sys::FunctionRef<void(model::Store&)> f) = 0;
    virtual void with_probes_ref(sys::FunctionRef<void(model::ProbeTable&)> f) = 0;
    virtual void with_store_and_probes_ref(sys::FunctionRef<void(model::Store&, model::ProbeTable&)> f) = 0;
    virtual void read_store_and_probes_ref(
        sys::FunctionRef<void(const model::Store&, const model::ProbeTable&)> f) = 0;
};

}  // namespace proxy
