/*
 * Wraps the POSIX file calls so that failures come back as an Error naming the action, the path
 * and the reason. Opening for reading or writing goes through helpers that retry on EINTR and then
 * check that the descriptor is a regular file. File and FileLock each own one descriptor, with -1
 * meaning none, and close it when destroyed. write_file() chains the File steps and stops at the
 * first failure.
 */
#include "sys/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace sys {

namespace {

Error os_error(int err, std::string_view what, const std::filesystem::path& path) {
    // ENOTDIR also means not found: when /a is a plain file, nothing can exist at /a/b.
    const ErrorKind kind = (err == ENOENT || err == ENOTDIR) ? ErrorKind::not_found : ErrorKind::io;
    std::string message = "could not ";
    message += what;
    message += ' ';
    message += path.string();
    message += ": ";
    message += std::error_code(err, std::generic_category()).message();
    return Error(kind, std::move(message));
}

// `mode` matters only with O_CREAT. Setting O_CLOEXEC in the open itself leaves no moment in which
// a child started by another thread could inherit the descriptor.
int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Resets the caller's variable to -1, so a second call does nothing instead of closing a number
// that may have been reused.
void close_quietly(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "something else";
}

Error not_regular(std::string_view what, const std::filesystem::path& path, mode_t mode) {
    std::string message = "could not ";
    message += what;
    message += ' ';
    message += path.string();
    message += ": it is ";
    message += kind_of(mode);
    message += ", not a regular file";
    return Error(ErrorKind::io, std::move(message));
}

// Gives the descriptor back only when it is a regular file; closes it otherwise.
Result<int> regular_only(int fd, std::string_view what, const std::filesystem::path& path) {
    struct stat st;
    // Checks the open descriptor rather than the path, so the file examined is the one used even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        close_quietly(fd);
        return fail(os_error(err, what, path));
    }
    if (!S_ISREG(st.st_mode)) {
        close_quietly(fd);
        return fail(not_regular(what, path, st.st_mode));
    }
    return fd;
}

// Opens a file to write without following a symbolic link or waiting for a
// FIFO's reader; an open refused for those reasons says what is in the way.
Result<int> open_regular_for_writing(const std::filesystem::path& path, int flags, std::string_view what) {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK makes a write-only open of
    // a FIFO without a reader fail with ENXIO. Whatever opens all the same is still checked by
    // regular_only().
    const int fd = open_retrying(path, flags | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        const int err = errno;
        struct stat st;
        // lstat looks at the link itself, where stat would describe its target. If the path now
        // holds a regular file or nothing, the plain system error is reported.
        if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return fail(not_regular(what, path, st.st_mode));
        return fail(os_error(err, what, path));
    }
    return regular_only(fd, what, path);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    // Non-blocking, so that opening a FIFO with no writer comes back at once.
    auto opened = [&]() -> Result<int> {
        const int fd = open_retrying(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0) return fail(os_error(errno, "open", path));
        return regular_only(fd, "read", path);
    }();
    if (!opened) return fail(std::move(opened.error()));
    int fd = *opened;
    std::string bytes;
    char buffer[16384];
    for (;;) {
        // Reads until 0 marks the end, without relying on a size taken beforehand: 40000 bytes
        // typically arrive as 16384, 16384 and 7232.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close_quietly(fd);
            return fail(os_error(err, "read", path));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close_quietly(fd);
    return bytes;
}

Result<File> File::create(const std::filesystem::path& path) {
    auto fd = open_regular_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC, "create");
    if (!fd) return fail(std::move(fd.error()));
    return File(*fd, path);
}

Result<std::optional<File>> File::create_new(const std::filesystem::path& path) {
    // O_EXCL also refuses a symbolic link, dangling or not.
    const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        // A taken name is an expected outcome, so it is a success holding an empty optional; other
        // failures are errors.
        if (errno == EEXIST) return std::optional<File>();
        return fail(os_error(errno, "create", path));
    }
    return std::optional<File>(File(fd, path));
}

// The source is left with -1, so its destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close_quietly(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() { close_quietly(fd_); }

Status File::write_all(std::string_view bytes) {
    // A write may take only part of the bytes: if 4 of 10 are accepted, the next round offers the
    // remaining 6.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno, "write", path_));
        }
        // Without this, a write that keeps accepting nothing would loop forever.
        if (n == 0) return fail(ErrorKind::write_zero, "could not write " + path_.string() + ": no progress");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status File::sync_data() {
    if (::fdatasync(fd_) != 0) return fail(os_error(errno, "sync", path_));
    return {};
}

// Gives up fd_ before closing, so the destructor does not close it again and a second call
// succeeds without doing anything.
Status File::close() {
    // No retry on EINTR: the descriptor is gone either way on Linux.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(os_error(errno, "close", path_));
    return {};
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
    auto file = File::create(path);
    if (!file) return fail(file.error());
    // On an early return the File's destructor closes the descriptor; the file itself stays
    // behind, possibly incomplete.
    if (auto st = file->write_all(bytes); !st) return st;
    if (auto st = file->sync_data(); !st) return st;
    return file->close();
}

Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        Error e = os_error(errno, "rename", from);
        // os_error() names only the source path, so the target is added here.
        e.message += " (to " + to.string() + ")";
        return fail(std::move(e));
    }
    return {};
}

Status create_dirs(const std::filesystem::path& path) {
    // A bare file name has an empty parent path, which means there is nothing to create.
    if (path.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail(os_error(ec.value(), "create the directory", path));
    return {};
}

bool exists(const std::filesystem::path& path) {
    struct stat st;
    // Any stat failure counts as absent, including a dangling link or a directory that may not be
    // searched.
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void close_on_exec(int fd) {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds patience) {
    auto opened = open_regular_for_writing(path, O_RDWR | O_CREAT, "open the lock");
    if (!opened) return fail(std::move(opened.error()));
    int fd = *opened;
    // Polled rather than waited for, so that the wait has an end.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The lock is tried before the deadline is looked at, so a patience of zero still gets one
    // attempt. With 25 ms the tries fall at about 0, 10, 20 and 30 ms, and the last one gives up.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) {
            close_quietly(fd);
            return fail(os_error(err, "lock", path));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close_quietly(fd);
            return fail(ErrorKind::timed_out, "could not lock " + path.string() + ": another process holds it");
        }
        ::usleep(10'000);
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Drops the lock held so far before taking over the other one.
        close_quietly(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the descriptor releases the lock.
FileLock::~FileLock() { close_quietly(fd_); }

}  // namespace sys
