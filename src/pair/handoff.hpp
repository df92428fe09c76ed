#pragma once
// Handing a pairing link to a desk that is already running for this user.

#include <filesystem>
#include <string_view>

namespace pair {

// Posts the link to the desk named by `desk-url` in `config_dir`. True only when
// that desk answered 200; every failure is a quiet false. Blocks the caller for
// at most 800 ms to connect and 2 s per read.
bool offer_to_running(std::string_view link, const std::filesystem::path& config_dir);

}  // namespace pair
