#pragma once
// The buffered reader every HTTP exchange of the desk goes through: heads,
// lines and bodies of known length, over any Asio byte stream it owns.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/head.hpp"
#include "result.hpp"

namespace net {

namespace asio = boost::asio;

// The stream-independent half of the reader: the buffer and its rules.
class ReadBuffer {
public:
    static constexpr std::size_t initial_capacity = 8192;
    static constexpr std::size_t head_limit = 65536;
    static constexpr std::size_t line_limit = 8192;

    ReadBuffer();

    std::size_t unread() const { return len_ - start_; }
    std::span<const std::uint8_t> unread_bytes() const { return {buf_.data() + start_, unread()}; }
    void consume(std::size_t n) { start_ += n; }

    // Room for one read from the stream; commit() then appends what arrived.
    std::span<std::uint8_t> prepare();
    void commit(std::size_t n) { len_ += n; }

    // A finished head (or its failure), or nothing while more bytes are needed.
    std::optional<Result<Head>> take_head();
    // Moves unread bytes into `line` up to a line feed; a finished line (or its
    // failure), or nothing while more bytes are needed.
    std::optional<Status> take_line(Bytes& line);

    void prefix(std::span<const std::uint8_t> bytes);
    Bytes take_unread();

private:
    Bytes buf_;             // sized to its capacity; [0, len_) holds what was read
    std::size_t len_ = 0;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;  // the head search resumes here: no terminator starts before it
};

Error stream_error(const boost::system::error_code& ec);

// The size of a chunk from its size line: hexadecimal before any ";", white
// space trimmed, an optional "+", below 2^64 and at most 32 MiB.
Result<std::uint64_t> chunk_size(std::span<const std::uint8_t> line);
inline constexpr std::uint64_t max_chunk = 33554432;

// Writes every byte or fails; a write that makes no progress is "write zero".
template <class Dest>
asio::awaitable<Status> write_all(Dest& dest, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        std::size_t n = co_await dest.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(stream_error(ec));
        if (n == 0) co_return fail(ErrorKind::write_zero, "write zero");
        bytes = bytes.subspan(n);
    }
    co_return Status{};
}

template <class Stream>
class Reader {
public:
    explicit Reader(Stream stream) : stream_(std::move(stream)) {}

    Stream& stream() { return stream_; }
    const Stream& stream() const { return stream_; }
    std::size_t unread() const { return buf_.unread(); }

    // Afterwards the buffer is empty: whatever came past the head is in its `rest`.
    asio::awaitable<Result<Head>> read_head() {
        for (;;) {
            if (auto done = buf_.take_head()) co_return std::move(*done);
            auto n = co_await refill();
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0) co_return fail(ErrorKind::unexpected_eof, "connection closed before headers");
        }
    }

    // One line up to and including its line feed, at most 8,192 bytes.
    asio::awaitable<Result<Bytes>> read_line() {
        Bytes line;
        for (;;) {
            if (auto done = buf_.take_line(line)) {
                if (!*done) co_return std::unexpected(std::move(done->error()));
                co_return line;
            }
            auto n = co_await refill();
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0) co_return fail(ErrorKind::unexpected_eof, "short chunk line");
        }
    }

    // Exactly n bytes to a byte vector.
    asio::awaitable<Status> copy_exact(Bytes& out, std::uint64_t n) {
        while (n > 0) {
            if (buf_.unread() == 0) {
                auto got = co_await refill();
                if (!got) co_return std::unexpected(std::move(got.error()));
                if (*got == 0) co_return fail(ErrorKind::unexpected_eof, "short body");
                continue;
            }
            auto chunk = buf_.unread_bytes().first(static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.unread())));
            out.insert(out.end(), chunk.begin(), chunk.end());
            buf_.consume(chunk.size());
            n -= chunk.size();
        }
        co_return Status{};
    }

    // Exactly n bytes to a writable stream, straight from the buffer.
    template <class Dest>
    asio::awaitable<Status> copy_exact(Dest& dest, std::uint64_t n) {
        while (n > 0) {
            if (buf_.unread() == 0) {
                auto got = co_await refill();
                if (!got) co_return std::unexpected(std::move(got.error()));
                if (*got == 0) co_return fail(ErrorKind::unexpected_eof, "short body");
                continue;
            }
            auto chunk = buf_.unread_bytes().first(static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.unread())));
            if (auto w = co_await write_all(dest, chunk); !w) co_return w;
            buf_.consume(chunk.size());
            n -= chunk.size();
        }
        co_return Status{};
    }

    // A chunked body passed on byte for byte: every line is written before it
    // is examined, chunk data goes straight from the buffer.
    template <class Dest>
    asio::awaitable<Status> copy_chunked(Dest& dest) {
        for (;;) {
            auto line = co_await read_line();
            if (!line) co_return std::unexpected(std::move(line.error()));
            if (auto w = co_await write_all(dest, *line); !w) co_return w;
            auto size = chunk_size(*line);
            if (!size) co_return std::unexpected(std::move(size.error()));
            if (*size == 0) break;
            if (auto c = co_await copy_exact(dest, *size); !c) co_return c;
            auto end = co_await read_line();
            if (!end) co_return std::unexpected(std::move(end.error()));
            if (auto w = co_await write_all(dest, *end); !w) co_return w;
        }
        for (;;) {
            auto line = co_await read_line();
            if (!line) co_return std::unexpected(std::move(line.error()));
            if (auto w = co_await write_all(dest, *line); !w) co_return w;
            const Bytes& l = *line;
            if ((l.size() == 1 && l[0] == '\n') || (l.size() == 2 && l[0] == '\r' && l[1] == '\n')) break;
        }
        co_return Status{};
    }

    // The next read gives these bytes first.
    void prefix(std::span<const std::uint8_t> bytes) { buf_.prefix(bytes); }
    Bytes take_unread() { return buf_.take_unread(); }

private:
    // One read from the stream; 0 is the end of the stream.
    asio::awaitable<Result<std::size_t>> refill() {
        auto room = buf_.prepare();
        boost::system::error_code ec;
        std::size_t n = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        // A peer that closes, over TLS without its close_notify too, has simply ended.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
        if (ec) co_return std::unexpected(stream_error(ec));
        buf_.commit(n);
        co_return n;
    }

    ReadBuffer buf_;
    Stream stream_;
};

}  // namespace net
