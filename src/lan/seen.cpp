/*
 * Keeps the found PCs by full service name behind a mutex, and hands out a sorted copy. The
 * browsing thread puts and removes records while other threads may ask for the list.
 */
#include "lan/seen.hpp"

#include <algorithm>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace lan {
namespace {

std::string lower(const std::string& text) {
    std::string out;
    // The root locale makes the order independent of the user's language; Turkish, for one, lowers
    // "I" differently.
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace

void Seen::put(const std::string& full_name, Found found) {
    std::lock_guard lock(mutex_);
    by_name_.insert_or_assign(full_name, std::move(found));
}

void Seen::remove(const std::string& full_name) {
    std::lock_guard lock(mutex_);
    by_name_.erase(full_name);
}

std::vector<Found> Seen::list() const {
    std::vector<Found> records;
    {
        // Held for the copying alone, so that sorting does not hold up put or remove.
        std::lock_guard lock(mutex_);
        records.reserve(by_name_.size());
        for (const auto& [name, found] : by_name_) records.push_back(found);
    }
    std::vector<std::pair<std::string, Found>> keyed;
    keyed.reserve(records.size());
    for (auto& r : records) keyed.emplace_back(lower(r.name), std::move(r));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Found> out;
    for (auto& [key, found] : keyed) {
        // Compares with the last record kept; of neighbours with equal names, the first by full
        // name stays.
        if (!out.empty() && out.back().hid == found.hid) continue;
        out.push_back(std::move(found));
    }
    return out;
}

}  // namespace lan
