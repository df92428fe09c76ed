#pragma once
// What a request does after one attempt on a route, as one rule, so that a
// failure, a move of the route in use and a bad body cannot disagree.

namespace proxy {

// How an attempt on a route ended.
enum class Outcome {
    answered,  // an answer head came
    failed,    // no answer: the route failed, or the exchange broke
    moved,     // the route in use left this route while the request waited on it
    dropped,   // the route watcher found this route failing while the request waited on it
    bad_body,  // the browser's request body broke its framing
    slow_body, // the browser's request body came too slowly
};

enum class Step {
    relay,         // the answer goes to the browser
    next_route,    // the plan's next route; an answer is dropped unseen
    move,          // the route now in use, then the rest of the plan
    wait_on,       // keep waiting for this route's own answer
    failure_page,  // the route-failure page
    refuse,        // 400 with the error's text
    time_out,      // 408 with the error's text
};

struct AfterAttempt {
    Outcome outcome;
    bool replayable;  // may go to another route
    bool sent;        // request bytes may have reached the PC
    bool last;        // the plan's last route
    int status = 0;   // of an answer; 0 when it has none
};

Step decide(const AfterAttempt& after);

}  // namespace proxy
