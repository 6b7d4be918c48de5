#include "cmd/kelpotter/interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>

namespace kelpotter::cmd {

// Sent by the guard's end to the watcher alone, which is the only thread
// that blocks it, so that the end does not wait for a tick.
constexpr int kWakeSignal = SIGUSR1;

InterruptGuard::InterruptGuard(ContextPtr ctx) : ctx_(std::move(ctx)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigset_t watched = set_;
  sigaddset(&watched, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &watched, &old_);
  watcher_ = std::thread([this, watched] {
    int seen = 0;
    // The tick only bounds how long the guard's end waits should its wake
    // signal be lost.
    timespec tick{0, 100'000'000};
    while (!stop_.load()) {
      int sig = sigtimedwait(&watched, nullptr, &tick);
      if (sig < 0 || sig == kWakeSignal) continue;
      if (++seen > 1) _exit(130);
      // Named, so that what the command reports says what stopped it
      // rather than "context canceled".
      ctx_->Cancel(sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM");
    }
  });
  if (!sigismember(&old_, kWakeSignal)) {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kWakeSignal);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
  }
}

InterruptGuard::~InterruptGuard() {
  stop_.store(true);
  pthread_kill(watcher_.native_handle(), kWakeSignal);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace kelpotter::cmd
