/*
 * Prints a connection's failure as one line under the machine's name, leaving out ordinary
 * disconnections before the store is even read.
 */
#include "proxy/report.hpp"

#include "model/ids.hpp"
#include "net/report.hpp"
#include "proxy/host.hpp"
#include "sys/print.hpp"

namespace proxy {

std::string machine_name(Host& app, std::string_view machine_id) {
    return app.read_store_and_probes([&](const model::Store& store, const model::ProbeTable&) {
        const model::Machine* machine = model::find_machine(store, machine_id);
        return machine ? machine->name : std::string();
    });
}

void report_failure(Host& app, std::string_view machine_id, std::string_view base, const Error& error) {
    if (net::ordinary_disconnection(error)) return;
    std::string name = machine_name(app, machine_id);
    // A machine already removed from the store has no name left, so its id keeps the line
    // attributable.
    if (name.empty()) name = machine_id;
    sys::print_line(name + " (" + std::string(base) + "): " + error.message);
}

}  // namespace proxy
