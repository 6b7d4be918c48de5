// A gate for the live tests that show a client streams: a second session
// holds a lock that one row of a query waits for, so the server cannot
// have produced that row, nor any after it, until the test opens the gate.
// A client that waits for the whole result would wait for ever; so the
// gate opens by itself after 30 s, and Open then reports that the test
// had to be rescued instead of hanging the suite.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace kelpotter::base::testing {

class Gate {
 public:
  // release lets the waiting row through; it runs once, under the gate's
  // lock, on the test's thread or the watchdog's.
  explicit Gate(std::function<void()> release) : release_(std::move(release)) {
    watchdog_ = std::jthread([this] {
      MutexLock lock(mu_);
      auto opened = [this]() KO_REQUIRES(mu_) { return opened_; };
      if (!cv_.WaitFor(mu_, std::chrono::seconds(30), opened)) {
        rescued_ = true;
        OpenLocked();
      }
    });
  }
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // true when the test opened the gate before the watchdog had to.
  bool Open() {
    MutexLock lock(mu_);
    OpenLocked();
    return !rescued_;
  }

 private:
  void OpenLocked() KO_REQUIRES(mu_) {
    if (opened_) return;
    opened_ = true;
    release_();
    cv_.SignalAll();
  }

  std::function<void()> release_;
  Mutex mu_;
  CondVar cv_;
  bool opened_ KO_GUARDED_BY(mu_) = false;
  bool rescued_ KO_GUARDED_BY(mu_) = false;
  std::jthread watchdog_;  // last: joined before the state it reads goes
};

}  // namespace kelpotter::base::testing
