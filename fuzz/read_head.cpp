// The head reader and parser over an in-memory stream cut into pieces chosen by
// the input. A head that comes out must account for every byte it consumed.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "../tests/fakes/scripted_stream.hpp"
#include "net/reader.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::set<std::string> known_errors = {
    "headers too large",   "connection closed before headers",
    "invalid header name", "invalid header value",
    "invalid new line",    "invalid response status",
    "invalid token",       "too many headers",
    "invalid HTTP version", "partial request",
    "partial response",    "absolute request target",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 97;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < input.size(); i += piece) chunks.push_back(input.substr(i, piece));

    boost::asio::io_context ctx;
    net::Reader<fakes::ScriptedStream> reader(fakes::ScriptedStream(ctx.get_executor(), chunks));
    auto head = fakes::run(ctx, reader.read_head());
    if (!head) {
        check(known_errors.count(head.error().message) == 1);
        return 0;
    }
    check(reader.unread() == 0);

    // The rest is exactly the bytes that followed the head in what was read.
    const std::size_t delivered = reader.stream().delivered;
    check(head->rest.size() <= delivered);
    const std::size_t consumed = delivered - head->rest.size();
    check(std::equal(head->rest.begin(), head->rest.end(), input.begin() + static_cast<std::ptrdiff_t>(consumed)));
    const std::string head_bytes = input.substr(0, consumed);
    check(!head_bytes.empty() && head_bytes.back() == '\n');
    // The reader stops at the first CR LF CR LF; the head may end before it, never after.
    const std::size_t terminator = input.find("\r\n\r\n");
    check(terminator != std::string::npos && consumed <= terminator + 4);

    // Every line of the head is the start line, a header, or an empty line at
    // its start or end: no line was dropped.
    std::size_t lines = 0, leading_empty = 0;
    bool started = false;
    for (std::size_t from = 0; from < head_bytes.size();) {
        const std::size_t lf = head_bytes.find('\n', from);
        const std::string_view line(head_bytes.data() + from, lf - from);
        if (!started && (line.empty() || line == "\r"))
            ++leading_empty;
        else
            started = true;
        ++lines;
        from = lf + 1;
    }
    check(head->headers.size() + 2 + leading_empty == lines);
    for (const auto& h : head->headers) {
        check(!h.name.empty());
        check(h.raw.find_first_of("\r\n") == std::string::npos);
        check(h.name.find_first_of("\r\n: ") == std::string::npos);
    }
    check(head->line.starts_with("HTTP/1.1 ") || head->line.ends_with(" HTTP/1.1"));

    // Parsed again on its own, the head needs nothing past itself.
    auto again = net::parse_head(std::span(reinterpret_cast<const std::uint8_t*>(head_bytes.data()), head_bytes.size()), {});
    check(again && again->rest.empty() && again->line == head->line && again->headers.size() == head->headers.size());
    return 0;
}
