// The desk-url file a second launch reads to find the running desk.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "running.hpp"
#include "sys/fs.hpp"

namespace {

TEST(DeskUrl, IsReplacedWholeNotRewrittenInPlace) {
    fakes::TempDir dir;
    auto cfg = dir.path() / "cfg";
    ASSERT_TRUE(state::write_desk_url(cfg, "http://127.0.0.1:1111").has_value());
    EXPECT_EQ(sys::read_file(cfg / "desk-url").value(), "http://127.0.0.1:1111\n");

    // A reader holding the old file keeps the old text whole: the new text
    // arrives by rename, never by truncating the file a reader has open.
    ASSERT_EQ(::link((cfg / "desk-url").c_str(), (dir.path() / "held").c_str()), 0);
    ASSERT_TRUE(state::write_desk_url(cfg, "http://127.0.0.1:22222").has_value());
    EXPECT_EQ(sys::read_file(cfg / "desk-url").value(), "http://127.0.0.1:22222\n");
    EXPECT_EQ(sys::read_file(dir.path() / "held").value(), "http://127.0.0.1:1111\n");
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(cfg)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST(DeskUrl, ADirectoryInTheWayFailsQuietlyAndLeavesNoTemporaryFile) {
    fakes::TempDir dir;
    std::filesystem::create_directories(dir.path() / "desk-url");
    EXPECT_FALSE(state::write_desk_url(dir.path(), "http://127.0.0.1:1111").has_value());
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += 1, (void)e;
    EXPECT_EQ(entries, 1);
}

}  // namespace
