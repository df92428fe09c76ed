/*
 * Checks the sys file helpers against a real temporary directory: reading, writing, making
 * directories, renaming, existence and locking. Each test gets a fresh fixture and sets its scene
 * mostly with std::ofstream and std::filesystem, so a helper is not judged by files it prepared
 * itself. Open descriptors are found through /proc/self/fd, and a forked child plays the other
 * process in the lock test, so the tests need Linux.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "sys/fs.hpp"
#include "fakes/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
protected:
    fakes::TempDir tmp{"tarvel-fs"};
    // Must stay below tmp: members are built in the order they are declared, and this one reads
    // the path of the other.
    fs::path dir = tmp.path();

    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // next line can already read the bytes.
    void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

// The descriptor this process has open on `path`, found through /proc.
int open_fd_for(const fs::path& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // With an error code, an entry that cannot be read as a link gives an empty path instead
        // of an exception, and the search goes on.
        std::error_code ec;
        // The kernel reports the resolved absolute path, so `path` must be absolute and free of
        // symbolic links to match.
        if (fs::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

TEST_F(FsTest, ReadFileGivesBytesOrAKindedError) {
    // The length is given because a plain literal would end at the zero byte and leave only "a";
    // all four bytes must come back.
    put(dir / "f", std::string("a\0b\xff", 4));
    EXPECT_EQ(sys::read_file(dir / "f").value(), std::string("a\0b\xff", 4));

    auto missing = sys::read_file(dir / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_NE(missing.error().message.find((dir / "none").string()), std::string::npos);

    // A directory is there but is no file to read: that is not "missing".
    auto directory = sys::read_file(dir);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind, ErrorKind::io);
    EXPECT_EQ(directory.error().message, "could not read " + dir.string() + ": it is a directory, not a regular file");
}

TEST_F(FsTest, WriteFileTruncatesAndCreateFailsOnADirectory) {
    // The first content is longer than the second, so a write that did not truncate would leave
    // its tail behind "new".
    put(dir / "f", "a much longer earlier content");
    ASSERT_TRUE(sys::write_file(dir / "f", "new"));
    EXPECT_EQ(sys::read_file(dir / "f").value(), "new");

    fs::create_directory(dir / "d");
    auto st = sys::write_file(dir / "d", "x");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("could not create"), std::string::npos);
}

TEST_F(FsTest, DescriptorsAreCloseOnExec) {
    auto file = sys::File::create(dir / "f");
    ASSERT_TRUE(file);
    // The path is the only handle the test has on the descriptor, so it must be looked up while
    // the file is still open.
    int fd = open_fd_for(dir / "f");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(file->close());
    // Nothing is open on the path any more, so the close released the very descriptor checked
    // above.
    EXPECT_EQ(open_fd_for(dir / "f"), -1);

    auto lock = sys::FileLock::acquire(dir / "lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(lock);
    fd = open_fd_for(dir / "lock");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(FsTest, CreateDirsMakesParentsAndReportsAFileInTheWay) {
    ASSERT_TRUE(sys::create_dirs(dir / "a" / "b" / "c"));
    EXPECT_TRUE(sys::is_directory(dir / "a" / "b" / "c"));
    EXPECT_TRUE(sys::create_dirs(dir / "a" / "b"));  // already there

    put(dir / "file", "x");
    // A regular file cannot have children, so making a directory below it must fail.
    EXPECT_FALSE(sys::create_dirs(dir / "file" / "sub"));
    // An existing path counts as success only when it is a directory, as `a/b` was above.
    EXPECT_FALSE(sys::create_dirs(dir / "file"));
}

TEST_F(FsTest, RenameReplacesTheTarget) {
    put(dir / "from", "new");
    put(dir / "to", "old");
    ASSERT_TRUE(sys::rename_file(dir / "from", dir / "to"));
    EXPECT_EQ(sys::read_file(dir / "to").value(), "new");
    EXPECT_FALSE(sys::exists(dir / "from"));

    // A directory that has entries cannot be replaced by a file. The earlier rename took `from`
    // away, so it is written again to make the target the only reason to fail.
    fs::create_directories(dir / "busy" / "inside");
    put(dir / "from", "x");
    EXPECT_FALSE(sys::rename_file(dir / "from", dir / "busy"));
}

TEST_F(FsTest, ExistenceFollowsSymbolicLinks) {
    put(dir / "f", "x");
    fs::create_directory(dir / "d");
    fs::create_symlink(dir / "d", dir / "link-to-dir");
    // The target is never created: the link itself is there, but following it leads nowhere, so it
    // counts as not existing.
    fs::create_symlink(dir / "gone", dir / "dangling");

    EXPECT_TRUE(sys::exists(dir / "f"));
    EXPECT_FALSE(sys::is_directory(dir / "f"));
    EXPECT_TRUE(sys::is_directory(dir / "link-to-dir"));
    EXPECT_FALSE(sys::exists(dir / "dangling"));
    EXPECT_FALSE(sys::exists(dir / "none"));
}

TEST_F(FsTest, LockExcludesOtherProcessesUntilDropped) {
    const auto path = dir / "lock";
    // Whether a separate process could take the lock right now.
    auto other_can_lock = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The child opens the file anew because flock belongs to the open file description: an
            // inherited descriptor would share the parent's lock and prove nothing. It leaves
            // through _exit so that it does not run the exit handlers it copied from the test
            // program.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal counts as not having got the lock.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    {
        auto lock = sys::FileLock::acquire(path, std::chrono::milliseconds(0));
        ASSERT_TRUE(lock);
        EXPECT_FALSE(other_can_lock());
        // A second taker gives up once its patience runs out.
        auto second = sys::FileLock::acquire(path, std::chrono::milliseconds(30));
        // This taker sits in the same process as the holder, so two lock objects exclude each
        // other even there.
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, ErrorKind::timed_out);
        EXPECT_EQ(second.error().message, "could not lock " + path.string() + ": another process holds it");
    }
    // The block has ended and `lock` with it. The child opens with O_CREAT, so it makes no
    // difference whether the lock file still exists.
    EXPECT_TRUE(other_can_lock());

    fs::create_directory(dir / "dir-lock");
    auto blocked = sys::FileLock::acquire(dir / "dir-lock", std::chrono::milliseconds(0));
    EXPECT_FALSE(blocked);
}

}  // namespace
