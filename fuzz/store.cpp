// The store file reader on any bytes: a refusal is one of its own descriptions
// with the place of the fault, and a store that reads saves to text that reads
// back to the same records.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "check.hpp"
#include "model/store.hpp"

namespace {

using fuzz::check;

bool digits(std::string_view text) {
    return !text.empty() && text.front() != '0' && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every description the reader gives, followed by " at line L column C".
bool known_fault(std::string_view message) {
    const std::size_t at = message.rfind(" at line ");
    if (at == std::string_view::npos) return false;
    const std::string_view place = message.substr(at + 9);
    const std::size_t column = place.find(" column ");
    if (column == std::string_view::npos || !digits(place.substr(0, column)) || !digits(place.substr(column + 8)))
        return false;
    const std::string_view fault = message.substr(0, at);

    static const std::set<std::string_view> exact = {
        "trailing characters after the store", "end of file while parsing a value", "expected a value",
        "expected a string", "expected a key", "expected `:`", "expected `,` or `}`", "expected `,` or `]`",
        "invalid literal", "invalid number", "invalid escape", "control character in a string",
        "invalid UTF-8 in a string", "lone trailing surrogate in an escape", "lone leading surrogate in an escape",
        "nesting deeper than 128 levels",
    };
    if (exact.contains(fault)) return true;
    const std::pair<std::string_view, std::string_view> shapes[] = {
        {"invalid type: ", ", expected "},
        {"invalid value: integer `", "`, expected an integer from 0 to "},
        {"duplicate field `", "`"},
        {"missing field `", "`"},
        {"unknown route kind `", "`, expected one of `local`, `tailscale`, `lan`, `public`, `custom`"},
    };
    for (const auto& [starts, contains] : shapes)
        if (fault.starts_with(starts) && fault.find(contains, starts.size()) != std::string_view::npos) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto store = model::store_from_json(bytes);
    if (!store) {
        const std::string& message = store.error().message;
        // A description stays on one line, whatever the file holds.
        check(message.find_first_of("\r\n") == std::string::npos, "a fault description spans lines");
        check(known_fault(message), "unknown fault description: " + message);
        return 0;
    }
    const std::string saved = model::store_to_json(*store);
    auto again = model::store_from_json(saved);
    check(again.has_value(), "the saved text does not read: " + (again ? std::string() : again.error().message));
    check(*again == *store, "the saved text reads to other records");
    check(model::store_to_json(*again) == saved, "saving again gives other text");
    return 0;
}
