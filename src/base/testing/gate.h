// A gate for the live tests that show a client streams: a second session
// holds a lock that one row of a query waits for, so the server cannot
// have produced that row, nor any after it, until the test opens the gate.
// A client that waits for the whole result would wait for ever; so the
// gate opens by itself after 30 s, and Open then reports that the test
// had to be rescued instead of hanging the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelpotter::base::testing {

class Gate {
 public:
  // release lets the waiting row through; it runs once, under the gate's
  // lock, on the test's thread or the watchdog's.
  explicit Gate(std::function<void()> release) : release_(std::move(release)) {
    watchdog_ = std::jthread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return opened_; })) {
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
    std::lock_guard lock(mu_);
    OpenLocked();
    return !rescued_;
  }

 private:
  void OpenLocked() {
    if (opened_) return;
    opened_ = true;
    release_();
    cv_.notify_all();
  }

  std::function<void()> release_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
  bool rescued_ = false;
  std::jthread watchdog_;  // last: joined before the state it reads goes
};

}  // namespace kelpotter::base::testing
