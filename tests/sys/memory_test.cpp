/*
 * Checks the rule that says when free memory should be given back, and the giving back itself. The
 * rule is fed made-up resident sizes one look at a time, while the second part fills and frees a
 * real arena in another thread and compares the resident size of the process before and after.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "sys/memory.hpp"

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(ReleaseRule, ReleasesOnceGrownByTheMargin) {
    struct Case {
        const char* name;
        std::vector<std::size_t> resident_mib;  // one look each
        std::vector<bool> release;
    };
    // Growth of 3 MiB is not enough and 4 MiB is. In the last row the mark falls from 20 to 10, so
    // 14 asks for a release although it is below the first look.
    const Case cases[] = {
        {"the first look sets the mark", {100}, {false}},
        {"grown by the margin", {10, 14}, {false, true}},
        {"grown less than the margin", {10, 13, 13}, {false, false, false}},
        {"growth counts from the least seen", {20, 10, 14}, {false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sys::ReleaseRule rule;
        for (std::size_t i = 0; i < c.resident_mib.size(); ++i)
            EXPECT_EQ(rule.look(c.resident_mib[i] * MiB), c.release[i]) << "look " << i;
    }
}

TEST(ReleaseRule, CountsGrowthFromWhatWasResidentAfterARelease) {
    sys::ReleaseRule rule;
    EXPECT_FALSE(rule.look(10 * MiB));
    EXPECT_TRUE(rule.look(30 * MiB));
    rule.released(25 * MiB);
    // The mark is now 25, so 27 is only 2 above it, while 29 is 4 above and releases again. Had
    // the mark stayed at 10, this look would already ask for a release.
    EXPECT_FALSE(rule.look(27 * MiB));
    EXPECT_TRUE(rule.look(29 * MiB));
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
        // The move leaves an empty pointer at the back, which the next line removes. The other
        // blocks are freed when the thread's function returns, before join does.
        kept.push_back(std::move(blocks.back()));
        blocks.pop_back();
    }).join();
    std::size_t before = sys::resident_bytes();
    ASSERT_GT(before, 0u);
    sys::release_free_memory();
    // Half of the 32 MiB must be gone, which leaves room for other changes in the process. Adding
    // on the left avoids an unsigned subtraction that would wrap if the size had grown.
    EXPECT_LT(sys::resident_bytes() + 16 * MiB, before);
}
#endif

}  // namespace
