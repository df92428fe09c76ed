#pragma once
// The file system as the desk uses it. Every descriptor is opened close-on-exec,
// and errors name the path and the system's reason.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace sys {

// The whole file. A path where nothing exists gives ErrorKind::not_found;
// anything but a regular file (a FIFO, a device, a directory) is refused
// without waiting on it.
Result<std::string> read_file(const std::filesystem::path& path);

// A file opened for writing; closed (unsynced) when dropped without close().
class File {
public:
    // Creates the file or truncates it. Only a regular file is written: a
    // symbolic link, FIFO or device at the path is refused.
    static Result<File> create(const std::filesystem::path& path);
    // Creates the file; nothing when something already has the name.
    static Result<std::optional<File>> create_new(const std::filesystem::path& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    Status write_all(std::string_view bytes);
    Status sync_data();
    Status close();

private:
    File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// Create or truncate, write, sync the data, close.
Status write_file(const std::filesystem::path& path, std::string_view bytes);
// Replaces whatever file is at `to`.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The directory and every missing parent; an existing directory is success.
Status create_dirs(const std::filesystem::path& path);
// Whether anything is there, following symbolic links.
bool exists(const std::filesystem::path& path);
bool is_directory(const std::filesystem::path& path);

// Marks a descriptor opened elsewhere close-on-exec, keeping its other flags,
// so that children the desk starts (the browser) do not inherit it.
void close_on_exec(int fd);

// An exclusive advisory lock (flock) on a regular file, created when missing.
class FileLock {
public:
    // Waits up to `patience` while another holder keeps the lock, then gives
    // ErrorKind::timed_out.
    static Result<FileLock> acquire(const std::filesystem::path& path, std::chrono::milliseconds patience);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace sys
