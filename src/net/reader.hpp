#pragma once
// The buffered reader every HTTP exchange of the desk goes through: heads,
// lines and bodies of known length, over any Asio byte stream it owns.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/head.hpp"
#include "net/pace.hpp"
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
    std::span<const std::uint8_t> unread_bytes() const { return {buf_.get() + start_, unread()}; }
    void consume(std::size_t n) { start_ += n; }

    // Room for one read from the stream (at least `want` bytes when asked);
    // commit() then appends what arrived.
    std::span<std::uint8_t> prepare(std::size_t want = 0);
    void commit(std::size_t n) { len_ += n; }

    // A finished head (or its failure), or nothing while more bytes are needed.
    std::optional<Result<Head>> take_head();
    // Moves unread bytes into `line` up to a line feed; a finished line (or its
    // failure), or nothing while more bytes are needed.
    std::optional<Status> take_line(Bytes& line);
    // The line end a chunk's data must be followed by, CR LF or a bare LF: its
    // length, a failure at the first byte that is neither, or nothing while
    // more bytes are needed.
    std::optional<Result<std::size_t>> take_line_end();
    // Consumed bytes before the unread ones, which prefix() can overwrite
    // without moving anything.
    std::size_t room_in_front() const { return start_; }

    void prefix(std::span<const std::uint8_t> bytes);
    Bytes take_unread();

private:
    void reserve(std::size_t capacity);

    // Left uninitialised: every read overwrites it, and zeroing 64 KiB per
    // connection showed in profiles.
    std::unique_ptr<std::uint8_t[]> buf_;  // [0, len_) holds what was read
    std::size_t cap_ = 0;
    std::size_t len_ = 0;
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;  // the head search resumes here: no terminator starts before it
};

// A stream's failure as an error with the system's message: the peer
// going away is `disconnected`, a timeout `timed_out`, anything else `io`.
Error stream_error(const boost::system::error_code& ec);

// The size of a chunk from its size line: hexadecimal before any ";", white
// space trimmed, an optional "+", below 2^64 and at most 32 MiB.
Result<std::uint64_t> chunk_size(std::span<const std::uint8_t> line);
inline constexpr std::uint64_t max_chunk = 33554432;

// How a chunked body is passed on. Answers go as sent: every line as it came,
// written before it is examined. Request bodies are framed anew, so that the
// PC reads the chunks the proxy read and nothing else: each as its size in
// hex, CR LF, its data, CR LF, then the last chunk; extensions and trailers
// are dropped, and nothing past a fault is written.
enum class Chunks { as_sent, reframed };

