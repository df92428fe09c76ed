#pragma once
// The health probe of a route and the desk's small one-shot GETs: one fresh
// connection each, "Connection: close", never pooled, never retried.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/records.hpp"
#include "net/head.hpp"
#include "net/tls.hpp"
#include "net/trust.hpp"
#include "result.hpp"

namespace probe {

// Asks `origin` for GET /api/health. Never fails: a failure is recorded in the
// probe with its message, its latency and whether it was a certificate failure.
boost::asio::awaitable<model::Probe> probe_origin(std::string origin, net::Trust trust, net::Tls tls);

// The body of a 200 answer to GET `path`, over publicly verified TLS for https.
boost::asio::awaitable<Result<net::Bytes>> get_body(std::string origin, std::string path, std::string accept,
                                                    net::Tls tls);

// get_body, and the body must be valid UTF-8; it is returned untrimmed.
boost::asio::awaitable<Result<std::string>> get_text(std::string origin, std::string path, std::string accept,
                                                     net::Tls tls);

// The Host header for `origin`: the host (IPv6 in brackets), then ":" and the
// port only when it is not the scheme's default.
Result<std::string> host_header(std::string_view origin);

}  // namespace probe
