/*
 * Reads the process's resident size, decides from its growth whether free memory is worth
 * returning, and takes a new baseline after each release; without glibc, releasing does nothing.
 */
#include "sys/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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

void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

bool ReleaseRule::look(std::size_t resident) {
    // Lowers the mark, never raises it: from 10 MiB, a look at 9 puts the next release at 13.
    if (!mark_ || resident < *mark_) mark_ = resident;
    return resident >= *mark_ + margin;
}

void BurstRelease::burst_ended() {
    // Held across look and release, so two threads cannot both act on the same growth.
    std::lock_guard lock(mutex_);
    if (!rule_.look(resident_bytes())) return;
    release_free_memory();
    rule_.released(resident_bytes());
}

}  // namespace sys
