/*
 * Checks how connection errors are sorted and worded: which ones count as a peer simply going
 * away, and how an error met while serving a request is labelled with that request. Both tests
 * walk a table of rows, so a new case is a new row.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "net/reader.hpp"
#include "net/report.hpp"

namespace {

namespace error = boost::asio::error;

// By kind, never by the words of the message.
TEST(OrdinaryDisconnection, ByKind) {
    // The unqualified make_error_code is found through the argument's namespace, so one lambda
    // serves Asio's error enums and the SSL stream errors, which are different types.
    auto code = [](auto e) { return net::stream_error(make_error_code(e)); };
    struct Case {
        const char* name;
        Error error;
        bool quiet;
    } cases[] = {
        {"reset", code(error::connection_reset), true},
        {"broken pipe", code(error::broken_pipe), true},
        {"aborted", code(error::connection_aborted), true},
        {"not connected", code(error::not_connected), true},
        {"shut down", code(error::shut_down), true},
        {"end of stream", code(error::eof), true},
        {"TLS without close_notify", code(boost::asio::ssl::error::stream_truncated), true},
        {"short body", Error(ErrorKind::unexpected_eof, "short body"), true},
        {"cancelled", code(error::operation_aborted), false},
        {"closed here", code(error::bad_descriptor), false},
        {"timed out", code(error::timed_out), false},
        {"headers too large", Error(ErrorKind::invalid_data, "headers too large"), false},
        {"bad chunk size", net::chunk_size(net::bytes_of("zz\r\n")).error(), false},
        {"words alone", Error(ErrorKind::io, "Connection reset by peer"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(net::ordinary_disconnection(c.error), c.quiet) << c.name;
    // The system's own words, as before.
    EXPECT_EQ(code(error::broken_pipe).message, make_error_code(error::broken_pipe).message());
}

TEST(InRequest, NamesMethodAndPathWithoutTheQuery) {
    const Error cause(ErrorKind::unexpected_eof, "short body");
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"POST /api/act?key=secret HTTP/1.1", "POST /api/act: short body"},
        {"GET / HTTP/1.1", "GET /: short body"},
        {"", "reading a request: short body"},
    };
    for (const auto& c : cases) {
        // With an empty line request_name is not called, and the empty name makes in_request say
        // "reading a request" instead.
        const Error e = net::in_request(cause, *c.line ? net::request_name(c.line) : "");
        EXPECT_EQ(e.message, c.message);
        // The label must leave the kind alone, because the table above expects a short body to be
        // judged quiet by its kind.
        EXPECT_EQ(e.kind, ErrorKind::unexpected_eof) << c.line;
    }
}

}  // namespace
