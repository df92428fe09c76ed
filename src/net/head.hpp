#pragma once
// HTTP/1.1 heads: the strict parser and the readers of header values.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace net {

using Bytes = std::vector<std::uint8_t>;

struct Header {
    std::string name;   // exactly as sent
    std::string value;  // read as UTF-8 with replacement and trimmed: for the desk's own decisions
    std::string raw;    // the bytes as sent, without the optional white space around them: what is forwarded
};
using Headers = std::vector<Header>;

struct Head {
    std::string line;  // "{method} {target} HTTP/1.1" or "HTTP/1.1 {code} {reason}"
    Headers headers;   // in arrival order
    Bytes rest;        // bytes read past the head
    std::size_t size = 0;  // bytes of the head itself, its empty line included
};

// `head` runs up to and including its empty line. Bytes the parser finds after
// an earlier end of the head are kept in front of `rest`, never dropped.
Result<Head> parse_head(std::span<const std::uint8_t> head, Bytes rest);

// Nothing when there is no Content-Length header.
Result<std::optional<std::uint64_t>> content_length(const Headers& headers);

// The value of the first header of that name (ASCII case ignored).
std::optional<std::string> header(const Headers& headers, std::string_view name);
const Header* find_header(const Headers& headers, std::string_view name);

bool is_chunked(const Headers& headers);

// How a request's body is framed by all its Transfer-Encoding lines
// together: none, the one coding "chunked", or anything else, which the desk
// cannot pass on as the PC would read it.
enum class RequestCoding { none, chunked, other };
RequestCoding request_coding(const Headers& headers);
bool is_websocket(const Headers& headers);

}  // namespace net
