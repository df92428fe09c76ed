/*
 * Splits the process's descriptor limit into connection shares, and waits for a place while a
 * spare connection may be let go to free one.
 */
#include "net/budget.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace net {

Budget::Shares Budget::for_descriptors(std::size_t descriptors) {
    const std::size_t reserve = std::max<std::size_t>(256, descriptors / 8);
    const std::size_t rest = descriptors > reserve ? descriptors - reserve : 0;
    // With 1024 descriptors: reserve 256, rest 768, desk 96, machines 672. The outer min matters
    // when the rest is under 16: the desk then takes all of it and the machines get 0.
    const std::size_t desk = std::min<std::size_t>(rest, std::clamp<std::size_t>(rest / 8, 16, 256));
    return {.machines = std::min<std::size_t>(16384, rest - desk), .desk = desk};
}

std::shared_ptr<Budget> Budget::for_this_process() {
    rlimit limit{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        descriptors = limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
    const Shares shares = for_descriptors(descriptors);
    // A share of none would let nothing in: a few connections at least.
    return std::make_shared<Budget>(std::max<std::size_t>(shares.machines, 16), std::max<std::size_t>(shares.desk, 4));
}

boost::asio::awaitable<Permits::Queued> wait_with_room(Permits& places, Spares* spares, Permits::Line line, bool owe) {
    // One free now costs nobody their place.
    if (places.take()) co_return Permits::Queued::granted;
    auto ask = spares ? spares->make_room(owe) : nullptr;
    const auto queued = co_await places.wait(line);
    // Runs whatever the wait came to, granted or not, and hands back what make_room gave.
    if (spares) spares->has_room(ask);
    co_return queued;
}

}  // namespace net
