/*
 * Writes the desk as JSON text, reads it back, and keeps it in one file on disk. The writer works
 * from the inside out: each value reaches its parent already indented. Reader goes through the
 * bytes by recursive descent and throws a Fault at the first problem, which store_from_json()
 * turns into an error with line and column. load_store() gives a store even when the file is bad,
 * together with a StoreFile that may carry a refusal. Saves must use that same StoreFile, because
 * the refusal is what keeps them from replacing a file that has no copy.
 */
#include "model/store.hpp"

#include <cstdio>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "sys/fs.hpp"
#include "sys/print.hpp"
#include "sys/text.hpp"

namespace model {

namespace {

// ---- writer ----------------------------------------------------------------

void put_string(std::string& out, std::string_view raw) {
    // A text that is not UTF-8 would make a file the reader refuses.
    std::string repaired;
    // `raw` is pointed at `repaired`, which is declared outside this block so that its bytes are
    // still there for the loop below.
    if (!sys::valid_utf8(raw)) {
        repaired = sys::lossy_utf8(raw);
        raw = repaired;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : raw) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, compare below 0x20
        // and be escaped. As unsigned it is copied through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string json_text(std::string_view text) {
    std::string out;
    put_string(out, text);
    return out;
}

// Absent becomes the bare word null and an empty string becomes "", so the reader can tell the two
// apart.
std::string nullable(const std::optional<std::string>& text) { return text ? json_text(*text) : "null"; }

std::string_view boolean(bool b) { return b ? "true" : "false"; }

std::string indent(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }

// Members and items arrive already written for the level below `level`.
using Member = std::pair<std::string_view, std::string>;

// `level` is the depth of the closing brace: level 1 puts the members at four spaces and the brace
// at two. The opening brace gets no indent, because it follows a key or an indent the caller has
// written.
std::string object(const std::vector<Member>& members, int level) {
    if (members.empty()) return "{}";
    std::string out = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        out += indent(level + 1);
        put_string(out, members[i].first);
        out += ": ";
        out += members[i].second;
        // JSON allows no comma after the last member, and the reader below refuses one.
        if (i + 1 < members.size()) out += ',';
        out += '\n';
    }
    out += indent(level);
    out += '}';
    return out;
}

std::string array(const std::vector<std::string>& items, int level) {
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += indent(level + 1);
        out += items[i];
        if (i + 1 < items.size()) out += ',';
        out += '\n';
    }
    out += indent(level);
    out += ']';
    return out;
}

// Each text is quoted and escaped first, because array() copies its items as they are.
std::string texts(const std::vector<std::string>& list, int level) {
    std::vector<std::string> items;
    for (const auto& t : list) items.push_back(json_text(t));
    return array(items, level);
}

// read_route() requires all six keys, so one dropped or renamed here alone would make saved files
// unreadable.
std::string route_json(const Route& r, int level) {
    return object({{"id", json_text(r.id)},
                   {"kind", json_text(kind_text(r.kind))},
                   {"label", json_text(r.label)},
                   {"origin", json_text(r.origin)},
                   {"enabled", std::string(boolean(r.enabled))},
                   {"insecure_tls", std::string(boolean(r.insecure_tls))}},
                  level);
}

// `level` is that of the machine's own braces. Its lists and the relay object are member values,
// hence level + 1; each route is an item inside such a list, hence level + 2.
std::string machine_json(const Machine& m, int level) {
    std::vector<Member> members = {
        {"id", json_text(m.id)},
        {"name", json_text(m.name)},
        {"tailscale_dns", nullable(m.tailscale_dns)},
        {"group_key", nullable(m.group_key)},
        {"pin", nullable(m.pin)},
        {"accept_origin", nullable(m.accept_origin)},
        {"local_port", std::to_string(m.local_port)},
        {"dismissed", texts(m.dismissed, level + 1)},
    };
    // An absent relay or lan_pin leaves out its key altogether, unlike the optionals above, which
    // are written as null. The reader takes both forms as absent.
    if (m.relay)
        members.emplace_back("relay", object({{"hid", json_text(m.relay->hid)},
                                              {"pin", json_text(m.relay->pin)},
                                              {"relay", json_text(m.relay->relay)}},
                                             level + 1));
    if (m.lan_pin) members.emplace_back("lan_pin", json_text(*m.lan_pin));
    std::vector<std::string> routes;
    for (const auto& r : m.routes) routes.push_back(route_json(r, level + 2));
    members.emplace_back("routes", array(routes, level + 1));
    return object(members, level);
}

