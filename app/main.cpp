// tarvel-desk: hands a pairing link to a desk already running, or starts one.

#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/dirs.hpp"
#include "pair/handoff.hpp"
#include "sys/print.hpp"
#include "entry.hpp"
#include "running.hpp"
#include "window.hpp"

int main(int argc, char** argv) {
    // A peer that goes away mid-write must end only that connection.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command = state::read_command_line(args);

    if (command.link && pair::offer_to_running(*command.link, model::config_dir())) {
        sys::print_line("handed the pairing link to the running desk.");
        return 0;
    }

    // One desk per configuration directory: two would overwrite each other's saves.
    auto claimed = state::claim_config_dir(model::config_dir());
    if (!claimed) {
        // A second launch for a window raises the running desk's window instead.
        if (!command.headless && raise_running_window()) {
            sys::print_line("brought the running desk's window to the front.");
            return 0;
        }
        sys::print_line(claimed.error().message);
        return 1;
    }

    auto running = state::Running::start();
    if (!running) {
        sys::print_line(running.error().message);
        return 1;
    }
    if (command.link)
        if (auto offered = running->offer_link(*command.link); !offered)
            sys::print_line("ignored the link: " + offered.error().message);
    sys::print_line(running->url);

    if (command.headless) {
        running->block_until_ctrl_c();
        running->app->save_if_unsaved();
        return 0;
    }
    // Comes back only when the window could not be made.
    auto failed = open_window(*running);
    sys::print_line("window failed: " + failed.message);
    return 1;
}
