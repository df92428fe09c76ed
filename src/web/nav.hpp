#pragma once
// What the desk window may show, and handing everything else to the system browser.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "web/sites.hpp"

namespace web {

enum class Nav {
    Stay,     // the web view may load the address
    Browser,  // for the system browser; the web view stays where it is
    Block,    // refused
};

// Every route origin of every saved machine.
using OriginSet = std::set<std::string, std::less<>>;

Nav classify(std::string_view address, const OriginSet& allowed, const Sites& sites);

// Asks the system browser to open an http, https or mailto address. True when
// the browser command was started; it is not waited for.
bool open_in_browser(std::string_view address);

}  // namespace web