// ---- reader ----------------------------------------------------------------

constexpr int max_depth = 128;

// Thrown by Reader and caught in store_from_json(). `at` is a byte offset into the text and
// becomes a line and column only when the error is made.
struct Fault {
    std::string message;
    std::size_t at;
};

// Control characters made visible, so a description stays on one line.
std::string shown(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // next_char() moves `pos` past one character, so `start` to `pos` spans its original
        // bytes, which are copied unless it is a control character.
        const std::size_t start = pos;
        const char32_t c = sys::next_char(text, pos);
        if (sys::is_control(c)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

// Recursive descent with pos_ as the one cursor. A method that reads a value starts with pos_ on
// its first character and leaves it just behind the last; object() and list() skip the space
// around values. A fault leaves pos_ and depth_ as they stand, so a Reader serves for one
// document.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Store document() {
        skip_space();
        Store store = read_store();
        skip_space();
        // Without this check, two stores joined in one file would pass as the first of them.
        if (pos_ != text_.size()) throw Fault{"trailing characters after the store", pos_};
        return store;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;

    // An int, so that -1 for the end differs from each byte value, 0 to 255. A null byte in the
    // text is thus not taken for the end.
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

    void skip_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
            ++pos_;
        }
    }

    // With the cursor at the end the given message is replaced, so a file cut short is reported as
    // such whatever the caller was looking for.
    [[noreturn]] void syntax(std::string message) const {
        if (pos_ >= text_.size()) throw Fault{"end of file while parsing a value", pos_};
        throw Fault{std::move(message), pos_};
    }

    void expect(char c, const char* message) {
        skip_space();
        if (peek() != static_cast<unsigned char>(c)) syntax(message);
        ++pos_;
    }

    // Bounds the recursion, which could otherwise use up the stack on a file of nested brackets.
    // The 128th open bracket passes and the 129th faults. object() and list() lower depth_ again
    // when they close.
    void enter() {
        if (++depth_ > max_depth) syntax("nesting deeper than 128 levels");
    }

    // What stands at the current position, for type faults. Consumes nothing.
    std::string found() {
        // The methods used below move pos_, so it is remembered here and put back at the end. A
        // malformed value throws its own syntax fault from here, in place of the type fault.
        const std::size_t start = pos_;
        std::string what;
        switch (peek()) {
            case '"': what = "string \"" + shown(string()) + "\""; break;
            case '{': what = "an object"; break;
            case '[': what = "a list"; break;
            case 't': literal("true"), what = "boolean `true`"; break;
            case 'f': literal("false"), what = "boolean `false`"; break;
            case 'n': literal("null"), what = "null"; break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                const auto [text, integral] = number();
                what = std::string(integral ? "integer `" : "number `") + std::string(text) + "`";
                break;
            }
            default: syntax("expected a value");
        }
        pos_ = start;
        return what;
    }

    [[noreturn]] void wrong_type(std::string_view expected) {
        const std::size_t at = pos_;
        throw Fault{"invalid type: " + found() + ", expected " + std::string(expected), at};
    }

    // Callers have seen the first letter, so pos_ lies inside the text. Near the end substr()
    // gives a shorter piece, which fails the comparison. What follows the word is left to the
    // enclosing object or list: in truex, the x is refused there.
    void literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) syntax("invalid literal");
        pos_ += word.size();
    }

    // Grammar-checked number text, and whether it is written as an integer.
    std::pair<std::string_view, bool> number() {
        const std::size_t start = pos_;
        auto digit = [&] { return peek() >= '0' && peek() <= '9'; };
        if (peek() == '-') ++pos_;
        // A leading zero stands alone in JSON. Of 012 this takes the 0 and leaves 12, which the
        // enclosing object or list refuses.
        if (peek() == '0') {
            ++pos_;
        } else if (digit()) {
            while (digit()) ++pos_;
        } else {
            syntax("invalid number");
        }
        bool integral = true;
        if (peek() == '.') {
            ++pos_;
            integral = false;
            if (!digit()) syntax("invalid number");
            while (digit()) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            // An exponent counts as not integral even when the value is whole, so integer()
            // refuses 1e3.
            integral = false;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digit()) syntax("invalid number");
            while (digit()) ++pos_;
        }
        return {text_.substr(start, pos_ - start), integral};
    }

    // Starts just behind the u and takes exactly four digits, each moving the value up one hex
    // place: 00e9 gives 14 * 16 + 9 = 233.
    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const int c = peek();
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else syntax("invalid escape");
            v = v * 16 + static_cast<unsigned>(d);
            ++pos_;
        }
        return v;
    }

    // Gives the text with its escapes decoded and leaves pos_ behind the closing quote.
    std::string string() {
        if (peek() != '"') syntax("expected a string");
        ++pos_;
        std::string out;
        for (;;) {
            const int c = peek();
            // The empty message is never shown: peek() is negative only at the end, where syntax()
            // puts its own text.
            if (c < 0) syntax("");
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) syntax("control character in a string");
            if (c >= 0x80) {
                // Every byte of a UTF-8 sequence is 0x80 or above, so the run is
                // valid exactly when each of its sequences is.
                std::size_t end = pos_;
                while (end < text_.size() && static_cast<unsigned char>(text_[end]) >= 0x80) ++end;
                const auto run = text_.substr(pos_, end - pos_);
                if (!sys::valid_utf8(run)) syntax("invalid UTF-8 in a string");
                out += run;
                pos_ = end;
                continue;
            }
            ++pos_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            // At the end of the text `e` is -1 and reaches the default case. The step back there
            // puts the cursor on the end again, so the fault reads as end of file; otherwise it
            // points at the unknown letter.
            const int e = peek();
            ++pos_;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t cp = hex4();
                    // A trailing half is consumed together with its leading half below, so one met
                    // here has no partner.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) syntax("lone trailing surrogate in an escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") syntax("lone leading surrogate in an escape");
                        pos_ += 2;
                        const char32_t low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) syntax("lone leading surrogate in an escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    sys::append_utf8(out, cp);
                    break;
                }
                default:
                    --pos_;
                    syntax("invalid escape");
            }
        }
    }

    // Walks an object's members: `member` gets each key with the position at its
    // value and must consume the value. Gives the position of the closing brace.
    template <class F>
    std::size_t object(std::string_view expected, F&& member) {
        skip_space();
        if (peek() != '{') wrong_type(expected);
        // Counted before the brace is consumed, so a depth fault points at the brace itself.
        enter();
        ++pos_;
        std::set<std::string, std::less<>> seen;
        skip_space();
        if (peek() == '}') {
            const std::size_t close = pos_++;
            --depth_;
            return close;
        }
        for (;;) {
            skip_space();
            // A comma leads back here, so a trailing comma before the brace is a fault.
            if (peek() != '"') syntax("expected a key");
            const std::size_t key_at = pos_;
            std::string key = string();
            if (seen.contains(key)) throw Fault{"duplicate field `" + shown(key) + "`", key_at};
            expect(':', "expected `:`");
            skip_space();
            member(std::string_view(key));
            // The callback works on a view of `key`, so the string may be moved away only after it
            // has returned.
            seen.insert(std::move(key));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                const std::size_t close = pos_++;
                --depth_;
                return close;
            }
            syntax("expected `,` or `}`");
        }
    }

    // Calls `item` once per element with pos_ at its start, and `item` must consume the element.
    // After a trailing comma `item` meets the closing bracket and faults, since no value starts
    // there.
    template <class F>
    void list(F&& item) {
        skip_space();
        if (peek() != '[') wrong_type("a list");
        enter();
        ++pos_;
        skip_space();
        if (peek() == ']') {
            ++pos_;
            --depth_;
            return;
        }
        for (;;) {
            skip_space();
            item();
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                --depth_;
                return;
            }
            syntax("expected `,` or `]`");
        }
    }

    // Passes over the value of an unknown key, so a file with extra fields still loads. The value
    // is checked as strictly as a known one, down to duplicate keys in nested objects.
    void skip_value() {
        skip_space();
        switch (peek()) {
            case '{': object("an object", [&](std::string_view) { skip_value(); }); return;
            case '[': list([&] { skip_value(); }); return;
            case '"': string(); return;
            case 't': literal("true"); return;
            case 'f': literal("false"); return;
            case 'n': literal("null"); return;
            // Takes digits and the minus sign; at another character, or at the end, number()
            // faults.
            default: number();
        }
    }

    std::string text() {
        if (peek() != '"') wrong_type("a string");
        return string();
    }

    // Null gives nullopt, while "" stays a present, empty text.
    std::optional<std::string> optional_text() {
        if (peek() == 'n') {
            literal("null");
            return std::nullopt;
        }
        if (peek() != '"') wrong_type("a string or null");
        return string();
    }

    bool flag() {
        // The comma operator runs literal() first, which checks and consumes the whole word, and
        // then gives the value.
        if (peek() == 't') return literal("true"), true;
        if (peek() == 'f') return literal("false"), false;
        wrong_type("true or false");
    }

    // `max` must be at least 9, or max - digit in the loop would wrap around. Both callers pass
    // the largest value of the field's type, so their casts lose nothing.
    std::uint64_t integer(std::uint64_t max) {
        const std::size_t at = pos_;
        const std::string expected = "an integer from 0 to " + std::to_string(max);
        if (peek() != '-' && (peek() < '0' || peek() > '9')) wrong_type(expected);
        const auto [digits, integral] = number();
        if (!integral) throw Fault{"invalid type: number `" + std::string(digits) + "`, expected " + expected, at};
        const bool negative = digits.front() == '-';
        std::uint64_t value = 0;
        bool over = false;
        for (const char d : digits.substr(negative ? 1 : 0)) {
            const auto digit = static_cast<std::uint64_t>(d - '0');
            // Tests before multiplying, so `value` cannot wrap. With max 65535 and 6553 read so
            // far, a 5 passes because 65530 / 10 is 6553, but a 6 is over because 65529 / 10 is
            // 6552.
            if (value > (max - digit) / 10) over = true;
            else value = value * 10 + digit;
        }
        // The loop leaves out the sign, so negative numbers are refused here; -0 passes as 0.
        if (over || (negative && value != 0))
            throw Fault{"invalid value: integer `" + std::string(digits) + "`, expected " + expected, at};
        return value;
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        list([&] { out.push_back(text()); });
        return out;
    }

    // The first required key left unset, in field order.
    static void require(std::size_t close, std::initializer_list<std::pair<const char*, bool>> fields) {
        // A missing key has no place of its own, so the fault points at the closing brace of its
        // object.
        for (const auto& [name, present] : fields)
            if (!present) throw Fault{std::string("missing field `") + name + "`", close};
    }

    RouteKind kind() {
        // Taken before text() moves the cursor, so that the fault points at the value and not
        // behind it.
        const std::size_t at = pos_;
        const std::string found = text();
        if (auto k = kind_from_text(found)) return *k;
        throw Fault{"unknown route kind `" + shown(found) +
                        "`, expected one of `local`, `tailscale`, `lan`, `public`, `custom`",
                    at};
    }

    RelayPeer read_relay() {
        RelayPeer peer;
        // Flags record that a key appeared, because an empty text is accepted as a value and could
        // not show it.
        bool hid = false, pin = false, relay = false;
        const std::size_t close = object("a relay peer object", [&](std::string_view key) {
            if (key == "hid") peer.hid = text(), hid = true;
            else if (key == "pin") peer.pin = text(), pin = true;
            else if (key == "relay") peer.relay = text(), relay = true;
            else skip_value();
        });
        require(close, {{"hid", hid}, {"pin", pin}, {"relay", relay}});
        return peer;
    }

    Route read_route() {
        Route r;
        bool id = false, kind_ = false, label = false, origin = false, enabled = false, insecure = false;
        const std::size_t close = object("a route object", [&](std::string_view key) {
            if (key == "id") r.id = text(), id = true;
            else if (key == "kind") r.kind = kind(), kind_ = true;
            else if (key == "label") r.label = text(), label = true;
            else if (key == "origin") r.origin = text(), origin = true;
            else if (key == "enabled") r.enabled = flag(), enabled = true;
            else if (key == "insecure_tls") r.insecure_tls = flag(), insecure = true;
            else skip_value();
        });
        require(close, {{"id", id},
                        {"kind", kind_},
                        {"label", label},
                        {"origin", origin},
                        {"enabled", enabled},
                        {"insecure_tls", insecure}});
        return r;
    }

    // Only the fields with a flag are required. The optional ones may be missing and then stay
    // empty.
    Machine read_machine() {
        Machine m;
        bool id = false, name = false, port = false, dismissed = false, routes = false;
        const std::size_t close = object("a machine object", [&](std::string_view key) {
            if (key == "id") m.id = text(), id = true;
            else if (key == "name") m.name = text(), name = true;
            else if (key == "tailscale_dns") m.tailscale_dns = optional_text();
            else if (key == "group_key") m.group_key = optional_text();
            else if (key == "pin") m.pin = optional_text();
            else if (key == "accept_origin") m.accept_origin = optional_text();
            else if (key == "local_port")
                m.local_port = static_cast<std::uint16_t>(integer(std::numeric_limits<std::uint16_t>::max())),
                port = true;
            else if (key == "dismissed") m.dismissed = texts(), dismissed = true;
            else if (key == "relay") {
                // object() would refuse null, so it is dealt with before read_relay() is called.
                if (peek() == 'n') literal("null"), m.relay.reset();
                else if (peek() == '{') m.relay = read_relay();
                else wrong_type("a relay peer object or null");
            } else if (key == "lan_pin") m.lan_pin = optional_text();
            else if (key == "routes") {
                m.routes.clear();
                list([&] { m.routes.push_back(read_route()); });
                routes = true;
            } else skip_value();
        });
        require(close, {{"id", id}, {"name", name}, {"local_port", port}, {"dismissed", dismissed}, {"routes", routes}});
        return m;
    }

    // All four keys are required, so {} is refused and does not pass for an empty desk.
    Store read_store() {
        Store s;
        bool version = false, use_tailscale = false, hidden = false, machines = false;
        const std::size_t close = object("a store object", [&](std::string_view key) {
            if (key == "version")
                s.version = static_cast<std::uint32_t>(integer(std::numeric_limits<std::uint32_t>::max())),
                version = true;
            else if (key == "use_tailscale") s.use_tailscale = flag(), use_tailscale = true;
            else if (key == "hidden") s.hidden = texts(), hidden = true;
            else if (key == "machines") {
                s.machines.clear();
                list([&] { s.machines.push_back(read_machine()); });
                machines = true;
            } else skip_value();
        });
        require(close, {{"version", version}, {"use_tailscale", use_tailscale}, {"hidden", hidden}, {"machines", machines}});
        return s;
    }
};

