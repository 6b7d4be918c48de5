// Test support: a loopback TCP relay in front of a database server that
// loses the answer to a COMMIT. It relays every connection's bytes both ways
// until a client has sent its n-th COMMIT statement (counted over all
// connections); that message still reaches the server, and when the
// server's answer comes back the relay drops it and closes both sides of
// that connection, as a network that fails at the worst moment would. The server has then decided
// the commit, while the client never hears how.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testing/loopback.h"

namespace kelpotter::base::testing {

class CommitCutProxy {
 public:
  // Relays to 127.0.0.1:server_port and cuts the cut_at-th COMMIT (from 1).
  CommitCutProxy(int server_port, int cut_at) : server_port_(server_port), cut_at_(cut_at) {
    LoopbackListener listener = ListenOnLoopback();
    listener_ = listener.fd;
    if (listener.port == 0) return;
    port_ = listener.port;
    accepter_ = std::thread([this] { Accept(); });
  }

  ~CommitCutProxy() {
    // A listening socket shut down wakes its accept; a connection shut down
    // wakes the reads of both its relays.
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      MutexLock lock(mu_);
      for (auto& link : links_) link->Shut();
    }
    for (auto& link : links_) {
      for (auto& t : link->relays) {
        if (t.joinable()) t.join();
      }
      close(link->client);
      close(link->server);
    }
    if (listener_ >= 0) close(listener_);
  }
  CommitCutProxy(const CommitCutProxy&) = delete;
  CommitCutProxy& operator=(const CommitCutProxy&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }

  // Waits until the cut has happened: the COMMIT was relayed, the server
  // answered and neither side got the other's next byte. False when that
  // has not happened within the bound (a safety net, not a timing).
  bool WaitForCut(std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, bound, [this]() KO_REQUIRES(mu_) { return cut_done_; });
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    bool cutting = false;  // the cut COMMIT went to the server; guarded by mu_
    std::thread relays[2];
    void Shut() {
      shutdown(client, SHUT_RDWR);
      shutdown(server, SHUT_RDWR);
    }
  };

  // A COMMIT statement ends its message: PostgreSQL's query text ends in a
  // zero byte, MariaDB's command in the text itself. Statements that only
  // name COMMIT somewhere (ON COMMIT DROP) go on.
  static bool EndsInCommit(std::string_view chunk) {
    if (chunk.ends_with('\0')) chunk.remove_suffix(1);
    return chunk.ends_with("COMMIT");
  }

  static bool WriteAll(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void Accept() {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = LoopbackAddress(server_port_);
      if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(client);
        if (server >= 0) close(server);
        continue;
      }
      MutexLock lock(mu_);
      auto& link = links_.emplace_back(std::make_unique<Link>());
      link->client = client;
      link->server = server;
      link->relays[0] = std::thread([this, l = link.get()] { ToServer(*l); });
      link->relays[1] = std::thread([this, l = link.get()] { ToClient(*l); });
    }
  }

  void ToServer(Link& link) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(link.client, buf, sizeof buf);
      if (n <= 0) break;
      if (EndsInCommit(std::string_view(buf, static_cast<size_t>(n)))) {
        MutexLock lock(mu_);
        if (++commits_ == cut_at_) link.cutting = true;
      }
      if (!WriteAll(link.server, buf, static_cast<size_t>(n))) break;
    }
    shutdown(link.server, SHUT_WR);
  }

  void ToClient(Link& link) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(link.server, buf, sizeof buf);
      if (n <= 0) break;
      {
        MutexLock lock(mu_);
        if (link.cutting) {
          link.Shut();
          cut_done_ = true;
          cv_.SignalAll();
          return;
        }
      }
      if (!WriteAll(link.client, buf, static_cast<size_t>(n))) break;
    }
    shutdown(link.client, SHUT_WR);
  }

  int server_port_;
  int cut_at_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accepter_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Link>> links_ KO_GUARDED_BY(mu_);
  int commits_ KO_GUARDED_BY(mu_) = 0;
  bool cut_done_ KO_GUARDED_BY(mu_) = false;
};

}  // namespace kelpotter::base::testing
