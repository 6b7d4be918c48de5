#include "datasource/access/socket_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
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
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - Clock::now()).count();
      if (left <= 0) {
        KO_TRY(ctx.Err());
        return short{0};
      }
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int rc = poll(p, 2, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail("wait for the server: " + base::ErrnoText(errno));
    }
    if (p[0].revents != 0 && p[1].revents == 0) return p[0].revents;
    // A signal of the wake-up descriptor means the context ended: the check
    // at the top of the loop returns its error.
  }
}

}  // namespace kelpotter::datasource
