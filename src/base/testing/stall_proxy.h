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

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testing/loopback.h"

namespace kelpotter::base::testing {

class StallProxy {
 public:
  enum class Failure { kStall, kCut, kStallAll };

  // Relays to 127.0.0.1:server_port.
  StallProxy(int server_port, std::string trigger, size_t answer_bytes,
             Failure failure = Failure::kStall)
      : server_port_(server_port),
        trigger_(std::move(trigger)),
        answer_bytes_(answer_bytes),
        failure_(failure) {
    LoopbackListener listener = ListenOnLoopback();
    listener_ = listener.fd;
    if (listener.port == 0) return;
    port_ = listener.port;
    accepter_ = std::thread([this] { Accept(); });
  }

  ~StallProxy() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      MutexLock lock(mu_);
      stopping_ = true;
      for (auto& link : links_) link->Shut();
    }
    cv_.SignalAll();
    for (auto& link : links_) {
      for (auto& t : link->relays) {
        if (t.joinable()) t.join();
      }
      close(link->client);
      close(link->server);
    }
    for (int fd : held_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }

  // Waits until the connection has failed. False when that has not happened
  // within the bound (a safety net, not a timing).
  bool WaitForFailure(std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, bound, [this]() KO_REQUIRES(mu_) { return failed_; });
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    bool armed = false;   // the trigger went to the server; guarded by mu_
    bool failed = false;  // nothing more is relayed; guarded by mu_
    std::thread relays[2];
    void Shut() {
      shutdown(client, SHUT_RDWR);
      shutdown(server, SHUT_RDWR);
    }
  };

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
      {
        MutexLock lock(mu_);
        if (failed_ && failure_ == Failure::kStallAll) {
          held_.push_back(client);
          continue;
        }
      }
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

  // The link fails now.
  void Fail(Link& link) KO_REQUIRES(mu_) {
    link.failed = true;
    failed_ = true;
    if (failure_ == Failure::kCut) link.Shut();
    cv_.SignalAll();
    // A stalled link holds both relays here until the proxy ends; what the
    // client sends meanwhile is read and dropped.
    cv_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return stopping_; });
  }

  void ToServer(Link& link) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(link.client, buf, sizeof buf);
      if (n <= 0) break;
      {
        MutexLock lock(mu_);
        if (link.failed) {
          if (failure_ != Failure::kCut) continue;
          break;
        }
        if (!triggered_ && std::string_view(buf, static_cast<size_t>(n)).find(trigger_) !=
                               std::string_view::npos) {
          triggered_ = true;
          link.armed = true;
        }
      }
      if (!WriteAll(link.server, buf, static_cast<size_t>(n))) break;
    }
    shutdown(link.server, SHUT_WR);
  }

  void ToClient(Link& link) {
    char buf[16384];
    size_t left = answer_bytes_;
    for (;;) {
      ssize_t n = read(link.server, buf, sizeof buf);
      if (n <= 0) break;
      size_t pass = static_cast<size_t>(n);
      {
        MutexLock lock(mu_);
        if (link.failed) return;
        if (link.armed) {
          if (left == 0) {
            Fail(link);
            return;
          }
          pass = std::min(pass, left);
          left -= pass;
        }
      }
      if (!WriteAll(link.client, buf, pass)) break;
      if (pass < static_cast<size_t>(n)) {
        MutexLock lock(mu_);
        Fail(link);
        return;
      }
    }
    shutdown(link.client, SHUT_WR);
  }

  int server_port_;
  std::string trigger_;
  size_t answer_bytes_;
  Failure failure_;
  int listener_ = -1;
  int port_ = 0;
  std::thread accepter_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Link>> links_ KO_GUARDED_BY(mu_);
  std::vector<int> held_ KO_GUARDED_BY(mu_);  // connections never relayed
  bool triggered_ KO_GUARDED_BY(mu_) = false;
  bool failed_ KO_GUARDED_BY(mu_) = false;
  bool stopping_ KO_GUARDED_BY(mu_) = false;
};

}  // namespace kelpotter::base::testing
