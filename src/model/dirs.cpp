/*
 * Builds the configuration and data paths and reads the extra public origins. process_dirs copies
 * the environment into a ProcessDirs; dirs_for turns that copy into two paths without touching the
 * disk, and moved_from_old_name then looks at the disk and may rename a directory. Nothing is
 * cached, so each call of config_dir or data_dir runs the whole chain again. public_origins picks
 * one text source and hands it to parse_origin_list.
 */
#include "model/dirs.hpp"

#include "sys/env.hpp"
#include "sys/fs.hpp"
#include "sys/text.hpp"

namespace model {

namespace {

constexpr const char* dir_name = "tarvel-desk";
constexpr const char* former_dir_name = "kelsmere-desk";

// Without a home, the paths built from it are relative to the working directory.
std::filesystem::path home_of(const ProcessDirs& env) {
    return env.home ? std::filesystem::path(*env.home) : std::filesystem::path(".");
}

// With XDG_CONFIG_HOME=/c, xdg_dirs gets /c/tarvel-desk; with it unset and home /h,
// /h/.config/tarvel-desk.
std::filesystem::path base(const std::optional<std::string>& chosen, const std::filesystem::path& fallback) {
    return (chosen ? std::filesystem::path(*chosen) : fallback) / dir_name;
}

}  // namespace

ProcessDirs process_dirs() {
    ProcessDirs env;
    env.home = sys::env_nonempty("HOME");
    if (!env.home) env.home = sys::env_nonempty("USERPROFILE");
    env.xdg_config_home = sys::env_nonempty("XDG_CONFIG_HOME");
    env.xdg_data_home = sys::env_nonempty("XDG_DATA_HOME");
    env.appdata = sys::env_nonempty("APPDATA");
    env.local_appdata = sys::env_nonempty("LOCALAPPDATA");
#if defined(__APPLE__)
    env.platform = Platform::macos;
#elif defined(_WIN32)
    env.platform = Platform::windows;
#else
    env.platform = Platform::linux_;
#endif
    return env;
}

DirPaths macos_dirs(const ProcessDirs& env) {
    // With neither XDG variable set, both paths come out as the same directory.
    const auto support = home_of(env) / "Library" / "Application Support";
    return {base(env.xdg_config_home, support), base(env.xdg_data_home, support)};
}

DirPaths xdg_dirs(const ProcessDirs& env) {
    const auto home = home_of(env);
    return {base(env.xdg_config_home, home / ".config"), base(env.xdg_data_home, home / ".local" / "share")};
}

DirPaths windows_dirs(const ProcessDirs& env) {
    const auto home = home_of(env);
    return {base(env.appdata, home / "AppData" / "Roaming"), base(env.local_appdata, home / "AppData" / "Local")};
}

DirPaths dirs_for(const ProcessDirs& env) {
    switch (env.platform) {
        case Platform::macos: return macos_dirs(env);
        case Platform::windows: return windows_dirs(env);
        case Platform::linux_: break;
    }
    return xdg_dirs(env);
}

std::filesystem::path config_dir() { return moved_from_old_name(dirs_for(process_dirs()).config); }

std::filesystem::path data_dir() { return moved_from_old_name(dirs_for(process_dirs()).data); }

std::filesystem::path moved_from_old_name(const std::filesystem::path& path) {
    const auto former = path.parent_path() / former_dir_name;
    // This test comes first so that nothing already at the new name is renamed over; a former
    // directory then stays where it is.
    if (sys::exists(path)) return path;
    if (!sys::is_directory(former)) return path;
    // After a failed move the saved files are still reached under the former name, and the next
    // call tries again.
    if (!sys::rename_file(former, path)) return former;
    return path;
}

std::vector<std::string> public_origins(const std::filesystem::path& config_dir) {
    auto text = sys::env_text("TARVEL_PUBLIC_ORIGINS");
    if (!text) text = sys::env_text("KELSMERE_PUBLIC_ORIGINS");
    if (!text) {
        auto file = sys::read_file(config_dir / "public-origins.txt");
        // An unreadable file or bad UTF-8 counts as an empty list, not as an error.
        if (!file || !sys::valid_utf8(*file)) return {};
        text = std::move(*file);
    }
    return parse_origin_list(*text);
}

std::vector<std::string> parse_origin_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // "a, b\r\n" gives "a", "b" and two empty pieces, the last starting at text.size(); the next
    // start lies past the end and stops the loop.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const auto piece = sys::trim(text.substr(start, end - start));
        if (!piece.empty() && piece.front() != '#') out.emplace_back(piece);
        start = end + 1;
    }
    return out;
}

}  // namespace model
