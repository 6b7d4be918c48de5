// Ctrl-C and termination requests while a command works on the databases.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace kelpotter::cmd {

// Turns the first SIGINT or SIGTERM into a cancellation of ctx with the
// reason "interrupted by SIGINT" (or SIGTERM), so that the command stops at
// its next safe point (a write batch in flight is rolled
// back), reports what it did and writes its closing events; a second signal
// ends the process at once with status 130. The signals are blocked on the
// calling thread while the guard lives (threads started meanwhile inherit
// the mask) and taken by one watcher thread; the old mask comes back when
// the guard ends.
class InterruptGuard {
 public:
  explicit InterruptGuard(ContextPtr ctx);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  ContextPtr ctx_;
  sigset_t set_;
  sigset_t old_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace kelpotter::cmd
