#pragma once
// The small rules the JSON actions share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/records.hpp"
#include "result.hpp"

namespace state {

// The first machine with exactly this id, or "That machine is not on the desk."
Result<model::Machine*> machine_mut(model::Store& store, std::string_view id);

// Appends `text` unless it is empty or already listed.
void push_hidden(std::vector<std::string>& list, const std::string& text);

// The kind named exactly; nothing for "auto", anything else, or no value.
std::optional<model::RouteKind> kind_override(const std::optional<std::string>& text);

// A string of at least one character, used as sent; else "Missing {key}."
Result<std::string> need_str(const nlohmann::json& body, std::string_view key);

}  // namespace state
