#pragma once
// What the window does with each address its web view meets. No toolkit code
// here, so the rules can be checked on their own.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"
#include "web/nav.hpp"
#include "web/sites.hpp"

// A user event of the window's event loop; any thread may post one.
struct Ask {
    struct Navigate {
        std::string address;
    };
    struct ShowDesk {};
    std::variant<Navigate, ShowDesk> what;
};

// The desk origin with trailing "/" removed and one "/" appended.
std::string desk_home(std::string_view desk_origin);

// The desk's own HTML pages (the desk page, the sign-in finishing page) paint
// its dark background themselves; everything else on its origin is plain text
// or JSON that needs a browser's white under it. Any query or fragment.
bool desk_own_page(std::string_view address, std::string_view desk_origin);

// What the navigation rules need from the rest of the desk.
struct NavigationContext {
    web::Sites sites;
    std::function<void()> signin_hook;                         // the web application site is being opened
    std::function<bool(std::string_view)> take_signin;         // true: the system browser signs in instead
    std::function<Status(std::string_view)> link_sink;         // offers a pairing link to the desk
    std::function<web::OriginSet()> allowed_origins;           // a copy, taken under its read lock
};

struct NavigationDecision {
    enum class Then { nothing, show_desk, open_in_browser };
    bool allow = false;
    Then then = Then::nothing;
    bool operator==(const NavigationDecision&) const = default;
};

// One navigation of the web view; calls the hooks it needs on the way.
NavigationDecision decide_navigation(std::string_view address, const NavigationContext& context);

// A page asking for a new window; none is ever made.
enum class NewWindow { ignore, load_here, open_in_browser };
NewWindow decide_new_window(std::string_view address, const web::Sites& sites);
