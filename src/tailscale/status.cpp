/*
 * Turns the command's JSON into the node list the desk keeps. parse_status parses the text while
 * DuplicateWatch follows the same events, because a repeated member is no longer visible in the
 * finished value. The value is then read into raw records, where null counts as absent, and
 * node_from turns each raw record into a Node. Errors in the status object or in this computer's
 * node fail the whole read, while a faulty peer is skipped. The raw status points into the parsed
 * value, so that value has to outlive it.
 */
#include "tailscale/status.hpp"

#include <arpa/inet.h>

#include <array>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "sys/text.hpp"

namespace tailscale {

namespace {

using nlohmann::json;

// The order matters: a record given as a list is matched by position, and DuplicateWatch relies on
// Self being at 1 and Peer at 2.
constexpr std::array<std::string_view, 3> status_members{"BackendState", "Self", "Peer"};
constexpr std::array<std::string_view, 5> node_members{"DNSName", "HostName", "Online", "OS", "TailscaleIPs"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view key) {
    for (auto name : names)
        if (name == key) return true;
    return false;
}

struct RawStatus {
    std::optional<std::string> BackendState;
    std::optional<RawNode> Self;
    // Into the parsed output, not a copy: copying a value recurses as deep as
    // it nests. Null when absent.
    const json* Peer = nullptr;
};

Error wrong_type(std::string_view member, std::string_view expected) {
    return Error(ErrorKind::invalid_data,
                 "invalid type for `" + std::string(member) + "`, expected " + std::string(expected));
}

Result<std::optional<std::string>> read_text(const json& v, std::string_view member) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return fail(wrong_type(member, "a string"));
    return v.get<std::string>();
}

Result<std::optional<bool>> read_bool(const json& v, std::string_view member) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_boolean()) return fail(wrong_type(member, "a boolean"));
    return v.get<bool>();
}

