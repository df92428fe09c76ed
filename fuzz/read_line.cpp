// Lines read from an in-memory stream: each ends in its line feed, none is
// longer than the limit, and together they are the input from its start.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/fakes/scripted_stream.hpp"
#include "net/reader.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] * 41;  // up to about 10 KiB, past the line limit
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    // Long lines reach the limit without the fuzzer having to grow huge inputs.
    if (data[0] & 1) input = std::string(8190, 'x') + input;
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < input.size(); i += piece) chunks.push_back(input.substr(i, piece));

    boost::asio::io_context ctx;
    net::Reader<fakes::ScriptedStream> reader(fakes::ScriptedStream(ctx.get_executor(), chunks));
    std::string seen;
    for (;;) {
        auto line = fakes::run(ctx, reader.read_line());
        if (!line) {
            const std::string& m = line.error().message;
            check(m == "line too long" || m == "short chunk line");
            const std::string left = input.substr(seen.size());
            if (m == "short chunk line") check(left.find('\n') == std::string::npos && left.size() <= 8192);
            if (m == "line too long") {
                const std::size_t lf = left.find('\n');
                check(lf == std::string::npos ? left.size() > 8192 : lf >= 8192);
            }
            break;
        }
        check(!line->empty() && line->back() == '\n' && line->size() <= 8192);
        check(std::count(line->begin(), line->end(), '\n') == 1);
        seen.append(line->begin(), line->end());
        check(input.compare(0, seen.size(), seen) == 0);
    }
    return 0;
}
