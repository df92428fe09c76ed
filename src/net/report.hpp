#pragma once
// What the desk's servers say of a connection that failed: nothing when the
// peer simply went away, else what failed and in which request.

#include <optional>
#include <string>
#include <string_view>

#include "net/head.hpp"
#include "result.hpp"

namespace net {

// The peer went away, or closed before a head, a body or a chunk line was
// whole: routine for a browser, and worth no line.
bool ordinary_disconnection(const Error& error);

// The method and path of a request line. The query is left off: it may
// hold secrets.
std::string request_name(std::string_view line);
// The same of a head once read; empty while none was.
std::string request_name(const std::optional<Result<Head>>& arrived);

// The error, its kind kept, with the request it came in ("GET /page: ..."),
// or with none named yet, "reading a request: ...".
Error in_request(const Error& error, std::string_view request_name);

}  // namespace net
