/*
 * Takes the place of a socket in tests: reads hand out the prepared chunks in order and then
 * behave as End says, while writes are collected in `written`. Results pass through posted or
 * timer handlers, so none runs inside the call that started it. There is no lock, so one stream
 * must be used from one thread or strand at a time. every_split produces chunk lists for the
 * constructor, and run drives a coroutine that uses such a stream to its result.
 */
#pragma once
// An in-memory Asio byte stream that hands out a script of chunks, one read at
// a time, and records what is written to it. Header-only: the fuzz targets use
// it too.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace fakes {

namespace asio = boost::asio;

class ScriptedStream {
public:
    using executor_type = asio::any_io_executor;

    // What a read gets once the script is used up.
    enum class End { eof, truncated, reset, hang };

    ScriptedStream(executor_type ex, std::vector<std::string> chunks, End end = End::eof)
        : ex_(std::move(ex)), chunks_(std::move(chunks)), end_(end), stall_(ex_) {}

    // Pending operations hold `this`, so a stream may be moved only while no read or write is
    // outstanding.
    ScriptedStream(ScriptedStream&&) = default;

    executor_type get_executor() { return ex_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                ++reads;
                if (closed) return complete(std::move(handler), asio::error::bad_descriptor, 0);
                // Steps over used-up and empty chunks, so an empty chunk never shows up as a read
                // of zero bytes.
                while (next_ < chunks_.size() && chunks_[next_].size() == offset_) {
                    ++next_;
                    offset_ = 0;
                }
                if (next_ < chunks_.size()) {
                    const std::string& chunk = chunks_[next_];
                    // A read never joins two chunks, which keeps the scripted boundaries visible
                    // to the reader. A chunk larger than the buffer is spread over several reads:
                    // "abcdef" into 4 bytes gives "abcd", then "ef".
                    std::size_t n = asio::buffer_copy(buffers, asio::buffer(chunk.data() + offset_, chunk.size() - offset_));
                    offset_ += n;
                    delivered += n;
                    return complete(std::move(handler), {}, n);
                }
                switch (end_) {
                    case End::eof: return complete(std::move(handler), asio::error::eof, 0);
                    // The error Asio's TLS stream reports when the peer closes without a
                    // close_notify.
                    case End::truncated: return complete(std::move(handler), asio::ssl::error::stream_truncated, 0);
                    case End::reset: return complete(std::move(handler), asio::error::connection_reset, 0);
                    case End::hang: break;
                }
                // This wait ends through cancellation, for instance by close(), and the read then
                // fails with operation_aborted. Setting the expiry also cancels an earlier wait,
                // so only one read can hang at a time.
                stall_.expires_at(asio::steady_timer::time_point::max());
                auto ex = asio::get_associated_executor(handler, ex_);
                stall_.async_wait(asio::bind_executor(ex, [h = std::move(handler)](boost::system::error_code) mutable {
                    std::move(h)(boost::system::error_code(asio::error::operation_aborted), std::size_t{0});
                }));
            },
            token);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                if (closed) return complete(std::move(handler), asio::error::bad_descriptor, 0);
                if (write_fails) return complete(std::move(handler), asio::error::broken_pipe, 0);
                // With write_limit = 4 a 10-byte write takes 4 bytes and reports 4, so the caller
                // has to send the rest itself, as asio::async_write does.
                std::size_t room = std::min(asio::buffer_size(buffers), write_limit);
                std::string got(room, '\0');
                std::size_t n = asio::buffer_copy(asio::buffer(got), buffers);
                written.append(got, 0, n);
                ++writes;
                complete(std::move(handler), {}, n);
            },
            token);
    }

    // Wakes a hanging read; later reads and writes fail with bad_descriptor.
    void close() {
        closed = true;
        stall_.cancel();
    }

    std::string written;
    std::size_t delivered = 0;  // bytes handed to readers so far
    // Counts every read started, including those that fail, whereas `writes` counts only the
    // writes that were accepted.
    std::size_t reads = 0;
    std::size_t writes = 0;
    std::size_t write_limit = static_cast<std::size_t>(-1);  // bytes one write accepts; 0 makes no progress
    bool write_fails = false;
    bool closed = false;

private:
    template <class Handler>
    void complete(Handler handler, boost::system::error_code ec, std::size_t n) {
        // The executor is looked up before the handler is moved into the lambda.
        auto ex = asio::get_associated_executor(handler, ex_);
        asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
    }

    executor_type ex_;
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
    End end_;
    asio::steady_timer stall_;
};

// The same bytes cut every way worth trying: whole, in two at each position,
// and one byte at a time.
inline std::vector<std::vector<std::string>> every_split(const std::string& bytes) {
    // "abc" gives {"abc"}, {"a","bc"}, {"ab","c"} and {"a","b","c"}. A single byte gives only the
    // whole, and empty input gives one list with one empty chunk.
    std::vector<std::vector<std::string>> out;
    out.push_back({bytes});
    for (std::size_t i = 1; i < bytes.size(); ++i) out.push_back({bytes.substr(0, i), bytes.substr(i)});
    std::vector<std::string> singles;
    for (char c : bytes) singles.emplace_back(1, c);
    if (bytes.size() > 1) out.push_back(std::move(singles));
    return out;
}

// Runs one coroutine to its end on `ctx` and gives its value.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    // The callback refers to locals of this function, which works because ctx.run() returns only
    // once the coroutine has finished. On an exception `value` is just a default-constructed T, so
    // it is ignored.
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out.emplace(std::move(value));
    });
    // A context that has run out of work stays stopped, so without this a second run() on the same
    // ctx would return immediately.
    ctx.restart();
    // Runs until the context has no work left, so a read that hangs with nothing to close its
    // stream blocks here forever.
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

}  // namespace fakes