std::string position(std::string_view text, std::size_t at) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i)
        if (text[i] == '\n') ++line, line_start = i + 1;
    return "line " + std::to_string(line) + " column " + std::to_string(at - line_start + 1);
}

// replace_extension() drops the old extension and adds the dot: machines.json with json.lock gives
// machines.json.lock, in the same directory.
std::filesystem::path beside(const std::filesystem::path& store, const char* extension) {
    auto p = store;
    p.replace_extension(extension);
    return p;
}

}  // namespace

// Machines are items of a list at level 1, so each is written for level 2. The order of members is
// fixed, so equal stores give equal text.
std::string store_to_json(const Store& store) {
    std::vector<std::string> machines;
    for (const auto& m : store.machines) machines.push_back(machine_json(m, 2));
    std::string out = object({{"version", std::to_string(store.version)},
                              {"use_tailscale", std::string(boolean(store.use_tailscale))},
                              {"hidden", texts(store.hidden, 1)},
                              {"machines", array(machines, 1)}},
                             0);
    // document() skips space after the store, so this newline reads back without a fault.
    out += '\n';
    return out;
}

Result<Store> store_from_json(std::string_view bytes) {
    // Only a Fault becomes an error here; another exception, such as a failed allocation, passes
    // through to the caller.
    try {
        return Reader(bytes).document();
    } catch (const Fault& f) {
        return fail(ErrorKind::invalid_data, f.message + " at " + position(bytes, f.at));
    }
}

