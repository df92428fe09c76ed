#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sys/memory.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(ReleaseRule, ReleasesOnlyOnceGrownAndQuietForAWholeInterval) {
    struct Look {
        std::size_t resident_mib;
        int cpu_ms;  // the process's total so far
        int at_ms;
        bool release;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    const Case cases[] = {
        {"the first look has no interval to judge", {{100, 0, 0, false}}},
        {"grown and quiet", {{10, 0, 0, false}, {20, 10, 500, true}}},
        {"busy while grown, then quiet", {{10, 0, 0, false}, {20, 400, 500, false}, {20, 410, 1000, true}}},
        {"quiet but grown less than the margin", {{10, 0, 0, false}, {13, 1, 500, false}, {13, 2, 1000, false}}},
        {"growth counts from the lowest seen",
         {{20, 0, 0, false}, {10, 1, 500, false}, {15, 2, 1000, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys::ReleaseRule rule;
        std::chrono::steady_clock::time_point start;
        for (const auto& look : c.looks)
            EXPECT_EQ(rule.look(look.resident_mib * MiB, std::chrono::milliseconds(look.cpu_ms),
                                start + std::chrono::milliseconds(look.at_ms)),
                      look.release)
                << "at " << look.at_ms << " ms";
    }
}

TEST(ReleaseRule, CountsGrowthFromWhatWasResidentAfterARelease) {
    sys::ReleaseRule rule;
    std::chrono::steady_clock::time_point t;
    EXPECT_FALSE(rule.look(10 * MiB, 0ms, t));
    EXPECT_TRUE(rule.look(30 * MiB, 1ms, t + 500ms));
    rule.released(25 * MiB);
    EXPECT_FALSE(rule.look(27 * MiB, 2ms, t + 1000ms));
    EXPECT_TRUE(rule.look(29 * MiB, 3ms, t + 1500ms));
}

#ifdef __GLIBC__
TEST(ReleaseFreeMemory, GivesBackWhatAnotherThreadsArenaHoldsFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its free memory its own way";
#endif
    // Small blocks come from the thread's arena, not from mappings of their
    // own; the last one stays, so the arena cannot shrink from its end.
    std::vector<std::unique_ptr<char[]>> kept;
    std::thread([&] {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (std::size_t i = 0; i < 32 * MiB / 1024; ++i) {
            blocks.push_back(std::make_unique<char[]>(1024));
            blocks.back()[0] = 1;
        }
        kept.push_back(std::move(blocks.back()));
        blocks.pop_back();
    }).join();
    std::size_t before = sys::resident_bytes();
    ASSERT_GT(before, 0u);
    sys::release_free_memory();
    EXPECT_LT(sys::resident_bytes() + 16 * MiB, before);
}
#endif

}  // namespace
