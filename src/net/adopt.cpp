#include "net/adopt.hpp"

namespace net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Asio keeps its own record of a descriptor's mode and of whether it may be
// a duplicate; there is no public way to set either.
class AdoptedSocket : public tcp::socket {
public:
    explicit AdoptedSocket(const asio::any_io_executor& executor) : tcp::socket(executor) {}
    void tell(bool non_blocking) {
        namespace ops = asio::detail::socket_ops;
        auto& state = impl_.get_implementation().state_;
        if (non_blocking) state |= ops::user_set_non_blocking | ops::internal_non_blocking;
        state &= static_cast<ops::state_type>(~ops::possible_dup);
    }
};

}  // namespace

std::optional<tcp::socket> adopt(int fd, tcp protocol, const asio::any_io_executor& executor, bool non_blocking,
                                 boost::system::error_code& ec) {
    AdoptedSocket socket(executor);
    socket.assign(protocol, fd, ec);
    if (ec) return std::nullopt;
    socket.tell(non_blocking);
    return tcp::socket(std::move(socket));
}

}  // namespace net