namespace {

// Copies the bytes to the first free backup name: machines.json.bak, then
// machines.json.bak.2, .bak.3 and so on, so that no earlier copy is ever
// overwritten. Gives the file that holds the copy.
Result<std::filesystem::path> back_up(const std::filesystem::path& path, std::string_view bytes) {
    const auto first = beside(path, "json.bak");
    for (unsigned n = 1;; ++n) {
        auto backup = first;
        if (n > 1) backup += "." + std::to_string(n);
        auto made = sys::File::create_new(backup);
        if (!made) return fail(std::move(made.error()));
        // An empty result without an error means the name is taken, so the next number is tried.
        if (!*made) continue;
        auto& file = **made;
        Status written = file.write_all(bytes);
        // Each step runs only if the one before worked, so `written` keeps the first error. Sync
        // and close count as part of the copy, because a failed write may show up only there.
        if (written) written = file.sync_data();
        if (written) written = file.close();
        if (!written) {
            // A partial copy would pass for the damaged file; the caller keeps that file instead.
            std::error_code ignored;
            // The error_code form does not throw, and its outcome is dropped so that the caller
            // gets the write error and not one from cleaning up.
            std::filesystem::remove(backup, ignored);
            return fail(std::move(written.error()));
        }
        return backup;
    }
}

}  // namespace

