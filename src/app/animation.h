// The time of the console displays that animate: the animated status line
// of one runner (progress.h) and the live job lines of a batch run
// (batch/internal.h). Both draw a face that changes on every tick of 120 ms
// and elapsed times read from one clock. A test hands in a clock that it
// sets and ticks by hand, so that every frame and every elapsed text is
// known before it is drawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

namespace kelpotter::app {

inline constexpr std::chrono::milliseconds kAnimationTick{120};

// The face of frame n: "(^_^)", "(o_o)", "(O_O)", "(o_o)", "(^_^)",
// "(>_<)", "(^_^)", "(o_o)", then again from the first.
std::string_view AnimationFace(int64_t frame);

class AnimationClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~AnimationClock() = default;
  // Any thread.
  virtual TimePoint Now() = 0;
  // Called by one animation thread at a time: blocks until the next tick
  // (true) or until stop is requested (false, at once when it already is).
  virtual bool WaitTick(std::stop_token stop) = 0;
};

// The monotonic clock, ticking every period. Like a ticker, it drops the
// ticks a slow animation thread missed instead of making up for them in a
// burst of draws.
std::unique_ptr<AnimationClock> NewSystemAnimationClock(
    std::chrono::milliseconds period = kAnimationTick);

// The animation thread of one display.
//
// Thread contract: Start and Stop come from the display's owner thread;
// on_tick and on_stop run on the animation thread, which takes the
// display's own lock in them; Stop returns only after on_stop has
// returned, so nothing of the display runs once it is stopped.
class Animation {
 public:
  // clock: null for a system clock of its own; otherwise not owned and
  // must outlive the animation.
  explicit Animation(AnimationClock* clock);
  ~Animation() { Stop(); }
  Animation(const Animation&) = delete;
  Animation& operator=(const Animation&) = delete;

  AnimationClock& clock() { return *clock_; }
  // Runs on_tick on every tick, and on_stop once after the last one.
  void Start(std::function<void()> on_tick, std::function<void()> on_stop);
  // Does nothing when not started, or when already stopped.
  void Stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::unique_ptr<AnimationClock> own_clock_;
  AnimationClock* clock_;
  std::jthread thread_;
};

}  // namespace kelpotter::app
