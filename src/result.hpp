#pragma once
// Errors cross module boundaries as values: a ready message, a kind, and the
// chain of causes beneath it.

#include <expected>
#include <memory>
#include <string>
#include <utility>

enum class ErrorKind {
    other,
    invalid_data,    // bytes that break a format's rules
    unexpected_eof,  // the peer closed before the format was complete
    disconnected,    // the peer went away under a read or write: a reset, a closed pipe
    write_zero,      // a write made no progress
    timed_out,       // a stage ran past its limit
    io,              // an operating-system call failed
    not_found,
    tls,             // the TLS layer's own text, without anything the desk put around it
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;
    std::shared_ptr<const Error> cause;

    Error() = default;
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // A new error on top of this one: `outer` keeps this error as its cause.
    Error wrap(ErrorKind k, std::string outer) const {
        Error e(k, std::move(outer));
        e.cause = std::make_shared<const Error>(*this);
        return e;
    }
    Error wrap(std::string outer) const { return wrap(kind, std::move(outer)); }

    // Every message in the chain, outermost first.
    template <class F>
    void each(F&& f) const {
        for (const Error* e = this; e; e = e->cause.get()) f(*e);
    }
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind k, std::string msg) {
    return std::unexpected<Error>(Error(k, std::move(msg)));
}
inline std::unexpected<Error> fail(std::string msg) {
    return std::unexpected<Error>(Error(std::move(msg)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
