// Opens the window module only when a window is wanted: a headless desk then
// never maps GTK, WebKitGTK and what they pull in.

#include "window.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "desk/content.hpp"
#include "model/dirs.hpp"
#include "entry.hpp"
#include "web/nav.hpp"
#include "window_module.hpp"

namespace {

constexpr const char* module_file = "tarvel-window.so";

// Next to the program first, so that a build tree uses its own module, then
// where the install puts it.
Result<const WindowModule*> load_module() {
    std::error_code ec;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string why;
    for (const std::filesystem::path& dir :
         {ec ? std::filesystem::path() : program.parent_path(), std::filesystem::path(TARVEL_WINDOW_MODULE_DIR)}) {
        if (dir.empty()) continue;
        // Never closed: the desk keeps functions the module made until the process ends.
        void* handle = ::dlopen((dir / module_file).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            why += (why.empty() ? "" : "; ") + std::string(::dlerror());
            continue;
        }
        using Entry = decltype(&tarvel_window_module);
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, window_module_entry));
        if (!entry) return fail(ErrorKind::other, ::dlerror());
        const WindowModule* module = entry();
        if (std::string_view(module->version) != build::version)
            return fail(ErrorKind::other, (dir / module_file).string() + " is from version " + module->version +
                                              ", the program from " + build::version);
        return module;
    }
    return fail(ErrorKind::not_found, why);
}

// The application id that makes a second launch on the same configuration
// directory reach this desk's window over the session bus; desks on other
// directories keep windows of their own.
std::string application_id() {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : model::config_dir().string()) hash = (hash ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return std::string("example.tarvel.Desk.d") + hex;
}

}  // namespace

Error open_window(state::Running& running) {
    auto app = running.app;
    NavigationContext navigation;
    navigation.sites = app->sites();
    navigation.allowed_origins = [app] { return app->allowed_origins(); };
    navigation.signin_hook = running.signin_hook();
    navigation.take_signin = [app](std::string_view address) { return app->take_signin(address); };
    navigation.link_sink = running.link_sink();

    if (!state::gui_available()) return Error(ErrorKind::other, "no graphical display (DISPLAY and WAYLAND_DISPLAY are unset)");
    auto module = load_module();
    if (!module) return Error(ErrorKind::other, "could not load the window module (" + module.error().message + ")");

    // On success the window never comes back, so this lives until the process ends.
    WindowRequest request{
        .url = running.url,
        .home = desk_home(running.url),
        .script = desk::strip_script(running.url, app->sites()),
        .webview_dir = running.webview_dir,
        .application_id = application_id(),
        .decide_navigation = [navigation](std::string_view address) { return decide_navigation(address, navigation); },
        .decide_new_window = [sites = navigation.sites](std::string_view address) {
            return decide_new_window(address, sites);
        },
        .desk_page = [origin = running.url](std::string_view address) { return desk_own_page(address, origin); },
        .open_in_browser = web::open_in_browser,
        .set_window = [app](std::function<bool(const std::string&)> navigator) { app->set_window(std::move(navigator)); },
        .closing = [app] { app->save_if_unsaved(); },
    };
    return (*module)->open(request);
}

bool raise_running_window() {
    if (!state::gui_available()) return false;
    auto module = load_module();
    return module && (*module)->raise(application_id());
}