// The framing written before a chunk's data: the CR LF that ends the chunk
// before it (when there is one), the size in hex, CR LF.
struct ChunkHead {
    std::array<std::uint8_t, 24> bytes;
    std::size_t size = 0;
    ChunkHead(std::uint64_t chunk, bool after_chunk);
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// Non-blocking attempts made before any asynchronous operation. Every
// asynchronous completion goes through the runtime's shared queue and wakes
// another worker thread; a read or write that can finish at once is far
// cheaper done inline. Streams without them (TLS, test streams) always wait.
enum class Attempt { unsupported, done, would_block };

template <class Stream>
Attempt try_read(Stream&, std::span<std::uint8_t>, std::size_t&, boost::system::error_code&) {
    return Attempt::unsupported;
}
template <class Stream>
Attempt try_write(Stream&, std::span<const std::uint8_t>, std::size_t&, boost::system::error_code&) {
    return Attempt::unsupported;
}
Attempt try_read(asio::ip::tcp::socket& socket, std::span<std::uint8_t> room, std::size_t& n,
                 boost::system::error_code& ec);
Attempt try_write(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes, std::size_t& n,
                  boost::system::error_code& ec);

// The bytes of a text, to write as they are, and bytes read, seen as text.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes every byte or fails; a write that makes no progress is "write zero".
template <class Dest>
asio::awaitable<Status> write_all(Dest& dest, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if (try_write(dest, bytes, n, ec) != Attempt::done)
            n = co_await dest.async_write_some(asio::buffer(bytes.data(), bytes.size()),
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
    // The stream ended or failed under a read.
    bool broken() const { return broken_; }

    // Every wait for the stream keeps to this pace from now on (none: no
    // limit); it must outlive the reader's use of it.
    void pace(BodyPace* pace) { pace_ = pace; }
    const BodyPace* pace() const { return pace_; }

    // Afterwards the buffer is empty: whatever came past the head is in its `rest`.
    asio::awaitable<Result<Head>> read_head() {
        for (;;) {
            if (auto done = buf_.take_head()) co_return std::move(*done);
            auto n = co_await refill();
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0) co_return fail(ErrorKind::unexpected_eof, "connection closed before headers");
        }
    }

    // The head from what can be read without waiting, or nothing: then
    // read_head() waits for the rest.
    std::optional<Result<Head>> read_head_now() {
        for (;;) {
            if (auto done = buf_.take_head()) return done;
            auto room = buf_.prepare();
            std::size_t n = 0;
            boost::system::error_code ec;
            if (try_read(stream_, room, n, ec) != Attempt::done) {
                ready_ = false;  // read_head() then waits at once
                return std::nullopt;
            }
            if (ec == asio::error::eof) return Result<Head>(fail(ErrorKind::unexpected_eof, "connection closed before headers"));
            if (ec) return Result<Head>(std::unexpected(stream_error(ec)));
            buf_.commit(n);
            ready_ = n == room.size();
        }
    }

    // One line up to and including its line feed, at most 8,192 bytes.
    asio::awaitable<Result<Bytes>> read_line() {
        Bytes line;
        if (auto r = co_await read_line(line); !r) co_return std::unexpected(std::move(r.error()));
        co_return line;
    }

    // The same into `line`, emptied first: one vector serves every line of a body.
    asio::awaitable<Status> read_line(Bytes& line) {
        line.clear();
        for (;;) {
            if (auto done = buf_.take_line(line)) co_return std::move(*done);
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
                // Large bodies move in large blocks: fewer reads, writes and wake-ups.
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, big_block));
                auto got = co_await refill(want);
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

    // A chunked body, as sent or framed anew; chunk data goes straight from
    // the buffer. Faults of the framing are invalid data. The trailer lines
    // together may hold `trailer_room` bytes, so that no endless run of them
    // is read for ever.
    template <class Dest>
    asio::awaitable<Status> copy_chunked(Dest& dest, Chunks how = Chunks::as_sent,
                                         std::size_t trailer_room = SIZE_MAX) {
        const bool as_sent = how == Chunks::as_sent;
        Bytes line;
        bool after_chunk = false;
        for (;;) {
            if (auto r = co_await read_line(line); !r) co_return r;
            if (as_sent)
                if (auto w = co_await write_all(dest, line); !w) co_return w;
            auto size = chunk_size(line);
            if (!size) co_return std::unexpected(std::move(size.error()));
            if (*size == 0) break;
            std::uint64_t data = *size;
            if (!as_sent) {
                const ChunkHead head(*size, after_chunk);
                // In front of the data where the size line was, it leaves
                // in the data's own write.
                if (buf_.room_in_front() >= head.size) {
                    buf_.prefix(head.view());
                    data += head.size;
                } else if (auto w = co_await write_all(dest, head.view()); !w) {
                    co_return w;
                }
            }
            if (auto c = co_await copy_exact(dest, data); !c) co_return c;
            auto end = co_await read_line_end();
            if (!end) co_return std::unexpected(std::move(end.error()));
            // Re-framed, this chunk's CR LF goes with the next chunk's size.
            if (as_sent)
                if (auto w = co_await write_all(dest, bytes_of(*end == 2 ? "\r\n" : "\n")); !w) co_return w;
            after_chunk = true;
        }
        for (;;) {
            if (auto r = co_await read_line(line); !r) co_return r;
            if (line.size() > trailer_room) co_return fail(ErrorKind::invalid_data, "trailers too large");
            trailer_room -= line.size();
            if (as_sent)
                if (auto w = co_await write_all(dest, line); !w) co_return w;
            if ((line.size() == 1 && line[0] == '\n') || (line.size() == 2 && line[0] == '\r' && line[1] == '\n')) break;
        }
        if (!as_sent) co_return co_await write_all(dest, bytes_of(after_chunk ? "\r\n0\r\n\r\n" : "0\r\n\r\n"));
        co_return Status{};
    }

    // The next read gives these bytes first.
    void prefix(std::span<const std::uint8_t> bytes) { buf_.prefix(bytes); }
    Bytes take_unread() { return buf_.take_unread(); }

private:
    static constexpr std::size_t big_block = 262144;

    // The line end after a chunk's data: its length, 2 or 1.
    asio::awaitable<Result<std::size_t>> read_line_end() {
        for (;;) {
            if (auto done = buf_.take_line_end()) co_return std::move(*done);
            auto n = co_await refill();
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0) co_return fail(ErrorKind::unexpected_eof, "short chunk line");
        }
    }

    // One read from the stream; 0 is the end of the stream.
    asio::awaitable<Result<std::size_t>> refill(std::size_t want = 0) {
        auto room = buf_.prepare(want);
        boost::system::error_code ec;
        std::size_t n = 0;
        // A read that filled its room suggests more is waiting; after a short
        // one the socket is drained and Asio's own attempt will do.
        if (!ready_ || try_read(stream_, room, n, ec) != Attempt::done) {
            bool paced = false;
            // A pace ends a wait by cancelling it, which not every stream can.
            if constexpr (requires(boost::system::error_code& e) { stream_.cancel(e); }) {
                if (pace_) {
                    n = co_await pace_->read(stream_, room, ec);
                    paced = true;
                }
            }
            if (!paced)
                n = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        }
        ready_ = !ec && n == room.size();
        if (pace_) {
            if (pace_->expired()) co_return fail(ErrorKind::timed_out, "request body came too slowly");
            pace_->got(n);
        }
        if (ec || n == 0) broken_ = true;
        // A peer that closes, over TLS without its close_notify too, has simply ended.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
        if (ec) co_return std::unexpected(stream_error(ec));
        buf_.commit(n);
        co_return n;
    }

    ReadBuffer buf_;
    Stream stream_;
    BodyPace* pace_ = nullptr;
    bool ready_ = true;  // worth a non-blocking read before waiting
    bool broken_ = false;
};

}  // namespace net
