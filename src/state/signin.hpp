#pragma once
// Sign-in through the system browser, where passkeys work, brought back into
// the desk window.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "result.hpp"
#include "sys/locked.hpp"

namespace state {

class App;

class Signin {
public:
    explicit Signin(App& app) : app_(app) {}
    Signin(const Signin&) = delete;
    Signin& operator=(const Signin&) = delete;

    // Asks the account site in the background (on `runtime`) whether sign-in
    // may go through the system browser, when the kept answer is missing or stale.
    void refresh_support(boost::asio::any_io_executor runtime);
    void set_support(bool supported);
    // Whether it took the window's navigation to `address` over.
    bool take(std::string_view address);
    // The action `finish_signin`: checks the answer that came back and shows it in the window.
    Status finish(const nlohmann::json& body);

    // True while a support check runs.
    std::atomic<bool> checking{false};

private:
    using Clock = std::chrono::steady_clock;
    // The sign-in this desk handed to the system browser.
    struct Pending {
        std::string state;
        Clock::time_point started;
    };

    App& app_;
    sys::Locked<std::optional<std::pair<bool, Clock::time_point>>> support_;  // the answer and when it came
    sys::Locked<std::optional<Pending>> pending_;
};

}  // namespace state
