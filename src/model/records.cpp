/*
 * Turns route kinds into texts and back through one table, whose order must match RouteKind
 * because a kind's number is its position there.
 */
#include "model/records.hpp"

#include <array>

namespace model {

namespace {
constexpr std::array<std::string_view, 5> kind_texts = {"local", "tailscale", "lan", "public", "custom"};
}

std::string_view kind_text(RouteKind kind) { return kind_texts[static_cast<std::size_t>(kind)]; }

std::optional<RouteKind> kind_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kind_texts.size(); ++i)
        if (kind_texts[i] == text) return static_cast<RouteKind>(i);
    return std::nullopt;
}

}  // namespace model
