#pragma once
// What the desk server needs of the desk it serves: the state snapshot, the
// JSON actions and the maker's sites.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "result.hpp"
#include "web/sites.hpp"

namespace desk {

class Host {
public:
    virtual ~Host() = default;

    // The state snapshot, built afresh.
    virtual nlohmann::json snapshot() = 0;
    // One JSON action; the reply, or a ready message for the user.
    virtual boost::asio::awaitable<Result<nlohmann::json>> act(nlohmann::json body) = 0;
    virtual const web::Sites& sites() const = 0;
};

}  // namespace desk
