#include "net/reader.hpp"

#include <algorithm>
#include <cstring>

#include "sys/text.hpp"

namespace net {

namespace {
constexpr std::size_t grow_when_spare_at_most = 16383;
constexpr std::size_t grow_by = 65536;
constexpr std::uint8_t crlfcrlf[] = {'\r', '\n', '\r', '\n'};
}  // namespace

ReadBuffer::ReadBuffer() : buf_(initial_capacity) {}

std::span<std::uint8_t> ReadBuffer::prepare() {
    // A drained buffer is reused from its front; unread bytes never move.
    if (start_ != 0 && start_ == len_) {
        len_ = 0;
        start_ = 0;
        scanned_ = 0;
    }
    if (buf_.size() - len_ <= grow_when_spare_at_most)
        buf_.resize(std::max(len_ + grow_by, buf_.size() * 2));
    return {buf_.data() + len_, buf_.size() - len_};
}

std::optional<Result<Head>> ReadBuffer::take_head() {
    if (unread() >= 4) {
        // Bytes already searched hold no terminator, so only the last three of
        // them can start one.
        const std::size_t from = std::max(start_, scanned_);
        const auto* begin = buf_.data() + from;
        const auto* end = buf_.data() + len_;
        const auto* hit = std::search(begin, end, std::begin(crlfcrlf), std::end(crlfcrlf));
        if (hit != end) {
            const std::size_t head_end = static_cast<std::size_t>(hit - buf_.data()) + 4;
            std::span<const std::uint8_t> head(buf_.data() + start_, head_end - start_);
            Bytes rest(buf_.begin() + static_cast<std::ptrdiff_t>(head_end),
                       buf_.begin() + static_cast<std::ptrdiff_t>(len_));
            auto parsed = parse_head(head, std::move(rest));
            len_ = start_ = scanned_ = 0;
            return parsed;
        }
        scanned_ = len_ - 3;
    }
    if (unread() > head_limit) return Result<Head>(fail(ErrorKind::invalid_data, "headers too large"));
    return std::nullopt;
}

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

void ReadBuffer::prefix(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t old_unread = unread();
    Bytes merged;
    merged.reserve(start_ + bytes.size() + old_unread);
    merged.insert(merged.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    merged.insert(merged.end(), bytes.begin(), bytes.end());
    merged.insert(merged.end(), buf_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(len_));
    len_ = merged.size();
    merged.resize(std::max(len_, buf_.size()));
    buf_ = std::move(merged);
    scanned_ = start_;
}

Bytes ReadBuffer::take_unread() {
    auto bytes = unread_bytes();
    Bytes out(bytes.begin(), bytes.end());
    len_ = start_ = scanned_ = 0;
    return out;
}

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
        if (size > (UINT64_MAX >> 4)) return fail(ErrorKind::invalid_data, "bad chunk size");
        size = (size << 4) | digit;
    }
    if (size > max_chunk) return fail(ErrorKind::invalid_data, "chunk too large");
    return size;
}

Error stream_error(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::timed_out) return Error(ErrorKind::timed_out, ec.message());
    return Error(ErrorKind::io, ec.message());
}

}  // namespace net
