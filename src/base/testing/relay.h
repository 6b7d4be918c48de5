// Test support: a loopback TCP relay in front of a database server, whose
// network fails as a behaviour decides. Every accepted connection is
// relayed to the server both ways, one thread per direction; the behaviour
// sees each chunk as it comes and says whether it goes on, and when an
// answer from the server stops being relayed, whether the connection is
// then cut (both sides closed) or stalls (nothing more reaches the client,
// and both sockets stay open, as behind a proxy that stops forwarding).
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testing/loopback.h"

namespace kelpotter::base::testing {

class Relay {
 public:
  // What the relay does with its traffic. Every call runs under the
  // relay's lock, so a behaviour's own state needs no lock of its own.
  // Connections are numbered from 0 in the order they are accepted.
  class Behaviour {
   public:
    virtual ~Behaviour() = default;
    // A new connection: false to accept it and never relay it.
    virtual bool Relays() { return true; }
    enum class Request {
      kForward,  // the bytes go to the server
      kDrop,     // read and dropped
      kEnd,      // the client's direction ends
    };
    virtual Request OnRequest(int link, std::string_view bytes) = 0;
    enum class Then { kGoOn, kCut, kStall };
    struct Answer {
      size_t pass;  // how many of the bytes go to the client
      Then then = Then::kGoOn;
    };
    virtual Answer OnAnswer(int link, size_t bytes) = 0;
  };

  // Relays to 127.0.0.1:server_port.
  Relay(int server_port, std::unique_ptr<Behaviour> behaviour)
      : server_port_(server_port), behaviour_(std::move(behaviour)) {
    LoopbackListener listener = ListenOnLoopback();
    listener_ = listener.fd;
    if (listener.port == 0) return;
    port_ = listener.port;
    accepter_ = std::thread([this] { Accept(); });
  }

  ~Relay() {
    // A listening socket shut down wakes its accept; a connection shut down
    // wakes the reads of both its relays, and a stalled one is let go.
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    // The accepter is gone, so no link is added any more; the relays keep
    // their links, which the moved vector still owns.
    std::vector<std::unique_ptr<Link>> links;
    std::vector<int> held;
    {
      MutexLock lock(mu_);
      stopping_ = true;
      for (auto& link : links_) link->Shut();
      links = std::move(links_);
      held = std::move(held_);
    }
    cv_.SignalAll();
    for (auto& link : links) {
      for (auto& t : link->relays) {
        if (t.joinable()) t.join();
      }
      close(link->client);
      close(link->server);
    }
    for (int fd : held) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }

  // Waits until a connection has been cut or has stalled; a stalled one
  // counts once its client has taken in every byte that got through. False
  // when that has not happened within the bound (a safety net, not a
  // timing).
  bool WaitForFailure(std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, bound, [this]() KO_REQUIRES(mu_) { return failed_; });
  }

  // The client's own port on the first connection that failed, by which a
  // test finds that connection on the client's side; 0 before any failed.
  int FailedClientPort() {
    MutexLock lock(mu_);
    return failed_client_port_;
  }

 private:
  struct Link {
    int id = 0;
    int client = -1;
    int server = -1;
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

  static int PeerPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }

  // Returns once the client's side has taken in every byte sent to it on
  // fd (nothing is left unacknowledged), so that a stall is announced only
  // when the client holds all it will ever get: a test that then sees the
  // client waiting knows it waits for what never comes. The bytes cross
  // loopback at once on an idle machine, later on a loaded one; the count
  // the kernel keeps, not a pause, decides.
  void AwaitDelivery(int fd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int unacknowledged = 0;
      if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) return;
      if (std::chrono::steady_clock::now() >= until) return;
      {
        MutexLock lock(mu_);
        if (stopping_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Accept() {
    for (;;) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      {
        MutexLock lock(mu_);
        if (!behaviour_->Relays()) {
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
      link->id = static_cast<int>(links_.size()) - 1;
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
      Behaviour::Request what;
      {
        MutexLock lock(mu_);
        what = behaviour_->OnRequest(link.id, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (what == Behaviour::Request::kDrop) continue;
      if (what == Behaviour::Request::kEnd) break;
      if (!WriteAll(link.server, buf, static_cast<size_t>(n))) break;
    }
    shutdown(link.server, SHUT_WR);
  }

  void ToClient(Link& link) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(link.server, buf, sizeof buf);
      if (n <= 0) break;
      Behaviour::Answer answer;
      {
        MutexLock lock(mu_);
        answer = behaviour_->OnAnswer(link.id, static_cast<size_t>(n));
      }
      if (answer.pass > 0 && !WriteAll(link.client, buf, answer.pass)) break;
      if (answer.then == Behaviour::Then::kGoOn) continue;
      if (answer.then == Behaviour::Then::kStall) AwaitDelivery(link.client);
      MutexLock lock(mu_);
      if (!failed_) failed_client_port_ = PeerPort(link.client);
      failed_ = true;
      if (answer.then == Behaviour::Then::kCut) link.Shut();
      cv_.SignalAll();
      // A stalled link holds this relay here until the relay ends; what
      // the client sends meanwhile is for the behaviour to drop.
      if (answer.then == Behaviour::Then::kStall) cv_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return stopping_; });
      return;
    }
    shutdown(link.client, SHUT_WR);
  }

  int server_port_;
  std::unique_ptr<Behaviour> behaviour_ KO_PT_GUARDED_BY(mu_);
  int listener_ = -1;
  int port_ = 0;
  std::thread accepter_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Link>> links_ KO_GUARDED_BY(mu_);
  std::vector<int> held_ KO_GUARDED_BY(mu_);  // connections never relayed
  bool failed_ KO_GUARDED_BY(mu_) = false;
  int failed_client_port_ KO_GUARDED_BY(mu_) = 0;
  bool stopping_ KO_GUARDED_BY(mu_) = false;
};

}  // namespace kelpotter::base::testing
