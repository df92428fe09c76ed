#pragma once
// A machine proxy's lines about its connections.

#include <string>
#include <string_view>

#include "result.hpp"

namespace proxy {

class Host;

// The machine's name from the store, or "" once it left the desk.
std::string machine_name(Host& app, std::string_view machine_id);

// A connection's failure as one line naming the machine and its session
// address ("Studio (http://127.0.0.1:41234): GET /page: ..."); nothing
// when the browser or the PC simply went away.
void report_failure(Host& app, std::string_view machine_id, std::string_view base, const Error& error);

}  // namespace proxy
