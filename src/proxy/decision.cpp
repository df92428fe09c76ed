#include "proxy/decision.hpp"

namespace proxy {

namespace {

bool gateway_failure(int status) { return (status >= 502 && status <= 504) || (status >= 520 && status <= 530); }

}  // namespace

Step decide(const AfterAttempt& after) {
    // The PC may be doing it: no other route may get it, and only a route
    // found failing may end the wait for its answer.
    const bool bound = after.sent && !after.replayable;
    switch (after.outcome) {
        case Outcome::answered:
            return after.replayable && !after.last && gateway_failure(after.status) ? Step::next_route : Step::relay;
        case Outcome::failed: return bound || after.last ? Step::failure_page : Step::next_route;
        case Outcome::moved: return bound ? Step::wait_on : Step::move;
        case Outcome::dropped: return bound ? Step::failure_page : Step::move;
        case Outcome::bad_body: return Step::refuse;
        case Outcome::slow_body: return Step::time_out;
    }
    return Step::failure_page;
}

}  // namespace proxy
