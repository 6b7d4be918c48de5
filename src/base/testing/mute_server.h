// Test support: a database server that hangs. It listens on a loopback
// port, accepts every connection, reads whatever the client sends and never
// answers, as a server whose process is stopped or wedged would.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testing/loopback.h"

namespace kelpotter::base::testing {

class MuteServer {
 public:
  MuteServer() {
    LoopbackListener listener = ListenOnLoopback();
    listener_ = listener.fd;
    if (listener.port == 0) return;
    port_ = listener.port;
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { Serve(); });
  }

  ~MuteServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
    for (int fd : accepted_) close(fd);
  }
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;

  // 0 when the listener could not be set up.
  int port() const { return port_; }

  // Waits until count connections have been accepted in all; false when
  // that has not happened within the bound (a safety net, not a timing).
  bool WaitForConnections(size_t count,
                          std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, bound, [&]() KO_REQUIRES(mu_) { return total_ >= count; });
  }

 private:
  void Serve() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({stop_[0], POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      {
        MutexLock lock(mu_);
        for (int fd : accepted_) fds.push_back({fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          MutexLock lock(mu_);
          accepted_.push_back(fd);
          ++total_;
          cv_.SignalAll();
        }
      }
      // What a client sends is read and dropped, so that it never waits
      // for room to write.
      char buf[4096];
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) {
          if (read(fds[i].fd, buf, sizeof buf) <= 0) Forget(fds[i].fd);
        } else if (fds[i].revents != 0) {
          Forget(fds[i].fd);
        }
      }
    }
  }

  void Forget(int fd) KO_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (auto& a : accepted_) {
      if (a == fd) {
        close(fd);
        a = accepted_.back();
        accepted_.pop_back();
        break;
      }
    }
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  Mutex mu_;
  CondVar cv_;
  std::vector<int> accepted_ KO_GUARDED_BY(mu_);  // open connections
  size_t total_ KO_GUARDED_BY(mu_) = 0;           // connections accepted so far
};

}  // namespace kelpotter::base::testing
