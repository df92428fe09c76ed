#pragma once
// Running `tailscale status --json` under a time limit.

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "result.hpp"
#include "tailscale/status.hpp"

namespace tailscale {

inline constexpr std::chrono::milliseconds command_limit{2000};

// Runs `argv` (found through PATH) in a process group of its own and collects
// its standard output until it ends. Past `limit` the whole group is killed
// and reaped, and the error's kind is timed_out; a program that is not there
// gives not_found. Whatever the child leaves running in its group when it
// ends is killed too.
boost::asio::awaitable<Result<std::string>> capture_output(std::vector<std::string> argv,
                                                           std::chrono::steady_clock::duration limit);

// The status for the outcome of a run: "missing", "timeout", "error",
// "no-json", or the parsed output.
Status status_from_run(const Result<std::string>& run);

// Runs the command and reads its output; never fails.
boost::asio::awaitable<Status> load_status();

}  // namespace tailscale
