// Test support: a pseudo-terminal whose slave side a console test writes to.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
  std::string Drain() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace kelpotter::base::testing
