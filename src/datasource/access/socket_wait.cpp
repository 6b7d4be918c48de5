/*
 * Blocks on a socket with poll while staying responsive to a context. WaitForSocket polls the
 * socket beside an eventfd that the cancellation hook writes to, and loops until one of them or
 * the time limit decides. Separately, GatherBytesOf sizes a low-water mark that GatherOnSocket
 * sets for one bounded wait and then puts back to 1.
 */
#include "datasource/access/socket_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/files.h"

namespace kelpotter::datasource {
namespace {

using Clock = std::chrono::steady_clock;

class WakeFd {
 public:
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void Signal() const {
    uint64_t one = 1;
    // A full counter already wakes the waiter; nothing else can fail here.
    (void)!write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace

Result<short> WaitForSocket(const Context& ctx, int fd, short events,
                            std::optional<Clock::time_point> give_up) {
  if (auto dl = ctx.Deadline(); dl && (!give_up || *dl < *give_up)) give_up = *dl;
  WakeFd wake;
  if (wake.fd() < 0) return Fail("eventfd: " + base::ErrnoText(errno));
  // The guard goes before the descriptor: a cancellation on another thread
  // never writes to a closed descriptor.
  auto guard = ctx.OnCancel([&wake] { wake.Signal(); });
  for (;;) {
    KO_TRY(ctx.Err());
    int timeout_ms = -1;
    if (give_up) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning on a timeout of 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - Clock::now()).count();
      if (left <= 0) {
        // The limit may be the context's own deadline, passed since the check above; its error
        // then takes precedence over the 0.
        KO_TRY(ctx.Err());
        return short{0};
      }
      // The cap keeps the value within int; a longer wait just goes round the loop again.
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int rc = poll(p, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail("wait for the server: " + base::ErrnoText(errno));
    }
    // Revents can also carry POLLERR or POLLHUP, which poll reports unasked. If both descriptors
    // fire, the context wins.
    if (p[0].revents != 0 && p[1].revents == 0) return p[0].revents;
    // A signal of the wake-up descriptor means the context ended: the check
    // at the top of the loop returns its error.
  }
}

int GatherBytesOf(int fd, int most) {
  int domain = 0, rcvbuf = 0;
  socklen_t len = sizeof domain;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
      (domain != AF_INET && domain != AF_INET6)) {
    return 0;
  }
  len = sizeof rcvbuf;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) != 0) return 0;
  // With a 131072-byte buffer and most at 65536, this gives 32768.
  const int gather = std::min(most, rcvbuf / 4);
  return gather > 1 ? gather : 0;
}

int GatherOnSocket(int fd, int bytes, std::chrono::microseconds longest) {
  if (bytes <= 1 || ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0) return 0;
  pollfd p{fd, POLLIN, 0};
  timespec wait_for{static_cast<time_t>(longest.count() / 1000000),
                    static_cast<long>(longest.count() % 1000000 * 1000)};
  (void)::ppoll(&p, 1, &wait_for, nullptr);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) != 0) {
    // Saved first, since shutdown may overwrite errno.
    const int err = errno;
    ::shutdown(fd, SHUT_RDWR);
    return err;
  }
  return 0;
}

}  // namespace kelpotter::datasource
