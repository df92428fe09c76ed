// Local-network announcements with any addresses, port and TXT record: an
// accepted one is well formed, and the sightings of one service joined and
// then removed one by one list what the rest of them announce, then nothing.
//
// Input: one byte giving the number of addresses (low two bits) and which are
// IPv4 (the next three), two bytes of port, the addresses' bytes, then the TXT
// record as on the wire: each string its length byte and bytes, split into key
// and value at its first "=".

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "lan/browse.hpp"
#include "lan/seen.hpp"
#include "model/origin.hpp"
#include "sys/text.hpp"
#include "url/url.hpp"

namespace {

using fuzz::check;

// A cursor over the fuzzer's bytes. The views it hands out point into that data and own nothing.
struct Input {
    std::string_view rest;

    // When fewer than n bytes remain it returns false and leaves both rest and out as they were.
    bool take(std::size_t n, std::string_view& out) {
        if (rest.size() < n) return false;
        out = rest.substr(0, n);
        rest.remove_prefix(n);
        return true;
    }
};

// Splits the wire form into items in their order, repeats included. The bytes 3, "v=1" give the
// key "v" with the value "1".
std::vector<lan::TxtItem> txt_items(std::string_view wire) {
    std::vector<lan::TxtItem> items;
    while (!wire.empty()) {
        // The length byte may promise more than there is, so it is cut to what follows: 200 with
        // five bytes left gives 5. The cast keeps bytes above 127 from turning negative.
        const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(wire[0]), wire.size() - 1);
        const std::string_view text = wire.substr(1, length);
        // At least the length byte goes each time, so the loop ends even on a run of zero lengths.
        wire.remove_prefix(1 + length);
        const std::size_t equals = text.find('=');
        // A string without "=" has no value at all, which is kept apart from "key=" with its empty
        // value.
        if (equals == std::string_view::npos)
            items.push_back({std::string(text), std::nullopt});
        else
            items.push_back({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
    }
    return items;
}

// A missing key and a blank value both come back as an empty string, so the checks below treat
// them alike.
std::string trimmed(const lan::Txt& txt, const std::string& key) {
    auto it = txt.find(key);
    return it == txt.end() ? std::string() : std::string(sys::trim(it->second));
}

// Holds an accepted record against the inputs it came from: the fields must be the trimmed TXT
// values, and the origin must fit the addresses and port.
void check_found(const lan::Found& record, const std::vector<lan::Address>& addresses, std::uint16_t port,
                 const lan::Txt& txt) {
    check(trimmed(txt, "v") == "1" && port != 0 && !addresses.empty(), "accepted without v 1, a port and an address");
    check(record.hid == trimmed(txt, "hid") && !record.hid.empty() && record.hid.size() <= 128, "hid kept: " + record.hid);
    check(record.pin == trimmed(txt, "pin") && model::valid_pin(record.pin), "pin kept: " + record.pin);
    // The size is in bytes: 64 characters of at most four UTF-8 bytes each make 256.
    check(!record.name.empty() && record.name.size() <= 64 * 4 && sys::valid_utf8(record.name), "name kept");
    for (std::size_t pos = 0; pos < record.name.size();)
        check(!sys::is_control(sys::next_char(record.name, pos)), "control character in the name");

    auto origin = url::parse(record.origin);
    check(origin && origin->scheme == "https" && origin->host && origin->path == "/" && !origin->query,
          "origin does not read: " + record.origin);
    const bool v4 = std::any_of(addresses.begin(), addresses.end(), [](const lan::Address& a) { return a.is_v4(); });
    // A bracketed host is IPv6. One IPv4 address anywhere in the list must make the origin an IPv4
    // one, so the two conditions have to differ.
    check(origin->host->starts_with('[') != v4, "origin holds the wrong kind of address: " + record.origin);
    // Compared on the text of the origin, so the port must be written out even when it is 443, the
    // https default.
    check(record.origin.ends_with(":" + std::to_string(port)), "origin without its port: " + record.origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    std::string_view head, port_bytes;
    if (!in.take(1, head) || !in.take(2, port_bytes)) return 0;
    // For example 10 (binary 01010) asks for two addresses: bit 2 is clear, so the first is IPv6,
    // and bit 3 is set, so the second is IPv4.
    const auto shape = static_cast<unsigned char>(head[0]);
    // The high byte comes first: 0x1F, 0x90 is port 8080.
    const auto port = static_cast<std::uint16_t>(static_cast<unsigned char>(port_bytes[0]) << 8 |
                                                 static_cast<unsigned char>(port_bytes[1]));
    std::vector<lan::Address> addresses;
    for (unsigned i = 0; i < (shape & 3u); ++i) {
        const bool v4 = (shape >> (2 + i)) & 1u;
        std::string_view bytes;
        if (!in.take(v4 ? 4 : 16, bytes)) return 0;
        if (v4) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy(bytes.begin(), bytes.end(), b.begin());
            addresses.emplace_back(boost::asio::ip::address_v4(b));
        } else {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy(bytes.begin(), bytes.end(), b.begin());
            addresses.emplace_back(boost::asio::ip::address_v6(b));
        }
    }
    // Everything after the addresses is the TXT record. The tracker is later given these raw
    // items, while lan::found gets the map made from them, and both ways must agree.
    const auto items = txt_items(in.rest);
    const lan::Txt txt = lan::txt_map(items);
    for (const auto& [key, value] : txt) check(sys::valid_utf8(value), "a TXT value that is not UTF-8 kept");

    auto record = lan::found(addresses, port, txt);
    if (record) check_found(*record, addresses, port, txt);

    // Each address is one sighting of the same service.
    lan::Tracker tracker;
    lan::Seen seen;
    // The index makes each sighting distinct, so an address that occurs twice still has to be
    // removed twice.
    for (std::size_t i = 0; i < addresses.size(); ++i)
        tracker.apply(lan::Resolved{"pc._tarvel._tcp.local.", {static_cast<int>(i), 0}, addresses[i], port, items}, seen);
    auto listed = seen.list();
    check(listed.size() == (record ? 1u : 0u) && (!record || listed.front() == *record), "joined sightings list otherwise");
    // Sightings go in the order they came, so after step i the addresses from i + 1 on remain.
    // With three addresses, the first removal leaves the second and third.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        tracker.apply(lan::Removed{"pc._tarvel._tcp.local.", {static_cast<int>(i), 0}}, seen);
        const std::vector<lan::Address> left(addresses.begin() + static_cast<std::ptrdiff_t>(i) + 1, addresses.end());
        // What is expected is worked out afresh from the remaining addresses, so the origin has to
        // change when, say, the last IPv4 address goes. With none left, nothing may be listed.
        auto expected = left.empty() ? std::nullopt : lan::found(left, port, txt);
        listed = seen.list();
        check(listed.size() == (expected ? 1u : 0u) && (!expected || listed.front() == *expected),
              "the sightings left list otherwise");
    }
    return 0;
}
