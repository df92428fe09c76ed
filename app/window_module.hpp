#pragma once
// Between the program and its window module (tarvel-window.so), which holds
// everything that needs GTK and WebKitGTK so that a headless desk never loads
// them. The program opens the module only when a window is to be opened or raised.
//
// These are C++ types handed over as they are: the module must come from the
// same build as the program (same tree, same compiler). It links no library of
// the desk: whatever it needs of the desk reaches it through WindowRequest, as
// functions made by the program, so the App and every lock stay single copies.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "window_rules.hpp"

struct WindowRequest {
    std::string url;                    // first page: the desk origin
    std::string home;                   // the desk page, loaded again to show the desk
    std::string script;                 // run at document start in every top frame
    std::filesystem::path webview_dir;  // the web view's data, cache and cookies
    std::string application_id;         // the bus name a second launch raises

    std::function<NavigationDecision(std::string_view address)> decide_navigation;
    std::function<NewWindow(std::string_view address)> decide_new_window;
    // True for the desk's own pages, which keep the desk's colour under them.
    std::function<bool(std::string_view address)> desk_page;
    std::function<bool(std::string_view address)> open_in_browser;
    // Hands the desk the window's navigator; an empty one takes it back.
    std::function<void(std::function<bool(const std::string& address)>)> set_window;
    // Runs once the window is closed, before the process ends.
    std::function<void()> closing;
};

struct WindowModule {
    const char* version;  // the build's version, checked against the program's
    // Builds the window and runs its event loop on the calling (main) thread;
    // ends the process when the window is closed. Comes back only when the
    // window could not be made, with the reason.
    Error (*open)(const WindowRequest& request);
    // Asks the window that holds `application_id` on the session bus to come to
    // the front; false when no window holds it or there is no bus.
    bool (*raise)(const std::string& application_id);
};

// The one symbol the module exports.
inline constexpr const char* window_module_entry = "tarvel_window_module";
extern "C" [[gnu::visibility("default")]] const WindowModule* tarvel_window_module();
