// A cancellation context shared by every operation of one run. Cancel() may
// be called from any thread; blocking database calls register a hook that
// interrupts them for as long as they run (PQcancel; KILL QUERY sent on a
// second MariaDB connection; dbcancel).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelpotter {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static std::shared_ptr<Context> Background();
  // A new context; cancelled when the parent is, or by its own Cancel().
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  static std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  // Cancels with the words that say why ("interrupted by SIGINT"): Err()
  // gives them instead of "context canceled", here and in every context
  // made from this one, so that an operation stopped by the cancellation
  // reports what stopped it. The first cancellation's reason stays.
  void Cancel(std::string reason);
  bool Done() const;
  // The reason, "context canceled" for a cancellation without one, or
  // "context deadline exceeded" once Done(), else success.
  Result<void> Err() const;
  // The reason the context was cancelled with; empty while it is not
  // cancelled and after a cancellation without one.
  std::string CancelReason() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Where the database calls of a run say that a statement waits on a
  // lock: one line of progress, called from a thread of its own while the
  // statement waits. Set for a run's context, and inherited by every
  // context made from it.
  using WaitNotice = std::function<void(const std::string& line)>;
  static std::shared_ptr<Context> WithWaitNotice(const Context& parent, WaitNotice notice);
  // Null when no one listens.
  const std::shared_ptr<const WaitNotice>& Notice() const { return notice_; }

  // Runs hook when the context is cancelled while the returned guard lives.
  // When the context is already cancelled, the hook runs at once.
  class HookGuard {
   public:
    HookGuard() = default;
    HookGuard(HookGuard&& o) noexcept : ctx_(o.ctx_), id_(o.id_) { o.ctx_ = nullptr; }
    HookGuard& operator=(HookGuard&&) = delete;
    ~HookGuard();
   private:
    friend class Context;
    HookGuard(const Context* ctx, uint64_t id) : ctx_(ctx), id_(id) {}
    const Context* ctx_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] HookGuard OnCancel(std::function<void()> hook) const;

 private:
  Context() = default;
  void AddChild(const std::shared_ptr<Context>& child) const;

  // Set once while the context is made, read-only after.
  std::optional<Clock::time_point> deadline_;
  std::weak_ptr<Context> self_;
  std::shared_ptr<Context> parent_;
  std::shared_ptr<const WaitNotice> notice_;

  // Cancel runs the hooks under mu_, so a hook never outlives its guard.
  mutable base::Mutex mu_;
  std::atomic<bool> cancelled_{false};  // read without mu_; set under it
  // Its own lock: Err() must not wait for the hooks that Cancel runs
  // under mu_. Set before cancelled_, never changed after.
  mutable base::Mutex reason_mu_;
  std::string reason_ KO_GUARDED_BY(reason_mu_);
  mutable uint64_t next_id_ KO_GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, std::function<void()>> hooks_ KO_GUARDED_BY(mu_);
  mutable std::map<uint64_t, std::weak_ptr<Context>> children_ KO_GUARDED_BY(mu_);
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace kelpotter
