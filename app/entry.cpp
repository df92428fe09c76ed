/*
 * Turns arguments, addresses and environment variables into yes-or-no choices for the entry and
 * the window, keeping no state between calls.
 */
#include "entry.hpp"

#include "pair/link.hpp"
#include "sys/env.hpp"
#include "sys/text.hpp"

namespace state {

CommandLine read_command_line(std::span<const std::string_view> args) {
    CommandLine line;
    for (auto arg : args) {
        if (arg == "--no-window") line.headless = true;
        else if (!line.link && pair::looks_like_link(arg)) line.link = std::string(arg);
    }
    return line;
}

bool pairing_candidate(std::string_view address, const web::Sites& sites) {
    std::string t = sys::ascii_lower(sys::trim_start(address));
    if (t.starts_with("tarvel:")) return true;
    if (!t.starts_with("https://") && !t.starts_with("http://")) return false;
    // The added slash ends the match at the host, so a longer host that merely begins alike is not
    // excluded.
    if (t.starts_with(sys::ascii_lower(sites.app_site) + "/")) return false;
    // The desk and every machine proxy live on 127.0.0.0/8.
    if (t.starts_with("http://127.")) return false;
    return t.find("/pair") != std::string::npos;
}

bool gui_available() {
    return sys::env_nonempty("DISPLAY").has_value() || sys::env_nonempty("WAYLAND_DISPLAY").has_value();
}

}  // namespace state
