/*
 * Buffers bytes read from a stream and cuts HTTP heads, lines and chunk framing out of them. A
 * read fills the room from `prepare`, `commit` counts it in, and the `take_` calls then either
 * produce a result or return nothing, which tells the caller to read again and retry. All of them
 * share one array in which bytes before `start_` are consumed and those up to `len_` are unread.
 * Chunk sizes are parsed and written here too, and the socket helpers try a read or write inline
 * so that the coroutines in the header wait only when they must.
 */
#include "net/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "sys/text.hpp"

namespace net {

namespace {
constexpr std::size_t grow_when_spare_at_most = 16383;
constexpr std::size_t grow_by = 65536;
constexpr std::uint8_t crlfcrlf[] = {'\r', '\n', '\r', '\n'};
}  // namespace

ReadBuffer::ReadBuffer() { reserve(initial_capacity); }

// Copies everything up to `len_`, consumed bytes included, so `start_` and `scanned_` stay valid
// offsets. Spans handed out earlier dangle once the array is replaced.
void ReadBuffer::reserve(std::size_t capacity) {
    if (capacity <= cap_) return;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (len_) std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ = capacity;
}

std::span<std::uint8_t> ReadBuffer::prepare(std::size_t want) {
    // A drained buffer is reused from its front; unread bytes never move.
    if (start_ != 0 && start_ == len_) {
        len_ = 0;
        start_ = 0;
        scanned_ = 0;
    }
    // The first call on a new buffer has 8,192 bytes spare, too few, so it grows to max(65,536,
    // 16,384, want). Growing at least twofold keeps repeated copying rare.
    if (cap_ - len_ <= grow_when_spare_at_most || cap_ - len_ < want)
        reserve(std::max({len_ + grow_by, cap_ * 2, len_ + want}));
    return {buf_.get() + len_, cap_ - len_};
}

std::optional<Result<Head>> ReadBuffer::take_head() {
    if (unread() >= 4) {
        // Bytes already searched hold no terminator, so only the last three of
        // them can start one.
        const std::size_t from = std::max(start_, scanned_);
        const auto* begin = buf_.get() + from;
        const auto* end = buf_.get() + len_;
        const auto* hit = std::search(begin, end, std::begin(crlfcrlf), std::end(crlfcrlf));
        if (hit != end) {
            // Counts the four terminator bytes, so they fall under the limit too.
            const std::size_t head_end = static_cast<std::size_t>(hit - buf_.get()) + 4;
            // A read can carry a whole oversized head past the check below.
            if (head_end - start_ > head_limit)
                return Result<Head>(fail(ErrorKind::invalid_data, "headers too large"));
            std::span<const std::uint8_t> head(buf_.get() + start_, head_end - start_);
            // Copied out before the indexes are reset, since the next read writes over the same
            // storage.
            Bytes rest(buf_.get() + head_end, buf_.get() + len_);
            auto parsed = parse_head(head, std::move(rest));
            len_ = start_ = scanned_ = 0;
            return parsed;
        }
        // After 100 bytes without a terminator the next search starts at 97, in case CR LF CR has
        // arrived and only the last LF is missing. At least four bytes are unread here, so this
        // can't underflow.
        scanned_ = len_ - 3;
    }
    if (unread() > head_limit) return Result<Head>(fail(ErrorKind::invalid_data, "headers too large"));
    return std::nullopt;
}

// A partial line is consumed into `line` before nothing is returned, so the caller must pass the
// same vector, untouched, on the next call.
std::optional<Status> ReadBuffer::take_line(Bytes& line) {
    const auto bytes = unread_bytes();
    if (bytes.empty()) return std::nullopt;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(bytes.data(), '\n', bytes.size()));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - bytes.data()) + 1 : bytes.size();
    // The length test comes first: a line feed as byte 8,193 is already too late.
    if (line.size() + take > line_limit) return Status(fail(ErrorKind::invalid_data, "line too long"));
    line.insert(line.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    consume(take);
    if (lf) return Status{};
    return std::nullopt;
}

std::optional<Result<std::size_t>> ReadBuffer::take_line_end() {
    const auto bytes = unread_bytes();
    if (bytes.empty()) return std::nullopt;
    std::size_t length = 0;
    if (bytes[0] == '\n') {
        length = 1;
    } else if (bytes[0] == '\r') {
        // A lone CR stays unconsumed, so the next call judges it together with the byte after it.
        if (bytes.size() < 2) return std::nullopt;
        if (bytes[1] == '\n') length = 2;
    }
    if (length == 0) return Result<std::size_t>(fail(ErrorKind::invalid_data, "bad chunk end"));
    consume(length);
    return length;
}

