#include "net/budget.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace net {

std::size_t Budget::for_descriptors(std::size_t descriptors) {
    const std::size_t reserve = std::max<std::size_t>(256, descriptors / 8);
    return std::min<std::size_t>(16384, descriptors > reserve ? descriptors - reserve : 0);
}

std::shared_ptr<Budget> Budget::for_this_process() {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
    // A budget of none would let nothing in: a few connections at least.
    return std::make_shared<Budget>(std::max<std::size_t>(for_descriptors(descriptors), 16));
}

}  // namespace net
