/*
 * Fills the embedded page and the desk bar script with values known only at run time. Each value
 * is first made a JSON string literal, which then replaces its marker, quotes included. The script
 * is built anew on each call, while the page is kept per site.
 */
#include "desk/content.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pages.hpp"

namespace desk {

namespace {

// A JSON string literal; "" when the text cannot be one (not UTF-8).
std::string json_string(std::string_view text, bool inside_html) {
    std::string out;
    try {
        // With inside_html set, dump also escapes non-ASCII text; it throws on bad UTF-8, hence
        // the catch.
        out = nlohmann::json(std::string(text)).dump(-1, ' ', inside_html);
    } catch (const nlohmann::json::exception&) {
        return "\"\"";
    }
    if (inside_html) {
        // "</script>" in the value must not end the page's script.
        for (std::size_t at = 0; (at = out.find('<', at)) != std::string::npos;) out.replace(at, 1, "\\u003c");
    }
    return out;
}

// The search goes on behind each marker, so an inserted value is not searched in the same call. An
// empty marker would never advance.
std::string fill(std::string_view text, std::string_view marker, const std::string& value) {
    std::string out;
    out.reserve(text.size() + value.size());
    for (;;) {
        std::size_t at = text.find(marker);
        if (at == std::string_view::npos) break;
        out.append(text.substr(0, at)).append(value);
        text.remove_prefix(at + marker.size());
    }
    out.append(text);
    return out;
}

}  // namespace

std::string strip_script(std::string_view desk_origin, const web::Sites& sites) {
    std::string script = fill(pages::desk_bar_js, "__DESK_ORIGIN_JSON__", json_string(desk_origin, false));
    script = fill(script, "__APP_SITE_JSON__", json_string(sites.app_site, false));
    return fill(script, "__ACCOUNT_SITE_JSON__", json_string(sites.account_site, false));
}

std::string_view desk_page(std::string_view app_site) {
    static std::mutex mutex;
    // Entries are never changed or erased and map nodes do not move, so the returned view outlasts
    // the lock.
    static std::map<std::string, std::string, std::less<>> filled;
    std::lock_guard lock(mutex);
    auto it = filled.find(app_site);
    if (it == filled.end())
        it = filled.emplace(std::string(app_site),
                            fill(pages::desk_html, "__APP_SITE_JSON__", json_string(app_site, true))).first;
    return it->second;
}

std::string_view signin_page() { return pages::signin_html; }

}  // namespace desk
