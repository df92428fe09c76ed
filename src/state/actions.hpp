#pragma once
// The small rules the JSON actions share.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "model/edits.hpp"
#include "model/records.hpp"
#include "result.hpp"

namespace state {

// Appends `text` unless it is empty or already listed; the edits keep hidden
// and dismissed origins with it.
using model::push_hidden;

// The kind named exactly; nothing for "auto", anything else, or no value.
std::optional<model::RouteKind> kind_override(const std::optional<std::string>& text);

// A string of at least one character, used as sent; else "Missing {key}."
Result<std::string> need_str(const nlohmann::json& body, std::string_view key);

}  // namespace state
