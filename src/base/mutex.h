// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands: std::mutex in libstdc++ carries no
// capability attribute, so KO_GUARDED_BY on one is never checked. These
// are thin wrappers with the cost of the standard types.
//
//   base::Mutex mu_;
//   int count_ KO_GUARDED_BY(mu_);
//   { base::MutexLock lock(mu_); while (count_ == 0) cv_.Wait(mu_); }
//
// A predicate handed to a wait is a function of its own to the analysis,
// which does not know that the wait calls it under the lock: it says so,
//   cv_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return count_ > 0; });
// and its reads are then checked like the caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "base/thread_annotations.h"

namespace kelpotter::base {

class KO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KO_ACQUIRE() { mu_.lock(); }
  void unlock() KO_RELEASE() { mu_.unlock(); }
  bool try_lock() KO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  friend class StoppableCondVar;
  std::mutex mu_;
};

// Holds the mutex from construction to destruction.
class KO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KO_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits release the mutex while they block and hold it again when they
// return. Like std::condition_variable they may wake without a signal, so
// every wait stands in a loop over the state it waits for, which the
// analysis then checks under the lock:
//   while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  void Wait(Mutex& mu) KO_REQUIRES(mu) KO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // false once the deadline has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      KO_REQUIRES(mu) KO_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <typename Rep, typename Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) KO_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  // The same waits until ready() holds; the timed ones return ready() as
  // it stands when they give up.
  template <typename Pred>
  void Wait(Mutex& mu, Pred ready) KO_REQUIRES(mu) KO_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) Wait(mu);
  }
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred ready)
      KO_REQUIRES(mu) KO_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (!WaitUntil(mu, deadline)) return ready();
    }
    return true;
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Pred ready)
      KO_REQUIRES(mu) KO_NO_THREAD_SAFETY_ANALYSIS {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A CondVar whose waits also end when a std::stop_token is asked to stop,
// for threads a std::jthread runs. It is std::condition_variable_any
// underneath, which takes a lock of its own on every wait and signal.
class StoppableCondVar {
 public:
  // Waits until ready() or the stop request; returns ready().
  template <typename Pred>
  bool Wait(Mutex& mu, std::stop_token stop, Pred ready)
      KO_REQUIRES(mu) KO_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait(mu.mu_, std::move(stop), std::move(ready));
  }
  // The same with a deadline.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex& mu, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& deadline, Pred ready)
      KO_REQUIRES(mu) KO_NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(mu.mu_, std::move(stop), deadline, std::move(ready));
  }
  // Waits until ready(), whatever any stop token says.
  template <typename Pred>
  void Wait(Mutex& mu, Pred ready) KO_REQUIRES(mu) KO_NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(mu.mu_, std::move(ready));
  }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace kelpotter::base
