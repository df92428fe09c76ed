#pragma once
// What the program's entry reads from its command line, and which window
// navigations are pairing links.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "web/sites.hpp"

namespace state {

struct CommandLine {
    bool headless = false;            // "--no-window", exactly, anywhere
    std::optional<std::string> link;  // the first argument that looks like a link
};

// `args` without the program name.
CommandLine read_command_line(std::span<const std::string_view> args);

// Whether a navigation in the window is a pairing link to offer the desk.
bool pairing_candidate(std::string_view address, const web::Sites& sites);

// Whether a graphical display is named in the environment.
bool gui_available();

}  // namespace state
