// An animation clock for tests: its time moves only by Advance, and it
// ticks only when the test calls Tick, which returns once the animation
// thread has drawn the frame and waits for the next tick. Every frame a
// display draws is thus known before the test reads the output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "app/animation.h"

namespace kelpotter::app::testing {

class ManualAnimationClock final : public AnimationClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

  // One tick for a running animation; returns once it has been drawn, or
  // at once when the animation thread has ended.
  void Tick() {
    std::unique_lock lock(mu_);
    if (ended_) return;
    ++given_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return ended_ || (taken_ == given_ && waiting_); });
  }

  bool WaitTick(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ended_ = false;
    waiting_ = true;
    cv_.notify_all();
    bool ticked = cv_.wait(lock, stop, [this] { return taken_ < given_; });
    waiting_ = false;
    if (!ticked) {
      ended_ = true;
      cv_.notify_all();
      return false;
    }
    ++taken_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_{std::chrono::hours(1000)};
  int64_t given_ = 0;
  int64_t taken_ = 0;
  bool waiting_ = false;
  bool ended_ = false;
};

}  // namespace kelpotter::app::testing
