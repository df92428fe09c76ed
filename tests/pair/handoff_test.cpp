/*
 * Checks how pair::offer_to_running finds a desk through the desk-url file in a directory, posts a
 * link to it and turns the start of the answer into true or false. Tests prepare that file in a
 * TempDir, make the offer, then look at the result and, where a FakeDesk played the other side, at
 * the bytes it received. FakeDesk serves one connection on its own thread, and reading its request
 * joins that thread, so the offer has to come first.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "fakes/temp_dir.hpp"
#include "pair/handoff.hpp"

namespace {

namespace fs = std::filesystem;

using fakes::TempDir;

// A listening loopback socket on a port the system picks.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port stays 0 and bind picks a free one, which getsockname reads back
        // below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Keeps the destructor from closing the same number again after an explicit close.
        fd_ = -1;
    }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    // True when a connection is waiting to be accepted.
    bool has_pending_connection() const {
        // Non-blocking just for this accept, so an empty queue returns -1 at once instead of
        // hanging the test.
        int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        int c = ::accept(fd_, nullptr, nullptr);
        ::fcntl(fd_, F_SETFL, flags);
        if (c < 0) return false;
        ::close(c);
        return true;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A running desk on loopback: takes one request and answers it with `answer`,
// or, without one, never answers and waits for the client to give up.
class FakeDesk {
public:
    explicit FakeDesk(std::optional<std::string> answer) : answer_(std::move(answer)) {
        // listener_ is built before this body runs, so a client that connects before accept waits
        // in the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    // serve blocks in accept until a client connects, so a FakeDesk needs one connection before it
    // goes out of scope.
    ~FakeDesk() {
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    // The request as received; valid once the exchange is over.
    const std::string& request() {
        // The join puts the thread's writes to request_ before this read, so the string needs no
        // lock.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        int c = ::accept(listener_.fd(), nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        // The request is read whole before the answer, since closing a TCP socket with unread data
        // can reset the connection and lose the answer.
        while (!complete()) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request_.append(buf, static_cast<std::size_t>(n));
        }
        if (answer_) {
            ::send(c, answer_->data(), answer_->size(), MSG_NOSIGNAL);
        } else {
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
        }
        ::close(c);
    }
    // Complete means the blank line plus the announced body. With the blank line at offset 150 and
    // a length of 60, that is 150 + 4 + 60 = 214 bytes.
    bool complete() const {
        auto end = request_.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        auto at = request_.find("Content-Length: ");
        // A match past the blank line lies in the body and is no header.
        if (at == std::string::npos || at > end) return true;
        std::size_t length = std::stoul(request_.substr(at + 16));
        return request_.size() >= end + 4 + length;
    }

    Listener listener_;
    std::optional<std::string> answer_;
    std::string request_;
    std::thread thread_;
};

std::string desk_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "\n"; }

const std::string link = "tarvel://pair?v=1&s=abcdefghijklmnop";

TEST(OfferToRunning, SendsTheActionAndCountsOnly200AsAccepted) {
    const struct {
        std::optional<std::string> answer;
        bool expected;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", true},
        {"HTTP/1.1 200", true},
        {"HTTP/1.1 20", false},
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 2000", true},  // only the first 12 bytes are read
        {"HTTP/1.0 200 OK\r\n\r\n", false},
        {"http/1.1 200 OK\r\n\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeDesk desk(c.answer);
        dir.write("desk-url", desk_url(desk.port()));
        EXPECT_EQ(pair::offer_to_running(link, dir.path()), c.expected) << *c.answer;
        // Compact JSON with link before op; another key order or spacing fails here.
        std::string body = R"({"link":")" + link + R"(","op":"offer_link"})";
        // Compared for refused answers too: the request goes out in full whatever comes back.
        EXPECT_EQ(desk.request(), "POST /api/act HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(desk.port()) +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
}

TEST(OfferToRunning, LinkIsSentUnchanged) {
    TempDir dir;
    FakeDesk desk("HTTP/1.1 200 OK\r\n\r\n");
    dir.write("desk-url", desk_url(desk.port()));
    // A leading space, CR LF, a quote and a two-byte é: these may be escaped for JSON but not
    // trimmed or removed.
    const std::string spaced = " tarvel://pair?v=1&s=abcd efgh\r\nijkl\"mnop\xc3\xa9";
    EXPECT_TRUE(pair::offer_to_running(spaced, dir.path()));
    const std::string& request = desk.request();
    std::string body = request.substr(request.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "{\"link\":\" tarvel://pair?v=1&s=abcd efgh\\r\\nijkl\\\"mnop\xc3\xa9\",\"op\":\"offer_link\"}");
    EXPECT_NE(request.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

TEST(OfferToRunning, SilentDeskTimesOut) {
    TempDir dir;
    // The desk holds the connection open, so the offer ends at the client's own time limit; the
    // client's close then ends the thread.
    FakeDesk desk(std::nullopt);
    dir.write("desk-url", desk_url(desk.port()));
    EXPECT_FALSE(pair::offer_to_running(link, dir.path()));
}

TEST(OfferToRunning, NoFileGivesFalse) {
    TempDir dir;
    EXPECT_FALSE(pair::offer_to_running(link, dir.path()));
    EXPECT_FALSE(pair::offer_to_running(link, dir.path() / "missing"));
}

TEST(OfferToRunning, AFifoOrDirectoryIsNoRunningDesk) {
    for (const bool fifo : {true, false}) {
        TempDir dir;
        const fs::path at = dir.path() / "desk-url";
        if (fifo)
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        else
            fs::create_directory(at);
        // Runs on another thread because a plain open of a FIFO for reading blocks until a writer
        // comes; wait_for turns that into a failure after 10 seconds.
        auto offered = std::async(std::launch::async, [&] { return pair::offer_to_running(link, dir.path()); });
        if (offered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "waited for a writer of the FIFO";
            // Lets a waiting open through, so the test ends.
            ::close(::open(at.c_str(), O_WRONLY | O_NONBLOCK));
        }
        EXPECT_FALSE(offered.get()) << (fifo ? "FIFO" : "directory");
    }
}

TEST(OfferToRunning, StalePortGivesFalse) {
    std::uint16_t port;
    {
        // The scope closes the socket again, leaving a port number this test no longer listens on.
        Listener gone;
        port = gone.port();
    }
    TempDir dir;
    dir.write("desk-url", desk_url(port));
    EXPECT_FALSE(pair::offer_to_running(link, dir.path()));
}

TEST(OfferToRunning, FileMustNameLoopbackAddressWithPort) {
    // Shared by all rows; has_pending_connection takes a row's connection off the queue, so the
    // next row starts with none.
    Listener listener;
    const std::string port = std::to_string(listener.port());
    const struct {
        std::string content;
        bool connects;
    } cases[] = {
        {"http://localhost:" + port + "\n", false},
        {"http://127.0.0.2:" + port, false},
        {"http://[::1]:" + port, false},
        {"http://127.0.0.1\n", false},
        {"127.0.0.1:" + port, false},
        {"", false},
        {"not a url", false},
        {"\t http://127.0.0.1:" + port + "/any/path \n", true},
        {"https://127.0.0.1:" + port, true},  // only host and port are looked at
    };
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("desk-url", c.content);
        // Nobody accepts on the listener, so every case is false (the attempt
        // waits out the read limit); what differs is whether it was tried.
        EXPECT_FALSE(pair::offer_to_running(link, dir.path())) << c.content;
        EXPECT_EQ(listener.has_pending_connection(), c.connects) << c.content;
    }
}

}  // namespace
