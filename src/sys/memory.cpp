#include "sys/memory.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace sys {

std::size_t resident_bytes() {
    // The second field of statm: resident pages.
    int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long size = 0, resident = 0;
    if (std::sscanf(text, "%lu %lu", &size, &resident) != 2) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::chrono::nanoseconds cpu_time() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return {};
    auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

bool ReleaseRule::look(std::size_t resident, std::chrono::nanoseconds cpu, std::chrono::steady_clock::time_point now) {
    if (!mark_ || resident < *mark_) mark_ = resident;
    auto last = std::exchange(last_, Seen{cpu, now});
    if (!last || resident < *mark_ + margin) return false;
    auto interval = std::chrono::duration<double>(now - last->at).count();
    auto used = std::chrono::duration<double>(cpu - last->cpu).count();
    return interval > 0 && used < quiet_share * interval;
}

}  // namespace sys
