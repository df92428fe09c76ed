#include "net/listen.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace net {

int listen_socket(const boost::asio::ip::tcp::endpoint& where) {
    int fd = ::socket(where.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A port left in TIME_WAIT by the last run must still be ours to take.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, where.data(), static_cast<socklen_t>(where.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace net
