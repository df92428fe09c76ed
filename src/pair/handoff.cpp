#include "pair/handoff.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "sys/fs.hpp"
#include "sys/text.hpp"
#include "url/url.hpp"

namespace pair {

namespace {

constexpr int connect_limit_ms = 800;
constexpr int read_limit_s = 2;
constexpr std::size_t answer_cap = 4096;

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::optional<std::uint16_t> desk_port(const std::filesystem::path& config_dir) {
    // A FIFO or directory in its place is no desk, and must not hold the launch.
    auto text = sys::read_file(config_dir / "desk-url");
    if (!text) return std::nullopt;
    auto parsed = url::parse(sys::trim(*text));
    if (!parsed || parsed->host != "127.0.0.1" || !parsed->port) return std::nullopt;
    return parsed->port;
}

// A blocking socket connected to 127.0.0.1:port, or -1 when the connection
// did not come within the limit.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    Fd guard(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return -1;
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do ready = ::poll(&p, 1, connect_limit_ms);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) return -1;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
    return guard.release();
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool offer_to_running(std::string_view link, const std::filesystem::path& config_dir) {
    auto port = desk_port(config_dir);
    if (!port) return false;
    int fd = connect_loopback(*port);
    if (fd < 0) return false;
    Fd socket(fd);

    // The same limit on writes keeps a desk that never reads from holding us.
    timeval limit{read_limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    // Keys in byte order; a link that is no valid UTF-8 gets U+FFFD rather than
    // an exception, and the desk then refuses it.
    nlohmann::json body{{"link", std::string(link)}, {"op", "offer_link"}};
    std::string json = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string request = "POST /api/act HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
    if (!send_all(fd, request)) return false;

    std::string answer;
    char buffer[answer_cap];
    while (answer.size() < answer_cap) {
        ssize_t n = ::recv(fd, buffer, answer_cap - answer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.size() >= 12 && answer.starts_with("HTTP/1.1 200");
}

}  // namespace pair
