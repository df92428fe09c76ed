/*
 * Checks the buffered reader for message heads, lines, exact-length bodies and chunked bodies, and
 * the deadlines put around its stages. Most tests feed it a scripted stream that delivers chosen
 * pieces and then ends in a chosen way, and repeat the same input under many splits, since the
 * result must not depend on how bytes arrive. Reading a head takes the bytes behind it out of the
 * reader and returns them as `rest`; the caller has to give them back with prefix() before reading
 * the body. The last tests repeat the main paths over loopback sockets.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/scripted_stream.hpp"
#include "net/watch.hpp"
#include "net/reader.hpp"
#include "net/upstream.hpp"

namespace {

using fakes::ScriptedStream;
using net::Bytes;
using net::Reader;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Fixture {
    // The scripted streams use this context's executor, so tests declare the fixture before the
    // reader and it outlives them.
    boost::asio::io_context ctx;

    // `end` chooses what the stream does once the chunks are used up: a normal end, a truncated
    // one, a reset, or a hang.
    Reader<ScriptedStream> reader(std::vector<std::string> chunks, ScriptedStream::End end = ScriptedStream::End::eof) {
        return Reader<ScriptedStream>(ScriptedStream(ctx.get_executor(), std::move(chunks), end));
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return fakes::run(ctx, std::move(task));
    }
};

// `headers` is the expected number of header fields, and `rest` is all input behind the head,
// however many reads it takes to arrive.
struct HeadCase {
    const char* name;
    std::string input;
    std::string line;
    std::size_t headers;
    std::string rest;
};

TEST(ReaderHead, EverySplitGivesTheSameHeadAndRest) {
    const std::vector<HeadCase> cases = {
        {"request alone", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a HTTP/1.1", 1, ""},
        {"body in the same read", "POST /p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", "POST /p HTTP/1.1", 1, "body"},
        {"second request behind", "GET / HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", "GET / HTTP/1.1", 0,
         "GET /2 HTTP/1.1\r\n\r\n"},
        {"response", "HTTP/1.0 404 Not Found\r\nA: 1\r\nB: 2\r\n\r\nxyz", "HTTP/1.1 404 Not Found", 2, "xyz"},
        // The head ends at the bare line feed; the bytes up to the CR LF CR LF
        // are the body's, not lost.
        {"bare line feed ends the head early", "GET / HTTP/1.1\r\nHost: x\n\nBODY\r\n\r\nmore", "GET / HTTP/1.1", 1,
         "BODY\r\n\r\nmore"},
    };
    for (const auto& c : cases) {
        for (const auto& split : fakes::every_split(c.input)) {
            Fixture f;
            auto r = f.reader(split);
            auto head = f.run(r.read_head());
            ASSERT_TRUE(head) << c.name << ": " << head.error().message;
            // The line is not a raw copy of the input: the response case sends HTTP/1.0 and
            // expects HTTP/1.1.
            EXPECT_EQ(head->line, c.line) << c.name;
            EXPECT_EQ(head->headers.size(), c.headers) << c.name;
            // The bytes behind the head have moved into `rest`, so none may also remain in the
            // buffer, or they would be read twice.
            EXPECT_EQ(r.unread(), 0u) << c.name;
            // `rest` is what came with the head; given back, it and the stream
            // continue exactly where the head ended.
            const std::string rest = str(head->rest);
            // How much of the body came along depends on the split. If "body" is cut after "bo",
            // `rest` may be "bo" while "dy" is still in the stream, so only a matching beginning
            // is required here.
            EXPECT_EQ(rest, c.rest.substr(0, rest.size())) << c.name;
            r.prefix(head->rest);
            Bytes after;
            ASSERT_TRUE(f.run(r.copy_exact(after, c.rest.size()))) << c.name;
            EXPECT_EQ(str(after), c.rest) << c.name << " in " << split.size() << " pieces";
        }
    }
}

TEST(ReaderHead, EndOfStreamBeforeTheHeadEnds) {
    // A TLS peer that drops without close_notify ends the stream the same way.
    for (auto end : {ScriptedStream::End::eof, ScriptedStream::End::truncated}) {
        // The third input has an empty line made of bare line feeds, but no CR LF CR LF ever
        // arrives. The search waits for that longer mark before it parses, so this too is an
        // unfinished head.
        for (std::string input : {"", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: x\n\n"}) {
            Fixture f;
            auto r = f.reader({input}, end);
            auto head = f.run(r.read_head());
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error().message, "connection closed before headers");
            EXPECT_EQ(head.error().kind, ErrorKind::unexpected_eof);
        }
    }
}

TEST(ReaderHead, StreamErrorsPassUnchanged) {
    Fixture f;
    // The reset comes in the middle of a head, yet it keeps its own message and kind and is not
    // reported as an early end of the stream.
    auto r = f.reader({"GET /"}, ScriptedStream::End::reset);
    auto head = f.run(r.read_head());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, boost::asio::error::make_error_code(boost::asio::error::connection_reset).message());
    EXPECT_EQ(head.error().kind, ErrorKind::disconnected);
}

TEST(ReaderHead, ParserFaultsComeThrough) {
    Fixture f;
    auto r = f.reader({"GET http://elsewhere/ HTTP/1.1\r\n\r\n"});
    auto head = f.run(r.read_head());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, "absolute request target");
}

// A request head of exactly `size` bytes, terminator included.
std::string head_of_size(std::size_t size) {
    std::string start = "GET / HTTP/1.1\r\nX: ";
    std::string end = "\r\n\r\n";
    // The fixed parts take 19 + 4 = 23 bytes and the value fills the remainder, so 65536 gives a
    // value of 65513. `size` must be at least 23, or the unsigned subtraction wraps around.
    return start + std::string(size - start.size() - end.size(), 'a') + end;
}

std::vector<std::string> pieces(const std::string& s, std::size_t n) {
    std::vector<std::string> out;
    // The last piece may be shorter. `n` must not be zero, or the loop would not advance.
    for (std::size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
    return out;
}

TEST(ReaderHead, SizeLimitAtItsBoundary) {
    // Where the head ends decides, not how its bytes arrive: a whole oversized
    // head in one read is refused like one that trickles in.
    const struct {
        const char* name;
        std::string input;
        bool fits;
    } cases[] = {
        {"exactly the limit, a body behind", head_of_size(65536) + "tail", true},
        {"one byte over", head_of_size(65537), false},
        {"far over", head_of_size(100000) + "tail", false},
        {"no end within the limit", std::string(65537, 'a') + "\r\n\r\n", false},
    };
    // 1 MiB is longer than any input here, so pieces() returns the whole input as one read.
    const std::size_t one_read = std::size_t{1} << 20;
    for (const auto& c : cases) {
        // With pieces of 65535 the largest allowed head has its final line feed in the second
        // read, so the end mark itself is split at the limit.
        for (std::size_t piece : {one_read, std::size_t{1000}, std::size_t{4096}, std::size_t{65535}}) {
            Fixture f;
            auto r = f.reader(pieces(c.input, piece));
            auto head = f.run(r.read_head());
            if (c.fits) {
                ASSERT_TRUE(head) << c.name << ", pieces of " << piece << ": " << head.error().message;
                // The body behind the head does not count towards the limit: this input is 65540
                // bytes long, of which the head is exactly 65536.
                EXPECT_EQ(head->headers.at(0).value.size(), 65536u - 23u);
            } else {
                ASSERT_FALSE(head) << c.name << ", pieces of " << piece;
                EXPECT_EQ(head.error().message, "headers too large") << c.name << ", pieces of " << piece;
                EXPECT_EQ(head.error().kind, ErrorKind::invalid_data);
            }
        }
    }
    // 65,536 unread bytes are still within the limit: the end of the stream decides.
    Fixture f;
    // One byte fewer than the "no end within the limit" case has before its end mark, so the
    // outcome changes from too large to closed early.
    auto r = f.reader(pieces(std::string(65536, 'a'), 4096));
    auto head = f.run(r.read_head());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message, "connection closed before headers");
}

TEST(ReaderLine, LinesAndTheirLimit) {
    // The limit of 8192 bytes includes the line feed: 8191 + 1 just fits, while 8192 characters
    // before the line feed are refused.
    const std::string longest = std::string(8191, 'x') + "\n";
    struct Case {
        std::string input;
        std::vector<std::string> lines;
        std::string error;
    } cases[] = {
        {"1a;ext=1\r\nabc\n", {"1a;ext=1\r\n", "abc\n"}, ""},
        {longest, {longest}, ""},
        {std::string(8192, 'x') + "\n", {}, "line too long"},
        {"no end", {}, "short chunk line"},
        {"one\ntwo", {"one\n"}, "short chunk line"},
    };
    for (const auto& c : cases) {
        // Trying every split of a long line would cost too much, so long inputs get two piece
        // sizes. Pieces of 8192 fill the limit exactly in one read.
        std::vector<std::vector<std::string>> splits =
            c.input.size() < 100 ? fakes::every_split(c.input) : std::vector{pieces(c.input, 1000), pieces(c.input, 8192)};
        for (const auto& split : splits) {
            Fixture f;
            auto r = f.reader(split);
            for (const auto& want : c.lines) {
                auto line = f.run(r.read_line());
                ASSERT_TRUE(line) << line.error().message;
                EXPECT_EQ(str(*line), want);
            }
            // The good lines are read first, so the fault must show on the next read. For
            // "one\ntwo" the first line is returned, and the unfinished "two" is an error, not a
            // last line.
            if (!c.error.empty()) {
                auto line = f.run(r.read_line());
                ASSERT_FALSE(line);
                EXPECT_EQ(line.error().message, c.error);
            }
        }
    }
}

// Request bodies are framed anew; a fault ends the copy, and the bytes
// written stop where it lies.
TEST(ReaderBody, ChunkedRequestBodiesFramedAnew) {
    // 70000 is 11170 in hexadecimal (65536 + 4096 + 256 + 112), the size written in the large
    // chunk case.
    const std::string big(70000, 'x');
    struct Case {
        const char* name;
        std::string input;
        // What must have reached the destination, also when the copy fails. A size goes out before
        // its data is complete, so "5\r\nab" cut short leaves exactly "5\r\nab".
        std::string written;
        const char* error;  // nullptr: success
        ErrorKind kind = ErrorKind::invalid_data;
    } cases[] = {
        {"extensions and trailers dropped", "1a;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n3;q\r\nend\r\n0;z\r\nX-Sum: 9\r\n\r\nNEXT",
         "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n3\r\nend\r\n0\r\n\r\n", nullptr},
        {"sizes written plainly", "+0A \r\n0123456789\r\n0\r\n\r\n", "a\r\n0123456789\r\n0\r\n\r\n", nullptr},
        {"bare line feeds", "3\nabc\n0\nA: b\n\n", "3\r\nabc\r\n0\r\n\r\n", nullptr},
        {"no chunk", "0\r\n\r\n", "0\r\n\r\n", nullptr},
        {"large chunk", "11170\r\n" + big + "\r\n0\r\n\r\n", "11170\r\n" + big + "\r\n0\r\n\r\n", nullptr},
        {"smuggled request after the data", "5\r\nhello0\r\n\r\nGET /SMUGGLED HTTP/1.1\r\nHost: pc\r\n\r\n",
         "5\r\nhello", "bad chunk end"},
        {"carriage return alone", "5\r\nhello\rX\n0\r\n\r\n", "5\r\nhello", "bad chunk end"},
        {"bad size after a chunk", "3\r\nabc\r\nzz\r\n0\r\n\r\n", "3\r\nabc", "bad chunk size"},
        {"size too large", "2000001\r\n", "", "chunk too large"},
        {"cut in the data", "5\r\nab", "5\r\nab", "short body", ErrorKind::unexpected_eof},
        {"cut in the trailers", "1\r\na\r\n0\r\nX: 1", "1\r\na", "short chunk line", ErrorKind::unexpected_eof},
    };
    for (const auto& c : cases) {
        // Inputs up to 40 bytes run under every split; longer ones run whole and in pieces of
        // 1000.
        auto splits = c.input.size() <= 40 ? fakes::every_split(c.input)
                                           : std::vector{std::vector{c.input}, pieces(c.input, 1000)};
        for (const auto& split : splits) {
            Fixture f;
            auto r = f.reader(split);
            ScriptedStream dest(f.ctx.get_executor(), {});
            auto done = f.run(r.copy_chunked(dest, net::Chunks::reframed));
            // The line end after a chunk's data is held back until what follows has been read and
            // accepted. For "3\r\nabc\r\nzz" the output stops at "3\r\nabc", and trailers cut
            // short leave "1\r\na" with no final chunk, so the receiver cannot take a broken body
            // for a complete one.
            EXPECT_EQ(dest.written, c.written) << c.name << " in " << split.size() << " pieces";
            if (c.error) {
                ASSERT_FALSE(done) << c.name;
                EXPECT_EQ(done.error().message, c.error) << c.name;
                EXPECT_EQ(done.error().kind, c.kind) << c.name;
            } else {
                EXPECT_TRUE(done) << c.name << ": " << done.error().message;
            }
        }
    }
}

TEST(ReaderBody, CopyExactToBytes) {
    for (const auto& split : fakes::every_split("0123456789rest")) {
        Fixture f;
        auto r = f.reader(split);
        Bytes out;
        ASSERT_TRUE(f.run(r.copy_exact(out, 10)));
        EXPECT_EQ(str(out), "0123456789");
        Bytes rest;
        // Four bytes are left and five are asked for. The end of the stream is then an error, not
        // a shorter success.
        auto tail = f.run(r.copy_exact(rest, 5));
        ASSERT_FALSE(tail);
        EXPECT_EQ(tail.error().message, "short body");
        EXPECT_EQ(tail.error().kind, ErrorKind::unexpected_eof);
    }
}

TEST(ReaderBody, CopyOfNothingTouchesNoStream) {
    Fixture f;
    auto r = f.reader({"abc"});
    Bytes out;
    ASSERT_TRUE(f.run(r.copy_exact(out, 0)));
    // A length of zero must not start a read: on an open connection with no body it would wait for
    // bytes that need not come.
    EXPECT_EQ(r.stream().reads, 0u);
}

TEST(ReaderBody, CopyExactToAStream) {
    Fixture f;
    auto r = f.reader({"hello", " world", "!"});
    ScriptedStream dest(f.ctx.get_executor(), {});
    // "hello" now needs two writes, 3 + 2 bytes, and each must continue where the last one
    // stopped.
    dest.write_limit = 3;  // every write short: the copy must carry on
    ASSERT_TRUE(f.run(r.copy_exact(dest, 11)));
    EXPECT_EQ(dest.written, "hello world");
    // "hello" and " world" make up the 11 bytes, so "!" has not been pulled out of the stream.
    EXPECT_EQ(r.unread(), 0u);
}

TEST(ReaderBody, WriteFailures) {
    {
        Fixture f;
        auto r = f.reader({"hello"});
        ScriptedStream dest(f.ctx.get_executor(), {});
        // A write that succeeds but takes no bytes makes no progress; it has to end the copy as an
        // error, or the loop would go on for ever.
        dest.write_limit = 0;
        auto done = f.run(r.copy_exact(dest, 5));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, ErrorKind::write_zero);
    }
    {
        Fixture f;
        auto r = f.reader({"hello"});
        ScriptedStream dest(f.ctx.get_executor(), {});
        dest.write_fails = true;
        auto done = f.run(r.copy_exact(dest, 5));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().kind, ErrorKind::disconnected);
    }
}

TEST(ReaderBody, RestGivenBackIsReadFirst) {
    Fixture f;
    // The first read holds the head and "abc". The body is then joined from the returned rest and
    // the second read, 3 + 5 = 8 bytes.
    auto r = f.reader({"POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\nabc", "defgh"});
    auto head = f.run(r.read_head());
    ASSERT_TRUE(head);
    r.prefix(head->rest);
    // An empty prefix must leave the bytes given back before it in place.
    r.prefix({});
    Bytes body;
    ASSERT_TRUE(f.run(r.copy_exact(body, 8)));
    EXPECT_EQ(str(body), "abcdefgh");
}

TEST(ReaderBody, PrefixGoesInFrontOfUnreadBytes) {
    Fixture f;
    // One read brings in both lines, so "line two\n" is already buffered when the prefix is put in
    // front of it.
    auto r = f.reader({"line one\nline two\n"});
    auto first = f.run(r.read_line());
    ASSERT_TRUE(first);
    r.prefix(bytes("back "));
    auto second = f.run(r.read_line());
    ASSERT_TRUE(second);
    EXPECT_EQ(str(*second), "back line two\n");
    EXPECT_EQ(r.unread(), 0u);
}

TEST(ReaderBody, TakeUnreadEmptiesTheBuffer) {
    Fixture f;
    auto r = f.reader({"a\nbcd"});
    // Nothing has been read from the stream yet, so there is nothing to take; the call itself does
    // not read.
    EXPECT_TRUE(r.take_unread().empty());
    ASSERT_TRUE(f.run(r.read_line()));
    EXPECT_EQ(str(r.take_unread()), "bcd");
    EXPECT_EQ(r.unread(), 0u);
    // A head search after a prefix must see the new bytes, not resume past them.
    r.prefix(bytes("GET / HTTP/1.1\r\n\r\n"));
    auto head = f.run(r.read_head());
    ASSERT_TRUE(head) << head.error().message;
}

TEST(Deadline, ClosesAStalledStage) {
    Fixture f;
    // The script gives half a head and then hangs, so neither data nor an end of the stream can
    // finish the stage; the deadline has to.
    auto r = f.reader({"GET / HTTP/1.1\r\n"}, ScriptedStream::End::hang);
    auto head = f.run(net::with_deadline(r.stream(), std::chrono::milliseconds(20), r.read_head(),
                                         std::string("timed out waiting for /api/health")));
    ASSERT_FALSE(head);
    // The caller's text and the timed_out kind replace whatever error the interrupted read itself
    // ended with.
    EXPECT_EQ(head.error().message, "timed out waiting for /api/health");
    EXPECT_EQ(head.error().kind, ErrorKind::timed_out);
    EXPECT_TRUE(r.stream().closed);
}

TEST(Deadline, AStageThatEndsInTimeKeepsItsResult) {
    Fixture f;
    auto r = f.reader({"GET / HTTP/1.1\r\n\r\n"});
    auto head = f.run(net::with_deadline(r.stream(), std::chrono::seconds(30), r.read_head(), std::string("late")));
    ASSERT_TRUE(head);
    EXPECT_FALSE(r.stream().closed);
    // A second deadline on the same stream works after the first has ended. The stage fails by
    // itself at the end of the stream, and its own error comes through instead of "late".
    auto line = f.run(net::with_deadline(r.stream(), std::chrono::seconds(30), r.read_line(), std::string("late")));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message, "short chunk line");
}

}  // namespace

namespace {

// Both ends of one loopback TCP connection.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_pair(boost::asio::io_context& ctx) {
    using boost::asio::ip::tcp;
    // Port 0 lets the system choose a free port, which the client then reads from the acceptor.
    tcp::acceptor acceptor(ctx, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ctx);
    client.connect(acceptor.local_endpoint());
    // The connection is already waiting in the queue, so accept() returns at once. The acceptor
    // closes on return, which does not affect the accepted socket.
    return {std::move(client), acceptor.accept()};
}

// The reader over a real upstream connection on loopback, with a time limit.
TEST(ReaderUpstream, HeadOverLoopbackAndATimeLimitOnASilentPeer) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context ctx;
    auto [client, server] = loopback_pair(ctx);
    // This blocking write finishes before the context runs, because the few bytes fit in the
    // socket's buffer.
    asio::write(server, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")));

    net::Reader<net::Upstream> reader{net::Upstream(std::move(client))};
    auto head = fakes::run(ctx, net::with_deadline(reader.stream(), std::chrono::seconds(5), reader.read_head(),
                                                   std::string("timed out waiting for /")));
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->line, "HTTP/1.1 200 OK");
    reader.prefix(head->rest);
    Bytes body;
    ASSERT_TRUE(fakes::run(ctx, reader.copy_exact(body, 3)));
    EXPECT_EQ(str(body), "abc");

    // The peer now says nothing more: the limit closes the connection.
    auto line = fakes::run(ctx, net::with_deadline(reader.stream(), std::chrono::milliseconds(30), reader.read_line(),
                                                   std::string("timed out waiting for /")));
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message, "timed out waiting for /");
    // The deadline closes the connection as well as failing the read, so it cannot be used for
    // another request.
    EXPECT_FALSE(reader.stream().socket().is_open());
}

// A head taken without waiting: nothing yet means nothing (and no bytes
// lost), a head in halves is joined, and a closed peer is an error.
TEST(ReaderUpstream, HeadWithoutWaiting) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context ctx;
    auto [client, server] = loopback_pair(ctx);
    Reader<tcp::socket> reader(std::move(client));

    // The result has two layers: an empty outer value means no complete head yet, while a value
    // holds either a head or an error.
    EXPECT_FALSE(reader.read_head_now());
    asio::write(server, asio::buffer(std::string("GET /a HTTP/1.1\r\nHo")));
    // The half head stays in the reader. The cut falls inside the name "Host", so losing those
    // bytes would spoil the head joined below.
    EXPECT_FALSE(reader.read_head_now());
    asio::write(server, asio::buffer(std::string("st: x\r\n\r\nbody")));
    // The rest of the head may arrive late on a loaded machine; read_head() waits for it.
    auto head = reader.read_head_now();
    // This continues from the same buffer, so falling back to the waiting read repeats and loses
    // nothing.
    if (!head) head = fakes::run(ctx, reader.read_head());
    ASSERT_TRUE(*head) << (*head).error().message;
    EXPECT_EQ((*head)->line, "GET /a HTTP/1.1");
    reader.prefix((*head)->rest);
    Bytes body;
    ASSERT_TRUE(fakes::run(ctx, reader.copy_exact(body, 4)));
    EXPECT_EQ(str(body), "body");

    // The body has been read in full, so the next head search starts with no bytes and meets the
    // end of the stream.
    server.close();
    auto closed = fakes::run(ctx, reader.read_head());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, ErrorKind::unexpected_eof);
}

}  // namespace
