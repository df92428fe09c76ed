#pragma once
// Starting other programs without a shell: the program is looked up on PATH,
// the arguments reach it as they are, and it inherits none of our descriptors.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace sys {

struct SpawnOptions {
    // The child leads a new process group, so the whole group can be killed.
    bool own_group = false;
    // Standard output goes to a pipe the caller reads; otherwise to /dev/null.
    bool capture_stdout = false;
};

// A started child. The caller reaps it (`wait`); the pipe end closes with it.
class Child {
public:
    Child(pid_t pid, int stdout_fd, bool own_group = false)
        : pid_(pid), stdout_fd_(stdout_fd), own_group_(own_group) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    // Read end of the captured standard output (close-on-exec), or -1.
    int stdout_fd() const { return stdout_fd_; }
    // Hands the pipe end over; the caller closes it from then on.
    int release_stdout() { return std::exchange(stdout_fd_, -1); }
    // Blocks until the child ends; gives its wait status.
    Result<int> wait();
    // True once the child has ended. It stays unreaped, so its pid and process
    // group cannot be taken by another process before `wait`.
    bool ended() const;
    // SIGKILL to the child's whole process group (own_group), else to the child.
    // Only before `wait`, while the id is still ours.
    void kill_all() const;

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    bool own_group_ = false;
};

// argv[0] is the program. Standard input and error are on /dev/null, and
// signals the desk ignores are back to their defaults in the child.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Starts the program and returns at once; a detached thread reaps it, so no
// zombie is left behind.
Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace sys
