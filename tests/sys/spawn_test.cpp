/*
 * Spawns a shell with captured output in a group of its own: the shell prints its process group
 * from /proc, which must equal the pid the parent sees, as only a group's leader has both alike.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sys/spawn.hpp"

namespace {

TEST(Spawn, CapturesOutputInItsOwnGroup) {
    auto child = sys::spawn({"sh", "-c", "read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo \"$pgrp\""},
                            {.own_group = true, .capture_stdout = true});
    ASSERT_TRUE(child) << child.error().message;
    std::string out;
    char buf[256];
    // Reads to the end of the output before waiting, so the child cannot be stuck on a full pipe.
    for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, n);
    const pid_t pid = child->pid();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(out, std::to_string(pid) + "\n");
}

}  // namespace
