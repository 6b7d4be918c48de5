/*
 * Paces a display's redraws from a background thread. That thread alternates between waiting on
 * the clock and running the tick callback; once a wait returns false, it runs the stop callback
 * and ends. Stopping goes through the thread's stop token, which the clock's wait also watches.
 */
#include "app/animation.h"

#include <iterator>

#include "base/mutex.h"

namespace kelpotter::app {
namespace {

constexpr std::string_view kFaces[] = {"(^_^)", "(o_o)", "(O_O)", "(o_o)",
                                       "(^_^)", "(>_<)", "(^_^)", "(o_o)"};

class SystemAnimationClock final : public AnimationClock {
 public:
  explicit SystemAnimationClock(std::chrono::milliseconds period)
      : period_(period), next_(Now() + period) {}

  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool WaitTick(std::stop_token stop) override {
    base::MutexLock lock(mu_);
    // Nothing but the stop request ends the wait early.
    if (stop_cv_.WaitUntil(mu_, stop, next_, [] { return false; }) || stop.stop_requested()) {
      return false;
    }
    next_ += period_;
    // With a 120 ms period, a tick due at 120 but handled at 400 moves to 240, already past, so
    // the next is 520.
    if (TimePoint now = Now(); next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  const std::chrono::milliseconds period_;
  TimePoint next_;  // only the animation thread reads and moves it
  base::Mutex mu_;  // for the wait alone: the clock has no shared state
  base::StoppableCondVar stop_cv_;
};

}  // namespace

std::string_view AnimationFace(int64_t frame) {
  int64_t n = std::size(kFaces);
  // The second modulo keeps negative frames in range: -1 gives -1, then 7, the last face.
  return kFaces[((frame % n) + n) % n];
}

std::unique_ptr<AnimationClock> NewSystemAnimationClock(std::chrono::milliseconds period) {
  return std::make_unique<SystemAnimationClock>(period);
}

Animation::Animation(AnimationClock* clock) {
  if (clock == nullptr) {
    own_clock_ = NewSystemAnimationClock();
    clock = own_clock_.get();
  }
  clock_ = clock;
}

void Animation::Start(std::function<void()> on_tick, std::function<void()> on_stop) {
  thread_ = std::jthread([this, tick = std::move(on_tick),
                          stopped = std::move(on_stop)](std::stop_token stop) {
    while (clock_->WaitTick(stop)) tick();
    stopped();
  });
}

void Animation::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Must not be reached from a callback, as the thread would join itself.
  thread_.join();
}

}  // namespace kelpotter::app
