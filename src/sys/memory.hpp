#pragma once
// Giving the allocator's free memory back to the system once a burst is over.
// Each thread that allocates gets an arena of its own, and an arena keeps the
// pages of what was freed inside it: after a burst of connections the lanes'
// arenas would otherwise hold megabytes the desk no longer uses.

#include <chrono>
#include <cstddef>
#include <optional>

namespace sys {

// What the process has resident now, in bytes; 0 when it cannot be read.
std::size_t resident_bytes();
// The CPU time the process has used so far, every thread's, user and system.
std::chrono::nanoseconds cpu_time();
// Hands the pages that every arena holds free back to the system.
void release_free_memory();

// When to release: once the process has grown by `margin` since the last
// release (or the first look), and has then been quiet for a whole interval
// between two looks, so memory is given back after a burst, never during one.
class ReleaseRule {
public:
    static constexpr std::size_t margin = std::size_t{4} << 20;
    // Quiet: less CPU time than this share of the interval.
    static constexpr double quiet_share = 0.05;

    // One look at the process; true when its free memory should be released now.
    bool look(std::size_t resident, std::chrono::nanoseconds cpu, std::chrono::steady_clock::time_point now);
    // What is resident after the release; growth is counted from there.
    void released(std::size_t resident) { mark_ = resident; }

private:
    struct Seen {
        std::chrono::nanoseconds cpu;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Seen> last_;
    std::optional<std::size_t> mark_;
};

}  // namespace sys
