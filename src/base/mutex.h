// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis understands: std::mutex in libstdc++ carries no
// capability attribute, so KO_GUARDED_BY on one is never checked. These
// are thin wrappers with the cost of the standard types.
//
//   base::Mutex mu_;
//   int count_ KO_GUARDED_BY(mu_);
//   { base::MutexLock lock(mu_); while (count_ == 0) cv_.Wait(mu_); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kelpotter::base