// The second argument of StoreFile decides about later saves: nullopt lets them replace the file,
// while a text blocks them and becomes their error. Saves are blocked where something is on disk
// that could not be read or copied.
LoadedStore load_store(const std::filesystem::path& path) {
    auto bytes = sys::read_file(path);
    if (!bytes) {
        // No file is the normal first start, so nothing is printed and a save may create it.
        if (bytes.error().kind == ErrorKind::not_found) return {Store{}, StoreFile(path, std::nullopt)};
        // Something is there that cannot be read, so it cannot be copied aside either.
        sys::print_line(bytes.error().message +
                        ". It is kept as it is and the desk will not save over it; started fresh.");
        return {Store{}, StoreFile(path, path.string() + " could not be read, so it is kept as it is")};
    }
    auto store = store_from_json(*bytes);
    if (store) return {std::move(*store), StoreFile(path, std::nullopt)};

    // The copy must exist before saves are allowed, because the next save replaces the damaged
    // file.
    auto backup = back_up(path, *bytes);
    if (!backup) {
        sys::print_line(path.string() + " is not a desk file (" + store.error().message + "). No copy could be kept (" +
                        backup.error().message + "), so the desk will not save over it; started fresh.");
        return {Store{}, StoreFile(path, path.string() +
                                             " is not a desk file and could not be backed up, so it is kept as it is")};
    }
    sys::print_line(path.string() + " is not a desk file (" + store.error().message + "). Kept a copy at " +
                    backup->string() + " and started fresh.");
    return {Store{}, StoreFile(path, std::nullopt)};
}

