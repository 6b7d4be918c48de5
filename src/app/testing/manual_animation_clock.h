// An animation clock for tests: its time moves only by Advance, and it
// ticks only when the test calls Tick, which returns once the animation
// thread has drawn the frame and waits for the next tick. Every frame a
// display draws is thus known before the test reads the output.
#pragma once

#include <cstdint>

#include "app/animation.h"
#include "base/mutex.h"

namespace kelpotter::app::testing {

class ManualAnimationClock final : public AnimationClock {
 public:
  TimePoint Now() override {
    base::MutexLock lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    base::MutexLock lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

  // One tick for a running animation; returns once it has been drawn, or
  // at once when the animation thread has ended.
  void Tick() {
    base::MutexLock lock(mu_);
    if (ended_) return;
    ++given_;
    cv_.SignalAll();
    cv_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return ended_ || (taken_ == given_ && waiting_); });
  }

  bool WaitTick(std::stop_token stop) override {
    base::MutexLock lock(mu_);
    ended_ = false;
    waiting_ = true;
    cv_.SignalAll();
    bool ticked = cv_.Wait(mu_, stop, [this]() KO_REQUIRES(mu_) { return taken_ < given_; });
    waiting_ = false;
    if (!ticked) {
      ended_ = true;
      cv_.SignalAll();
      return false;
    }
    ++taken_;
    return true;
  }

 private:
  base::Mutex mu_;
  base::StoppableCondVar cv_;
  TimePoint now_ KO_GUARDED_BY(mu_) = TimePoint(std::chrono::hours(1000));
  int64_t given_ KO_GUARDED_BY(mu_) = 0;
  int64_t taken_ KO_GUARDED_BY(mu_) = 0;
  bool waiting_ KO_GUARDED_BY(mu_) = false;
  bool ended_ KO_GUARDED_BY(mu_) = false;
};

}  // namespace kelpotter::app::testing
