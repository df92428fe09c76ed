/*
 * Tells routine disconnections from other errors, and puts the name of a request, cut from its
 * start line, in front of an error's message.
 */
#include "net/report.hpp"

#include "net/start_line.hpp"

namespace net {

bool ordinary_disconnection(const Error& error) {
    return error.kind == ErrorKind::disconnected || error.kind == ErrorKind::unexpected_eof;
}

std::string request_name(std::string_view line) {
    const std::string target = request_target(line);
    // With no '?', find gives npos and substr keeps the whole target; "GET /a?k=1 HTTP/1.1"
    // becomes "GET /a".
    return request_method(line) + " " + target.substr(0, target.find('?'));
}

std::string request_name(const std::optional<Result<Head>>& arrived) {
    return arrived && *arrived ? request_name((*arrived)->line) : std::string();
}

Error in_request(const Error& error, std::string_view request_name) {
    const std::string_view what = request_name.empty() ? "reading a request" : request_name;
    return error.wrap(std::string(what) + ": " + error.message);
}

}  // namespace net
