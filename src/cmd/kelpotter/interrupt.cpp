#include "cmd/kelpotter/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>

namespace kelpotter::cmd {

InterruptGuard::InterruptGuard(ContextPtr ctx) : ctx_(std::move(ctx)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  watcher_ = std::thread([this] {
    int seen = 0;
    // The tick only bounds how long the guard's end waits for the watcher.
    timespec tick{0, 100'000'000};
    while (!stop_.load()) {
      if (sigtimedwait(&set_, nullptr, &tick) < 0) continue;
      if (++seen > 1) _exit(130);
      ctx_->Cancel();
    }
  });
}

InterruptGuard::~InterruptGuard() {
  stop_.store(true);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace kelpotter::cmd
