/*
 * Builds a small HTML page that names the busy machine and sends it with status 503.
 */
#include "proxy/busy.hpp"

#include "net/answer.hpp"
#include "net/rewrite.hpp"
#include "proxy/report.hpp"

namespace proxy {

std::string busy_page(std::string_view machine_name) {
    // The name is escaped so that characters such as < show as text instead of becoming markup.
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Busy</title></head>\n<body><p>" +
           net::html_escape(machine_name) +
           " is busy: too many requests are waiting. Try again in a moment.</p></body></html>\n";
}

boost::asio::awaitable<Status> busy(boost::asio::ip::tcp::socket& connection, Host& app,
                                    std::string_view machine_id) {
    std::string name = machine_name(app, machine_id);
    // Without a name the sentence on the page would lack its subject.
    if (name.empty()) name = "The PC";
    co_return co_await net::write_answer(connection, 503, "text/html; charset=utf-8", busy_page(name));
}

}  // namespace proxy
