#pragma once
// The configuration and data directories, the move from the former product
// name, and the extra public origins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace model {

enum class Platform { macos, linux_, windows };

// What the directory rules read from the environment; a variable counts only
// when set, valid UTF-8 and not empty.
struct ProcessDirs {
    std::optional<std::string> home;  // HOME, else USERPROFILE
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> appdata;
    std::optional<std::string> local_appdata;
    Platform platform = Platform::linux_;
};

ProcessDirs process_dirs();

// Both directories, before the former-name move. Pure rule sets, one per system.
struct DirPaths {
    std::filesystem::path config;
    std::filesystem::path data;
};
DirPaths macos_dirs(const ProcessDirs& env);
DirPaths xdg_dirs(const ProcessDirs& env);
DirPaths windows_dirs(const ProcessDirs& env);
// The rule set of env.platform.
DirPaths dirs_for(const ProcessDirs& env);

std::filesystem::path config_dir();
std::filesystem::path data_dir();

// `path` (named "tarvel-desk"), after moving a "kelsmere-desk" sibling there when
// nothing is at `path` yet; the former directory itself when that move fails.
std::filesystem::path moved_from_old_name(const std::filesystem::path& path);

// TARVEL_PUBLIC_ORIGINS, else KELSMERE_PUBLIC_ORIGINS (even when empty), else the
// file public-origins.txt in `config_dir`, read as a list.
std::vector<std::string> public_origins(const std::filesystem::path& config_dir);
// Pieces split at ",", CR and LF, trimmed; empty ones and "#" comments dropped.
std::vector<std::string> parse_origin_list(std::string_view text);

}  // namespace model
