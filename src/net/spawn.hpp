#pragma once
// The completion of a task nobody waits for.

#include <exception>

namespace net {

// Given to co_spawn in place of `detached`: an exception that escapes the
// task is reported as one line on standard error, "tarvel-desk: task failed:
// {what}", rather than dropped. A task cancelled at shutdown reports nothing.
struct ReportFailure {
    void operator()(std::exception_ptr failed) const;
};

inline constexpr ReportFailure report_failure{};

}  // namespace net
