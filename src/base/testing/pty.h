// Test support: a pseudo-terminal whose slave side a console test writes to.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kelpotter::base::testing {

// A pseudo-terminal in raw mode: the slave side is a real console for the
// reporter, the master side reads exactly what was drawn.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    file_ = fdopen(slave, "w");
  }
  ~Pty() {
    if (file_) std::fclose(file_);
    if (master_ >= 0) close(master_);
  }
  std::FILE* file() const { return file_; }
  // Everything written to the slave side so far. A pseudo-terminal hands
  // the bytes on to the master side on a kernel worker, not within the
  // write, so a pause in what arrives says nothing about whether more is
  // on its way; a mark written after the output and read back ends the
  // drain instead, since the bytes keep their order.
  std::string Drain() {
    static constexpr std::string_view kMark = "\x02kelp-otter pty drained\x03";
    if (file_ == nullptr) return "";
    std::fflush(file_);
    if (write(fileno(file_), kMark.data(), kMark.size()) != static_cast<ssize_t>(kMark.size())) {
      return "";
    }
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // A bound against a hang only.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out.ends_with(kMark) && std::chrono::steady_clock::now() < until) {
      const int ready = poll(&p, 1, 1000);
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      if (ready < 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    if (out.ends_with(kMark)) out.resize(out.size() - kMark.size());
    return out;
  }

 private:
  int master_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace kelpotter::base::testing