Result<std::optional<std::vector<std::string>>> read_texts(const json& v, std::string_view member) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) return fail(wrong_type(member, "a list of strings"));
    std::vector<std::string> out;
    for (const auto& item : v) {
        // One item of another type, null included, rejects the whole list.
        if (!item.is_string()) return fail(wrong_type(member, "a list of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// A record comes as an object of members or as a list of their values in
// declared order; `member` reads one value by its name.
template <std::size_t N, class F>
::Status read_record(const json& v, const std::array<std::string_view, N>& names, std::string_view what, F&& member) {
    if (v.is_object()) {
        // Walks the known names, not the object's own members, so unknown members are never looked
        // at and the first error follows the declared order.
        for (auto name : names)
            if (auto it = v.find(name); it != v.end())
                if (auto read = member(name, *it); !read) return read;
        return {};
    }
    if (v.is_array()) {
        // A list has no names to match by, so it must have exactly N values; a shorter one is not
        // filled up.
        if (v.size() != N)
            return fail(ErrorKind::invalid_data, "invalid length " + std::to_string(v.size()) + ", expected " +
                                                     std::string(what) + " of " + std::to_string(N) + " values");
        for (std::size_t i = 0; i < N; ++i)
            if (auto read = member(names[i], v[i]); !read) return read;
        return {};
    }
    return fail(wrong_type(what, "an object"));
}

// Keeps a member's value once it reads.
template <class T>
::Status put(Result<std::optional<T>> read, std::optional<T>& field) {
    // The return type is spelled ::Status because plain Status in this namespace is the Tailscale
    // state.
    if (!read) return fail(std::move(read.error()));
    field = std::move(*read);
    return {};
}

Result<RawNode> read_node(const json& v) {
    RawNode node;
    auto read = read_record(v, node_members, "a node", [&](std::string_view name, const json& value) -> ::Status {
        if (name == "DNSName") return put(read_text(value, name), node.DNSName);
        if (name == "HostName") return put(read_text(value, name), node.HostName);
        if (name == "Online") return put(read_bool(value, name), node.Online);
        if (name == "OS") return put(read_text(value, name), node.OS);
        // The one name left is TailscaleIPs, since read_record passes only names from
        // node_members.
        return put(read_texts(value, name), node.TailscaleIPs);
    });
    if (!read) return fail(read.error());
    return node;
}

Result<RawStatus> read_status(const json& v) {
    RawStatus status;
    auto read = read_record(v, status_members, "the status", [&](std::string_view name, const json& value) -> ::Status {
        if (name == "BackendState") return put(read_text(value, name), status.BackendState);
        if (name == "Self") {
            // A null Self leaves the field empty, the same as a missing one.
            if (value.is_null()) return {};
            auto node = read_node(value);
            if (!node) return fail(node.error());
            status.Self = std::move(*node);
        } else {
            // Kept whatever its type; parse_status uses it only if it is an object, so a null or a
            // list gives no peers.
            status.Peer = &value;
        }
        return {};
    });
    if (!read) return fail(read.error());
    return status;
}

// Finds a member named twice in the records read straight from the text: the
// status object, its own node and each peer. A repeated peer key has already
// replaced the earlier peer in the parsed value, so the last one's verdict
// stands.
class DuplicateWatch {
public:
    bool operator()(int, json::parse_event_t event, json& parsed) {
        using E = json::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start: {
                // Each open object or array gets a frame, and its role follows from the parent's
                // role and the place it stands in. Containers deeper than a node keep the role
                // none, so names repeated there do not count.
                Frame frame;
                frame.is_array = event == E::array_start;
                if (stack_.empty()) {
                    frame.record = Record::status;
                } else {
                    Frame& top = stack_.back();
                    if (top.record == Record::status) {
                        // In a list, items is the index of the element now starting. For
                        // ["Running", {...}, {...}] the string raises it to 1, so the first object
                        // is Self; that one raises it to 2, so the next is Peer.
                        bool is_self = top.is_array ? top.items == 1 : top.last_key == "Self";
                        bool is_peer = top.is_array ? top.items == 2 : top.last_key == "Peer";
                        if (is_self) frame.record = Record::node;
                        // Peers are keyed by name, so a list in this place gets no role.
                        if (is_peer && !frame.is_array) frame.record = Record::peers;
                    } else if (top.record == Record::peers) {
                        frame.record = Record::node;
                        frame.peer_key = top.last_key;
                    }
                    // Counted when the container opens, after its index was used above; scalars
                    // are counted in the value event.
                    if (top.is_array) ++top.items;
                }
                stack_.push_back(std::move(frame));
                break;
            }
            case E::key: {
                // A key occurs only inside an open object, so the stack is not empty here.
                Frame& frame = stack_.back();
                frame.last_key = parsed.get<std::string>();
                bool counts = (frame.record == Record::status && listed(status_members, frame.last_key)) ||
                              (frame.record == Record::node && listed(node_members, frame.last_key));
                // insert reports false when the name is already in the set, which is what marks a
                // repeat.
                if (!counts || frame.keys.insert(frame.last_key).second) break;
                // A repeat within a peer condemns that peer alone; anywhere else it fails the
                // whole read, and the first such name is kept for the message.
                if (frame.peer_key)
                    frame.repeated = true;
                else if (!duplicate_)
                    duplicate_ = frame.last_key;
                break;
            }
            case E::value:
                // A document that is a single scalar gives this event with no frame open.
                if (!stack_.empty() && stack_.back().is_array) ++stack_.back().items;
                break;
            case E::object_end:
            case E::array_end:
                // Stored when false too, so a later object under the same key overwrites an
                // earlier true.
                if (stack_.back().peer_key) bad_peers_[*stack_.back().peer_key] = stack_.back().repeated;
                stack_.pop_back();
                break;
        }
        // True keeps every element; the watch only observes and filters nothing out of the parsed
        // value.
        return true;
    }

    const std::optional<std::string>& duplicate() const { return duplicate_; }
    bool bad_peer(const std::string& key) const {
        auto it = bad_peers_.find(key);
        // A key with no entry had no object or list as its value; read_node rejects such a peer
        // itself.
        return it != bad_peers_.end() && it->second;
    }

private:
    enum class Record { none, status, node, peers };
    struct Frame {
        Record record = Record::none;
        bool is_array = false;
        std::size_t items = 0;
        std::string last_key;
        std::set<std::string> keys;
        std::optional<std::string> peer_key;  // set for a peer's own record
        bool repeated = false;
    };
    std::vector<Frame> stack_;
    std::optional<std::string> duplicate_;
    std::map<std::string, bool> bad_peers_;
};

bool is_ipv4(const std::string& text) {
    in_addr addr;
    // inet_pton gives 1 only for a full dotted address, so an IPv6 address such as fd7a::1 is
    // turned down.
    return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

Status Status::unavailable(std::string state) {
    Status s;
    // Compared before the next line moves the string away.
    s.installed = state != "missing";
    s.state = std::move(state);
    return s;
}

const Node* Status::self_node() const {
    for (const auto& node : nodes)
        if (node.is_self) return &node;
    return nullptr;
}

std::optional<Node> node_from(const RawNode& raw, bool is_self, bool running) {
    Node node;
    // White space goes first, because a blank after the last dot would keep that dot from being
    // removed.
    node.dns = std::string(sys::trim(raw.DNSName.value_or("")));
    while (!node.dns.empty() && node.dns.back() == '.') node.dns.pop_back();
    // Without a DNS name this computer's node is still kept, and its dns stays empty.
    if (!is_self && node.dns.empty()) return std::nullopt;

    // An empty HostName counts as missing. The name is then the first DNS label, so
    // "box.example.ts.net" gives "box"; a name without a dot is taken whole.
    if (raw.HostName && !raw.HostName->empty())
        node.name = *raw.HostName;
    else
        node.name = node.dns.substr(0, node.dns.find('.'));
    node.os = raw.OS.value_or("");
    if (raw.TailscaleIPs)
        for (const auto& ip : *raw.TailscaleIPs)
            if (is_ipv4(ip)) node.ips.push_back(ip);
    // While not running, this computer's node falls back to the reported Online, and a missing
    // value means offline.
    node.online = (running && is_self) || raw.Online.value_or(false);
    node.is_self = is_self;
    return node;
}

Result<Status> parse_status(std::string_view output) {
    DuplicateWatch watch;
    json parsed;
    try {
        // std::ref matters: the parser takes its callback by value, and a copy would keep the
        // findings out of watch.
        parsed = json::parse(output, std::ref(watch));
    } catch (const json::exception& e) {
        return fail(ErrorKind::invalid_data, e.what());
    }
    // Checked before the members are read, so a repeat is reported even when a member also has the
    // wrong type.
    if (watch.duplicate()) return fail(ErrorKind::invalid_data, "duplicate field `" + *watch.duplicate() + "`");

    auto raw = read_status(parsed);
    if (!raw) return fail(std::move(raw.error()));

    Status status;
    status.state = raw->BackendState.value_or("Unknown");
    status.running = status.state == "Running";
    status.installed = true;
    // Added before the peers, which puts this computer's node at the front of the list.
    if (raw->Self)
        if (auto node = node_from(*raw->Self, true, status.running)) status.nodes.push_back(std::move(*node));
    if (raw->Peer && raw->Peer->is_object()) {
        // The parsed object is ordered by key bytes already.
        for (const auto& [key, value] : raw->Peer->items()) {
            // The parsed value holds just one of the repeated members, so read_node alone could
            // not notice the repeat.
            if (watch.bad_peer(key)) continue;
            auto node = read_node(value);
            if (!node) continue;
            if (auto kept = node_from(*node, false, false)) status.nodes.push_back(std::move(*kept));
        }
    }
    return status;
}

}  // namespace tailscale
