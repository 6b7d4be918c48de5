// Test support: a loopback TCP relay in front of a database server whose
// network fails in the middle of an answer. It relays every connection's
// bytes both ways until a client sends a message that holds a given text
// (the first such message over all connections); that message still reaches
// the server, and once the given number of bytes of what the server sends
// back has been relayed, the connection fails: it stalls (nothing more is
// relayed either way, and both sockets stay open, as behind a proxy that
// stops forwarding) or it is cut (both sides closed). Connections opened
// later are relayed as usual, or, when the whole network stalls, accepted
// and never relayed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/testing/relay.h"

namespace kelpotter::base::testing {

class StallProxy : public Relay {
 public:
  enum class Failure { kStall, kCut, kStallAll };

  // Relays to 127.0.0.1:server_port.
  StallProxy(int server_port, std::string trigger, size_t answer_bytes,
             Failure failure = Failure::kStall)
      : Relay(server_port, std::make_unique<Stall>(std::move(trigger), answer_bytes, failure)) {}

 private:
  class Stall final : public Behaviour {
   public:
    Stall(std::string trigger, size_t answer_bytes, Failure failure)
        : trigger_(std::move(trigger)), left_(answer_bytes), failure_(failure) {}

    bool Relays() override { return !(failed_ && failure_ == Failure::kStallAll); }

    Request OnRequest(int link, std::string_view bytes) override {
      if (failed_ && link == armed_) return Request::kDrop;
      if (armed_ < 0 && bytes.find(trigger_) != std::string_view::npos) armed_ = link;
      return Request::kForward;
    }

    Answer OnAnswer(int link, size_t bytes) override {
      if (link != armed_) return {bytes};
      const size_t pass = std::min(bytes, left_);
      left_ -= pass;
      if (pass == bytes) return {pass};
      failed_ = true;
      return {pass, failure_ == Failure::kCut ? Then::kCut : Then::kStall};
    }

   private:
    std::string trigger_;
    size_t left_;  // of the answer on the armed connection
    Failure failure_;
    int armed_ = -1;  // the connection that sent the trigger
    bool failed_ = false;
  };
};

}  // namespace kelpotter::base::testing