// `bytes` must not point into this buffer: the copies are `memcpy`, and the array may be replaced
// before they are made.
void ReadBuffer::prefix(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (start_ >= bytes.size()) {
        // Room in front, as after a head was taken: no new buffer.
        start_ -= bytes.size();
        std::memcpy(buf_.get() + start_, bytes.data(), bytes.size());
    } else if (unread() == 0) {
        len_ = start_ = 0;
        reserve(bytes.size());
        std::memcpy(buf_.get(), bytes.data(), bytes.size());
        len_ = bytes.size();
    } else {
        const std::size_t old_unread = unread();
        // Never smaller than the present capacity, so merging doesn't give up room already gained.
        const std::size_t need = std::max(cap_, bytes.size() + old_unread);
        auto merged = std::make_unique_for_overwrite<std::uint8_t[]>(need);
        std::memcpy(merged.get(), bytes.data(), bytes.size());
        if (old_unread) std::memcpy(merged.get() + bytes.size(), buf_.get() + start_, old_unread);
        buf_ = std::move(merged);
        cap_ = need;
        start_ = 0;
        len_ = bytes.size() + old_unread;
    }
    // The new bytes in front were never searched, and with the old ones may complete a terminator.
    scanned_ = start_;
}

Bytes ReadBuffer::take_unread() {
    auto bytes = unread_bytes();
    Bytes out(bytes.begin(), bytes.end());
    len_ = start_ = scanned_ = 0;
    return out;
}

// "1A;x=1" gives 26: the extension is cut off first, then the rest is trimmed. Invalid UTF-8
// anywhere in the line, even in the extension, empties the text and so fails as a bad size.
Result<std::uint64_t> chunk_size(std::span<const std::uint8_t> line) {
    std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    if (!sys::valid_utf8(text)) text = {};
    text = sys::trim(text.substr(0, text.find(';')));
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return fail(ErrorKind::invalid_data, "bad chunk size");
    std::uint64_t size = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return fail(ErrorKind::invalid_data, "bad chunk size");
        // Tested before the shift, which would drop the top four bits. Otherwise a 1 followed by
        // sixteen zeros would wrap to 0 and pass for the last chunk.
        if (size > (UINT64_MAX >> 4)) return fail(ErrorKind::invalid_data, "bad chunk size");
        size = (size << 4) | digit;
    }
    if (size > max_chunk) return fail(ErrorKind::invalid_data, "chunk too large");
    return size;
}

ChunkHead::ChunkHead(std::uint64_t chunk, bool after_chunk) {
    auto* out = reinterpret_cast<char*>(bytes.data());
    char* at = out;
    if (after_chunk) {
        *at++ = '\r';
        *at++ = '\n';
    }
    // Two bytes are held back for the closing CR LF. The longest case, 2 + 16 digits + 2, is 20 of
    // the 24 bytes; 26 after a chunk gives CR LF, "1a", CR LF.
    at = std::to_chars(at, out + bytes.size() - 2, chunk, 16).ptr;
    *at++ = '\r';
    *at++ = '\n';
    size = static_cast<std::size_t>(at - out);
}

namespace {

// One non-blocking attempt of `op` on the socket, switching it to
// non-blocking mode first; "would block" is not an error.
template <class Op>
Attempt try_now(asio::ip::tcp::socket& socket, std::size_t& n, boost::system::error_code& ec, Op op) {
    // Without this mode Asio's synchronous calls would block the thread until the socket is ready.
    // If the switch fails, the caller falls back to the asynchronous operation.
    if (!socket.non_blocking()) {
        socket.non_blocking(true, ec);
        if (ec) {
            ec.clear();
            return Attempt::unsupported;
        }
    }
    n = op(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec.clear();
        n = 0;
        return Attempt::would_block;
    }
    // Done covers failure as well, so callers must still look at `ec`.
    return Attempt::done;
}

}  // namespace

Attempt try_read(asio::ip::tcp::socket& socket, std::span<std::uint8_t> room, std::size_t& n,
                 boost::system::error_code& ec) {
    return try_now(socket, n, ec, [&](boost::system::error_code& e) {
        return socket.read_some(asio::buffer(room.data(), room.size()), e);
    });
}

Attempt try_write(asio::ip::tcp::socket& socket, std::span<const std::uint8_t> bytes, std::size_t& n,
                  boost::system::error_code& ec) {
    return try_now(socket, n, ec, [&](boost::system::error_code& e) {
        return socket.write_some(asio::buffer(bytes.data(), bytes.size()), e);
    });
}

Error stream_error(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (ec == error::timed_out) return Error(ErrorKind::timed_out, ec.message());
    // A cancellation or a close of the desk's own is not the peer's going away.
    const bool gone = ec == error::connection_reset || ec == error::broken_pipe || ec == error::connection_aborted ||
                      ec == error::not_connected || ec == error::shut_down || ec == error::network_reset ||
                      ec == error::eof || ec == asio::ssl::error::stream_truncated;
    return Error(gone ? ErrorKind::disconnected : ErrorKind::io, ec.message());
}

}  // namespace net
