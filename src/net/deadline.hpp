#pragma once
// What time limits on a stream are made of: the point a limit ends at, and
// closing or cancelling the stream so whatever waits on it fails at once.

#include <chrono>

#include <boost/system/error_code.hpp>

namespace net {

// `limit` after `now`; a limit too long to add (none) is never reached.
inline std::chrono::steady_clock::time_point after(std::chrono::steady_clock::time_point now,
                                                   std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    return limit < Clock::time_point::max() - now ? now + limit : Clock::time_point::max();
}

// Closes whatever the stream is built on; errors are of no interest here.
template <class Stream>
void close_stream(Stream& stream) {
    boost::system::error_code ec;
    if constexpr (requires { stream.lowest_layer().close(ec); })
        stream.lowest_layer().close(ec);
    else if constexpr (requires { stream.close(ec); })
        stream.close(ec);
    else
        stream.close();
}

// Cancels what waits on the stream and leaves it open, so that the peer can
// still be told why; a stream that cannot cancel is closed.
template <class Stream>
void cancel_stream(Stream& stream) {
    boost::system::error_code ec;
    if constexpr (requires { stream.cancel(ec); })
        stream.cancel(ec);
    else
        close_stream(stream);
}

}  // namespace net
