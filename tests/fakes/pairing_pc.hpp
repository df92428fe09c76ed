#pragma once
// A fake PC's pairing API: each POST /api/auth/pair takes the next of its
// pairing answers and each approval poll the next of its poll answers (the
// last one repeats). Every answer closes its connection, as the desk asks.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "certs.hpp"
#include "fake_pc.hpp"

namespace fakes {

// An answer with a JSON body that closes the connection.
PcReply json_reply(int status, const std::string& body);

// A whole success body.
std::string paired_json(const std::string& name = "Studio", const std::vector<std::string>& origins = {},
                        const std::string& pin = "");

class PairingPc {
public:
    PairingPc(boost::asio::io_context& io, std::vector<PcReply> pair_answers, std::vector<PcReply> poll_answers = {},
              const Cert* tls = nullptr);

    std::string origin() const { return pc_.origin(); }
    FakePc& pc() { return pc_; }
    int pair_requests() const;
    int polls() const;

private:
    struct Queues;
    std::shared_ptr<Queues> queues_;
    FakePc pc_;
};

}  // namespace fakes
