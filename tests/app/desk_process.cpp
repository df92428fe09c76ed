#include "desk_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace support {

namespace fs = std::filesystem;

DeskProcess::DeskProcess(const fs::path& root, DeskRun run) {
    // The discovery pass at start must find no tailnet and no public origins to
    // probe, so PATH holds only the test's own folder and no origin list comes along.
    auto replaced = [&](std::string_view v) {
        for (std::string_view name : {"XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "HOME=", "PATH=",
                                       "TARVEL_PUBLIC_ORIGINS=", "KELSMERE_PUBLIC_ORIGINS="})
            if (v.starts_with(name)) return true;
        return run.display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="));
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!replaced(*e)) env.emplace_back(*e);
    fs::create_directories(root / "bin");
    env.push_back("PATH=" + (root / "bin").string());
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_DATA_HOME=" + (run.data_home.empty() ? root / "data" : run.data_home).string());
    env.push_back("HOME=" + (root / "home").string());
    if (run.display && !run.display->empty()) env.push_back("DISPLAY=" + *run.display);

    run.args.insert(run.args.begin(), run.program.empty() ? TARVEL_DESK_PROGRAM : run.program.string());
    std::vector<char*> argv, envp;
    for (auto& a : run.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    err_ = fds[0];
}

DeskProcess::~DeskProcess() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    ::close(err_);
}

std::optional<std::string> DeskProcess::line() {
    for (;;) {
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string l = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return l;
        }
        if (!open_) return std::nullopt;
        char buf[512];
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open_ = false;
            return std::nullopt;
        }
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

int DeskProcess::reap(int options) {
    if (pid_ <= 0) return status_;
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid_, &status, options);
    while (got < 0 && errno == EINTR);
    if (got != pid_) return -1;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

int DeskProcess::wait() {
    // Keeps reading standard error meanwhile: a program with much to say
    // (a sanitizer report) would otherwise block on a full pipe and never end.
    while (running()) {
        pollfd p{err_, POLLIN, 0};
        if (open_ && ::poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = ::read(err_, buf, sizeof buf);
            if (n > 0) buffered_.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) open_ = false;
        } else if (!open_) {
            ::usleep(50'000);
        }
    }
    return status_;
}

bool DeskProcess::running() {
    if (pid_ > 0) reap(WNOHANG);
    return pid_ > 0;
}

namespace {

// Whether the process has a handler of its own for the signal (Linux's
// /proc/{pid}/status, line "SigCgt:").
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

}  // namespace

void DeskProcess::interrupt() {
    // The desk listens for Ctrl-C only once it has printed its address; sent
    // earlier, the signal would end it the default way.
    while (running() && !catches(pid_, SIGINT)) ::usleep(10'000);
    if (pid_ > 0) ::kill(pid_, SIGINT);
}

std::string origin_from(const std::optional<std::string>& line) {
    const std::string prefix = "tarvel-desk: http://127.0.0.1:";
    EXPECT_TRUE(line && line->starts_with(prefix)) << line.value_or("(no line)");
    return line && line->starts_with(prefix) ? line->substr(std::string("tarvel-desk: ").size()) : "";
}

}  // namespace support
