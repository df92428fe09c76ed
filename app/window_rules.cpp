/*
 * Sorts the addresses the web view meets by string tests and the hooks in the context, keeping no
 * state of its own. A navigation runs through ordered checks for sign-in, pairing links and the
 * desk's own scheme. The first check that claims it settles it, and the rest goes to web::classify
 * with the allowed origins. New windows are judged by prefix alone.
 */
#include "window_rules.hpp"

#include "entry.hpp"
#include "pair/link.hpp"
#include "sys/text.hpp"

namespace {

bool under_app_site(std::string_view address, const web::Sites& sites) {
    return address.starts_with(sites.app_site + "/");
}

}  // namespace

std::string desk_home(std::string_view desk_origin) {
    while (desk_origin.ends_with('/')) desk_origin.remove_suffix(1);
    return std::string(desk_origin) + "/";
}

bool desk_own_page(std::string_view address, std::string_view desk_origin) {
    const std::string home = desk_home(desk_origin);
    if (!address.starts_with(home)) return false;
    std::string_view path = address.substr(home.size());
    // With no "?" or "#" the search gives npos and the whole path stays; "signin?x=1" becomes
    // "signin".
    path = path.substr(0, path.find_first_of("?#"));
    return path.empty() || path == "index.html" || path == "signin";
}

NavigationDecision decide_navigation(std::string_view address, const NavigationContext& context) {
    using Then = NavigationDecision::Then;
    // Warms the sign-in support answer; decides nothing.
    if (under_app_site(address, context.sites) && context.signin_hook) context.signin_hook();

    if (context.take_signin && context.take_signin(address)) return {.allow = false, .then = Then::nothing};

    // The sink comes last, so it is offered only addresses that passed both tests; when it
    // declines, the checks below still apply.
    if (state::pairing_candidate(address, context.sites) && pair::looks_like_link(address) && context.link_sink &&
        context.link_sink(address))
        return {.allow = false, .then = Then::show_desk};

    // Stops tarvel: addresses that the sink did not take, in any letter case and after leading
    // blanks, before they reach web::classify.
    if (sys::ascii_lower(sys::trim_start(address)).starts_with("tarvel:"))
        return {.allow = false, .then = Then::nothing};

    web::OriginSet allowed = context.allowed_origins ? context.allowed_origins() : web::OriginSet{};
    switch (web::classify(address, allowed, context.sites)) {
        case web::Nav::Stay: return {.allow = true, .then = Then::nothing};
        case web::Nav::Browser: return {.allow = false, .then = Then::open_in_browser};
        case web::Nav::Block: break;
    }
    return {.allow = false, .then = Then::nothing};
}

NewWindow decide_new_window(std::string_view address, const web::Sites& sites) {
    if (under_app_site(address, sites)) return NewWindow::load_here;
    std::string lowered = sys::ascii_lower(address);
    if (lowered.starts_with("https://") || lowered.starts_with("http://") || lowered.starts_with("mailto:"))
        return NewWindow::open_in_browser;
    return NewWindow::ignore;
}
