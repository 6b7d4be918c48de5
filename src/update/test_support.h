// What the tests of the update check and of the update notice share: a
// tiny HTTP server on 127.0.0.1, a scoped environment variable and a
// private cache folder, so that no test reaches the network or the user's
// own cache.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testing/scoped_env.h"

namespace kelpotter::update::testing {

using base::testing::ScopedEnv;

// A fresh folder standing in for the user's cache folder, removed at the
// end; the update check of the program's own environment is switched on.
class CacheHome {
 public:
  CacheHome() {
    char tmpl[] = "/tmp/ko-update-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp/ko-update-failed";
    xdg_.emplace("XDG_CACHE_HOME", dir_.c_str());
  }
  ~CacheHome() {
    xdg_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/kelp-otter/" + name; }

 private:
  std::string dir_;
  std::optional<ScopedEnv> xdg_;
};

struct Request {
  std::string head;  // request line and headers
  std::string Path() const {
    size_t a = head.find(' ');
    size_t b = head.find(' ', a + 1);
    return head.substr(a + 1, b - a - 1);
  }
  // The value of one header, by its exact name.
  std::string Header(const std::string& name) const {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    size_t start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// A whole response with Content-Length and Connection: close.
inline std::string HttpResponse(const std::string& status, const std::string& body,
                                const std::string& extra_headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

class HttpServer {
 public:
  using Handler = std::function<std::optional<std::string>(const Request&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpServer() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) close(fd);
    close(listen_fd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  std::string URL(const std::string& path = "/appcast.json") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Hits() const { return hits_.load(); }
  std::vector<Request> Requests() const {
    base::MutexLock lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd pf[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // A client on a loaded machine may be slow to send its request:
        // only one silent for a minute is taken as one that never will.
        if (poll(pf, 2, 60'000) <= 0 || pf[1].revents != 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      Request req{head.substr(0, head.find("\r\n\r\n"))};
      {
        base::MutexLock lock(mu_);
        requests_.push_back(req);
      }
      ++hits_;
      std::optional<std::string> answer = handler_(req);
      if (!answer) {
        held_.push_back(fd);
        continue;
      }
      size_t done = 0;
      while (done < answer->size()) {
        ssize_t n = write(fd, answer->data() + done, answer->size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      shutdown(fd, SHUT_WR);
      close(fd);
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> hits_{0};
  mutable base::Mutex mu_;
  std::vector<Request> requests_ KO_GUARDED_BY(mu_);
  std::vector<int> held_;  // the serving thread's alone
  std::thread thread_;
};

}  // namespace kelpotter::update::testing
