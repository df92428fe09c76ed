/*
 * Formats an HTTP/1.1 answer in memory and sends it in two writes, head first; a failed write ends
 * it there and its error goes to the caller.
 */
#include "net/answer.hpp"

#include "net/reader.hpp"

namespace net {

namespace asio = boost::asio;

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 421: return "Misdirected Request";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        // 200 ends here too; a newly used status needs its own case above.
        default: return "OK";
    }
}

std::string answer_head(std::uint16_t status, std::string_view content_type, std::size_t length,
                        std::string_view more) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head.append(reason_phrase(status)).append("\r\nContent-Type: ").append(content_type);
    head.append("\r\nContent-Length: ").append(std::to_string(length));
    // `more` goes in as it is: if its last line lacks CR LF, the one added here ends only that
    // header, and the body is read as further headers.
    head.append("\r\nConnection: close\r\nCache-Control: no-store\r\n").append(more).append("\r\n");
    return head;
}

asio::awaitable<Status> write_answer(asio::ip::tcp::socket& connection, std::uint16_t status,
                                     std::string_view content_type, std::string_view body, std::string_view more) {
    // Lives in the coroutine's frame across both writes; `body` is only a view, so the caller
    // keeps its bytes alive until this is done.
    const std::string head = answer_head(status, content_type, body.size(), more);
    if (auto w = co_await write_all(connection, bytes_of(head)); !w) co_return w;
    co_return co_await write_all(connection, bytes_of(body));
}

}  // namespace net
