#pragma once
// The status code of a response start line.

#include "net/start_line.hpp"

namespace proxy {

using net::status_code;

}  // namespace proxy
