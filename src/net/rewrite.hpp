#pragma once
// The two heads that cross a machine proxy, rewritten between the browser's
// loopback address and the route, and the Host and Origin checks on incoming
// requests.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "net/head.hpp"
#include "url/url.hpp"

namespace net {

// Headers that belong to one connection or that the desk sets itself.
bool hop_by_hop(std::string_view name);

// Appends "name: value" CR LF, or nothing when either would break the head.
void push_header(Bytes& out, std::string_view name, std::string_view value);

// The request head for the route. Origin: `origin` when given and not empty,
// else the route's own origin when the browser sent one, else none.
Bytes rewrite_request_with(const Head& head, const url::Url& route, const std::optional<std::string>& origin,
                           bool keep_alive);

// The response head for the browser; `base` is the proxy's own
// "http://127.0.0.1:{port}" without a trailing "/". A 101 answer gets the
// upgrade head with the PC's own Upgrade value; a chunked one loses any
// Content-Length.
Bytes rewrite_response(const Head& head, const url::Url& route, std::string_view base);

bool loopback_host_ok(const Headers& headers, std::uint16_t port);

// The first Host names exactly `authority` ("127.0.186.5:47621"): a machine
// proxy listens on one address of its own and answers to no other name.
bool host_is(const Headers& headers, std::string_view authority);

// An Origin header naming none of `own` (ASCII case aside). A request with
// no Origin is not foreign: browsers send one with every cross-site action.
bool foreign_origin(const Headers& headers, std::initializer_list<std::string_view> own);

std::string html_escape(std::string_view text);

}  // namespace net
