#pragma once
// Giving the allocator's free memory back to the system once a burst is over.
// Each thread that allocates gets an arena of its own, and an arena keeps the
// pages of what was freed inside it: after a burst of connections the lanes'
// arenas would otherwise hold megabytes the desk no longer uses.

#include <cstddef>
#include <mutex>
#include <optional>

namespace sys {

// What the process has resident now, in bytes; 0 when it cannot be read.
std::size_t resident_bytes();
// Hands the pages that every arena holds free back to the system.
void release_free_memory();

// When to release, asked once a burst of work has ended: when the process
// has grown by `margin` since the last release (or since the least it was
// seen at), so a desk that only grew a little is not trimmed every time.
class ReleaseRule {
public:
    static constexpr std::size_t margin = std::size_t{4} << 20;

    // One look at the process; true when its free memory should be released now.
    bool look(std::size_t resident);
    // What is resident after the release; growth is counted from there.
    void released(std::size_t resident) { mark_ = resident; }

private:
    std::optional<std::size_t> mark_;
};

// The rule and the release, for any thread that sees a burst end. Growth
// counts from what was resident when it was made.
class BurstRelease {
public:
    BurstRelease() { rule_.look(resident_bytes()); }
    void burst_ended();

private:
    std::mutex mutex_;
    ReleaseRule rule_;
};

}  // namespace sys
