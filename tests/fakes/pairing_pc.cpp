/*
 * Answers pairing and approval requests from two prepared lists, using a FakePc for the network
 * side. The script lambda picks the list by request line, and Queues::next counts the request and
 * chooses the reply under one mutex, since connections may ask concurrently.
 */
#include "pairing_pc.hpp"

#include <nlohmann/json.hpp>

namespace fakes {

struct PairingPc::Queues {
    std::mutex mutex;
    std::vector<PcReply> pair, polls;
    int pair_count = 0, poll_count = 0;

    // The index stops at the last entry: with two replies, requests 1, 2 and 3 get entries 0, 1
    // and 1. Requests are counted even when the list is empty and the answer is a 404.
    PcReply next(std::vector<PcReply>& list, int& count) {
        std::lock_guard lock(mutex);
        std::size_t at = static_cast<std::size_t>(count++);
        if (list.empty()) return json_reply(404, "{}");
        return list[std::min(at, list.size() - 1)];
    }
};

PcReply json_reply(int status, const std::string& body) {
    PcReply reply = answer(status, body, "Content-Type: application/json\r\n");
    reply.close = true;
    return reply;
}

std::string paired_json(const std::string& name, const std::vector<std::string>& origins, const std::string& pin) {
    nlohmann::json body = {{"access_token", "acc-secret"}, {"refresh_token", "ref-secret"}, {"expires_in", 3600}};
    body["host"] = {{"name", name}, {"origins", origins}};
    if (!pin.empty()) body["pin"] = pin;
    return body.dump();
}

PairingPc::PairingPc(boost::asio::io_context& io, std::vector<PcReply> pair_answers, std::vector<PcReply> poll_answers,
                     const Cert* tls)
    : queues_(std::make_shared<Queues>()),
      pc_(
          io,
          [q = queues_](const PcRequest& r) {
              // The lambda owns a share of the queues because FakePc's coroutines can outlive this
              // object. The trailing space requires the exact path without a query.
              if (r.line.starts_with("POST /api/auth/pair ")) return q->next(q->pair, q->pair_count);
              if (r.line.starts_with("GET /api/auth/approval?")) return q->next(q->polls, q->poll_count);
              return json_reply(404, "{}");
          },
          tls) {
    queues_->pair = std::move(pair_answers);
    queues_->polls = std::move(poll_answers);
}

int PairingPc::pair_requests() const {
    std::lock_guard lock(queues_->mutex);
    return queues_->pair_count;
}

int PairingPc::polls() const {
    std::lock_guard lock(queues_->mutex);
    return queues_->poll_count;
}

}  // namespace fakes
