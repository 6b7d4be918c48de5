// Test support: a loopback TCP relay in front of a database server that
// loses the answer to a COMMIT. It relays every connection's bytes both ways
// until a client has sent its n-th COMMIT statement (counted over all
// connections); that message still reaches the server, and when the
// server's answer comes back the relay drops it and closes both sides of
// that connection, as a network that fails at the worst moment would. The
// server has then decided the commit, while the client never hears how.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/testing/relay.h"

namespace kelpotter::base::testing {

class CommitCutProxy : public Relay {
 public:
  // Relays to 127.0.0.1:server_port and cuts the cut_at-th COMMIT (from 1).
  CommitCutProxy(int server_port, int cut_at)
      : Relay(server_port, std::make_unique<CutCommit>(cut_at)) {}

  // Waits until the cut has happened: the COMMIT was relayed, the server
  // answered and neither side got the other's next byte. False when that
  // has not happened within the bound (a safety net, not a timing).
  bool WaitForCut(std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    return WaitForFailure(bound);
  }

 private:
  class CutCommit final : public Behaviour {
   public:
    explicit CutCommit(int cut_at) : cut_at_(cut_at) {}

    Request OnRequest(int link, std::string_view bytes) override {
      if (EndsInCommit(bytes) && ++commits_ == cut_at_) cutting_ = link;
      return Request::kForward;
    }

    Answer OnAnswer(int link, size_t bytes) override {
      if (link != cutting_) return {bytes};
      return {0, Then::kCut};
    }

   private:
    // A COMMIT statement ends its message: PostgreSQL's query text ends in a
    // zero byte, MariaDB's command in the text itself. Statements that only
    // name COMMIT somewhere (ON COMMIT DROP) go on.
    static bool EndsInCommit(std::string_view chunk) {
      if (chunk.ends_with('\0')) chunk.remove_suffix(1);
      return chunk.ends_with("COMMIT");
    }

    int cut_at_;
    int commits_ = 0;
    int cutting_ = -1;  // the connection whose COMMIT is cut
  };
};

}  // namespace kelpotter::base::testing
