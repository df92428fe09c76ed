/*
 * Starts programs through posix_spawnp and tracks each one in a move-only owner of its pid and
 * pipe end. spawn prepares descriptors, signals and process group as attributes, launches, and
 * hands the result to a Child. The owner's destructor closes only the descriptor, so a caller has
 * to call wait to reap the process; spawn_detached does that on a thread. A pid of -1 marks a
 * child that was moved from or already reaped.
 */
#include "sys/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace sys {

namespace {

std::string os_message(int err) { return std::strerror(err); }

// The posix_spawn attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false, attr_ok = false;

    SpawnSetup() {
        actions_ok = posix_spawn_file_actions_init(&actions) == 0;
        attr_ok = posix_spawnattr_init(&attr) == 0;
    }
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      own_group_(other.own_group_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        pid_ = std::exchange(other.pid_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        own_group_ = other.own_group_;
    }
    return *this;
}

Child::~Child() {
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

Result<int> Child::wait() {
    if (pid_ < 0) return fail(ErrorKind::other, "no child to wait for");
    int status = 0;
    // A signal handled by this thread can interrupt the wait, so EINTR means trying again.
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return fail(ErrorKind::io, "waitpid: " + os_message(errno));
    }
    // From here the system may reuse the pid; -1 keeps kill_all from signalling a stranger.
    pid_ = -1;
    return status;
}

bool Child::ended() const {
    if (pid_ < 0) return true;
    // Zeroed because WNOHANG also returns 0 when nothing has ended; si_pid then stays 0 and the
    // comparison below gives false.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return true;
    }
    return info.si_pid == pid_;
}

void Child::kill_all() const {
    // With -1, kill would signal every process we may reach, or process 1 once negated for a
    // group; 0 would hit our own group.
    if (pid_ <= 0) return;
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty()) return fail(ErrorKind::other, "no program to start");
    SpawnSetup setup;
    if (!setup.actions_ok || !setup.attr_ok) return fail(ErrorKind::io, "posix_spawn set-up failed");

    int pipe_fds[2] = {-1, -1};
    if (options.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(ErrorKind::io, "pipe: " + os_message(errno));
    auto close_pipe = [&] {
        // Each descriptor is set to -1 as it is closed, so a second call does nothing.
        for (int& fd : pipe_fds)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    };

    auto* fa = &setup.actions;
    // These calls return the error number instead of setting errno. The first failure stays in rc
    // and skips the steps after it.
    int rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        // dup2 clears close-on-exec on the child's copy only.
        rc = options.capture_stdout ? posix_spawn_file_actions_adddup2(fa, pipe_fds[1], 1)
                                    : posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);

    // The desk ignores SIGPIPE; a child must not inherit that, nor our mask.
    sigset_t defaults, empty;
    sigfillset(&defaults);
    // The actions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set to
    // reset.
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
    // Group 0 means a new group whose id is the child's pid, which is what lets kill_all address
    // it as -pid_.
    if (rc == 0 && options.own_group) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, flags);
    if (rc != 0) {
        close_pipe();
        return fail(ErrorKind::io, "posix_spawn set-up: " + os_message(rc));
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The strings stay owned by argv, which outlives the call; exec's interface wants non-const
    // pointers but does not write through them.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawnp(&pid, argv[0].c_str(), fa, &setup.attr, args.data(), environ);
    if (rc != 0) {
        close_pipe();
        return fail(rc == ENOENT ? ErrorKind::not_found : ErrorKind::io,
                    "could not start " + argv[0] + ": " + os_message(rc));
    }
    int out = -1;
    // Our copy of the write end must go, or the reader would never see end of file after the child
    // exits.
    if (options.capture_stdout) {
        ::close(pipe_fds[1]);
        out = pipe_fds[0];
    }
    return Child(pid, out, options.own_group);
}

Status spawn_detached(const std::vector<std::string>& argv) {
    auto child = spawn(argv);
    if (!child) return fail(child.error());
    // The thread owns the child, so the caller's copy can go out of scope at once; the exit status
    // is dropped.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
}

}  // namespace sys
