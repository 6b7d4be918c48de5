// A statement that waits on a lock says so: while a driver's call waits for
// the server, a watcher on a thread of its own asks the server, on a
// connection of its own, whether the call's session waits on a lock, and
// tells the run's wait notice (Context::Notice) which table and which
// session holds it, from kFirstNotice on and every kRepeatNotice after.
// Nothing is watched, and no thread runs, for a context without a notice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kelpotter::datasource {

inline constexpr std::chrono::seconds kFirstNotice{5};
inline constexpr std::chrono::seconds kRepeatNotice{30};

// A session's wait on a lock, as the server tells it.
struct LockWait {
  std::string table;    // empty: the server does not say
  std::string holders;  // the sessions holding the lock; empty: not told
};

// Asks the server whether the watched session waits on a lock: nothing
// when it does not (a statement that is merely slow). Runs on the
// watcher's thread, so it may use only what it owns.
using LockProbe = std::function<Result<std::optional<LockWait>>()>;

// The progress line of a wait.
std::string LockWaitLine(const LockWait& wait, std::chrono::seconds waited);

// Watches one wait for as long as it lives.
class LockWatch {
 public:
  LockWatch() = default;
  // Starts watching now when ctx has a notice; else watches nothing and
  // never calls probe.
  // `since`: when the wait began.
  LockWatch(const Context& ctx, LockProbe probe,
            std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  LockWatch(LockWatch&&) noexcept = default;
  LockWatch& operator=(LockWatch&& other) noexcept;
  ~LockWatch();
  // Once it returns, the notice is not called for this wait again.
  void Stop();

  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace kelpotter::datasource
