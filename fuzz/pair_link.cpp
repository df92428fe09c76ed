// Pairing links and codes as pasted or typed, any bytes: a link that reads is
// well formed and reads the same again once written out (by hand, and as the
// web application's relay address); a code is eight characters that read as
// themselves.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "model/origin.hpp"
#include "pair/link.hpp"
#include "sys/text.hpp"
#include "url/url.hpp"
#include "web/sites.hpp"

namespace {

using fuzz::check;

// True when each byte is an ASCII letter, a digit, "-", "_" or one of more. Empty text passes, so
// callers that need content check the length themselves.
bool token(std::string_view text, std::string_view more) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               more.find(c) != std::string_view::npos;
    });
}

// Counts decoded characters, not bytes: next_char moves pos past one character at a time, so a
// two-byte "é" counts once.
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) sys::next_char(text, pos);
    return count;
}

// Checks the rules a parsed link must keep, whichever form it was read from. The optional parts
// are checked only when present.
void check_link(const pair::PairLink& link, const web::Sites& sites) {
    check(link.secret.size() >= 16 && link.secret.size() <= 128 && token(link.secret, ""), "secret kept: " + link.secret);
    check(characters(link.name) <= 64 && sys::trim(link.name) == link.name, "name not cleaned: " + link.name);
    for (std::size_t pos = 0; pos < link.name.size();)
        check(!sys::is_control(sys::next_char(link.name, pos)), "control character in the name");
    std::set<std::string> origins;
    for (const auto& origin : link.origins) {
        // insert reports false in second for an origin already in the set, which is how a repeat
        // shows.
        check(origins.insert(origin).second, "origin listed twice: " + origin);
        // Each origin must already be in its strict form, so passing it through strict_origin
        // again gives the same text.
        check(pair::strict_origin(origin) == origin, "origin not strict: " + origin);
    }
    // An empty rt passes here; the fuzz target allows for it when it compares the relay address.
    if (link.rt) check(link.rt->size() <= 4096 && token(*link.rt, "."), "rt kept: " + *link.rt);
    if (link.pin) check(model::valid_pin(*link.pin), "pin kept: " + *link.pin);
    if (link.relay) {
        check(link.relay->relay == sites.relay_endpoint, "relay endpoint kept: " + link.relay->relay);
        check(link.pin == link.relay->pin, "the relay's pin is not the link's");
    }
}

// Writes every part of the link as a form-encoded field, with the origins in their order. The
// relay's pin gets no field of its own, since check_link has already found it equal to the link's.
std::string written(const pair::PairLink& link) {
    std::vector<std::pair<std::string, std::string>> fields{{"v", "1"}, {"s", link.secret}, {"name", link.name}};
    for (const auto& origin : link.origins) fields.emplace_back("o", origin);
    if (link.rt) fields.emplace_back("rt", *link.rt);
    if (link.pin) fields.emplace_back("pin", *link.pin);
    if (link.relay) {
        fields.emplace_back("hid", link.relay->hid);
        fields.emplace_back("relay", link.relay->relay);
    }
    return "tarvel://pair?" + url::form_encode(fields);
}

// A refusal is accepted as it is. A code that reads must be eight characters from an alphabet
// without I, L, O and U, and must read as itself again.
void check_code(std::string_view text) {
    auto code = pair::normalize_code(text);
    if (!code) return;
    check(code->size() == 8 && code->find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ") == std::string::npos,
          "code kept: " + *code);
    check(pair::normalize_code(*code) == code, "a code does not read as itself: " + *code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once and shared by every run in the process.
    static const web::Sites sites = web::Sites::from_build();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_code(text);

    auto link = pair::parse_link(text, sites);
    if (!link) {
        static const std::set<std::string, std::less<>> sentences = {
            "That is not a Tarvel pairing link.",
            "This link is from a newer Tarvel. Update the desk.",
            "The link has no usable secret. Copy it again.",
        };
        // The message must be exactly one of these sentences, so no part of the input can turn up
        // in it.
        check(sentences.contains(link.error().message), "unknown refusal: " + link.error().message);
        return 0;
    }
    check_link(*link, sites);

    // Comparing whole links means that a field lost or altered on either the writing or the
    // reading side shows up here.
    auto again = pair::parse_link(written(*link), sites);
    check(again && *again == *link, "the link written out reads otherwise: " + written(*link));

    if (link->relay) {
        // The web application's address carries everything but the origins, and
        // an empty rt not at all.
        pair::PairLink expected = *link;
        expected.origins.clear();
        // An rt that is present but empty does not equal an absent one, so it is cleared in the
        // copy to match what the address can carry.
        if (expected.rt && expected.rt->empty()) expected.rt.reset();
        const std::string address = link->relay->app_url(sites, link->name, link->secret, link->rt);
        // The address goes through the same parser as pasted text, so the two link forms are held
        // to the same result.
        auto relayed = pair::parse_link(address, sites);
        check(relayed && *relayed == expected, "the relay address reads otherwise: " + address);
    }
    return 0;
}
