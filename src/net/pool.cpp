#include "net/pool.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace net {

std::string pool_key(std::string_view origin, const Trust& trust) {
    std::string tag = trust.is_verified() ? "verified" : trust.is_any_cert() ? "any-cert" : "pin:" + *trust.pin();
    return tag + "|" + std::string(origin);
}

bool idle_alive(Upstream& connection) {
    // Beneath TLS on purpose: a TLS read would need the session and could block.
    char byte;
    ssize_t n = ::recv(connection.socket().native_handle(), &byte, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace net