Status save_store(const StoreFile& file, const Store& store) { return save_store_text(file, store_to_json(store)); }

// Writes the text to a temporary file and renames it over the store only once it is complete. A
// failure before the rename returns its error and leaves the store file as it was.
Status save_store_text(const StoreFile& file, std::string_view text) {
    // Comes before the first change on disk, so a refused save leaves no directory, lock or
    // temporary file behind.
    if (file.refusal()) return fail(ErrorKind::other, *file.refusal());
    const auto& path = file.path();
    // The lock and the temporary file lie beside the store, so the directory must exist before
    // they are opened.
    if (auto st = sys::create_dirs(path.parent_path()); !st) return st;

    // Bounded, so that a process that keeps the lock costs this save, not the desk.
    auto lock = sys::FileLock::acquire(beside(path, "json.lock"), std::chrono::seconds(2));
    if (!lock) return fail(lock.error());
    // The name is fixed, so without the lock two processes saving at once would write into the
    // same temporary file.
    const auto temporary = beside(path, "json.tmp");
    auto out = sys::File::create(temporary);
    if (!out) return fail(out.error());
    if (auto st = out->write_all(text); !st) return st;
    // The data must be on disk before the rename; otherwise a power cut could leave the store's
    // name on a file with missing content.
    if (auto st = out->sync_data(); !st) return st;
    if (auto st = out->close(); !st) return st;
    return sys::rename_file(temporary, path);
}

}  // namespace model
