#pragma once
// One run of the built tarvel-desk, with its directories in a temporary
// folder and its standard error on a pipe.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct DeskRun {
    std::vector<std::string> args{};         // after the program name
    std::filesystem::path data_home{};       // empty: root/data
    std::optional<std::string> display{};    // set: DISPLAY alone, or no display at all when empty
    std::filesystem::path program{};         // empty: the built one
};

class DeskProcess {
public:
    DeskProcess(const std::filesystem::path& root, DeskRun run);
    ~DeskProcess();
    DeskProcess(const DeskProcess&) = delete;
    DeskProcess& operator=(const DeskProcess&) = delete;

    // The next line on standard error without its line feed; nothing once
    // the stream has ended.
    std::optional<std::string> line();
    // Waits for the exit; the status, or 128 plus the signal. What the
    // program still writes meanwhile is kept for line().
    int wait();
    // Whether the process has not ended yet.
    bool running();
    // Ctrl-C, once the desk is listening for it.
    void interrupt();
    pid_t pid() const { return pid_; }

private:
    int reap(int options);

    pid_t pid_ = -1;
    int err_ = -1;
    int status_ = -1;
    bool open_ = true;  // standard error has not ended
    std::string buffered_;
};

// The desk origin from its "tarvel-desk: http://127.0.0.1:{port}" line; empty
// (with a test failure) for any other line.
std::string origin_from(const std::optional<std::string>& line);

}  // namespace support
