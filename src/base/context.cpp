/*
 * Spreads a cancellation, with its reason, down a tree of contexts. A child holds its parent
 * strongly, while the parent keeps only weak entries, so a child nobody uses can go away. Cancel
 * sets the flag and runs the hooks under mu_, then passes on to the children once that lock is
 * released. A passed deadline is noticed only when Done or Err reads the clock, and it runs no
 * hooks.
 */
#include "base/context.h"

#include <vector>

namespace kelpotter {

std::shared_ptr<Context> Context::Background() {
  static std::shared_ptr<Context> background = [] {
    std::shared_ptr<Context> c(new Context());
    c->self_ = c;
    return c;
  }();
  return background;
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> c(new Context());
  c->self_ = c;
  if (parent) {
    c->parent_ = parent;
    c->deadline_ = parent->deadline_;
    c->notice_ = parent->notice_;
    parent->AddChild(c);
  }
  return c;
}

std::shared_ptr<Context> Context::WithWaitNotice(const Context& parent, WaitNotice notice) {
  auto c = WithCancel(parent.self_.lock());
  if (!c->parent_) c->deadline_ = parent.deadline_;
  if (notice) c->notice_ = std::make_shared<const WaitNotice>(std::move(notice));
  return c;
}

std::shared_ptr<Context> Context::WithDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
  auto c = WithCancel(parent);
  // The earlier deadline wins: asking for 10 seconds under a parent with 5 left keeps the 5.
  if (!c->deadline_ || deadline < *c->deadline_) c->deadline_ = deadline;
  return c;
}

Context::~Context() {
  if (parent_) {
    base::MutexLock lock(parent_->mu_);
    for (auto it = parent_->children_.begin(); it != parent_->children_.end(); ++it) {
      // No strong reference is left by now, so this object's own entry counts as expired.
      if (it->second.expired() || it->second.lock().get() == this) {
        parent_->children_.erase(it);
        break;
      }
    }
  }
}

void Context::AddChild(const std::shared_ptr<Context>& child) const {
  bool cancel_now = false;
  {
    base::MutexLock lock(mu_);
    if (cancelled_.load()) {
      cancel_now = true;
    } else {
      children_[next_id_++] = child;
    }
  }
  // A Cancel that came before the child joined has already gone through children_, so the child is
  // cancelled here.
  if (cancel_now) child->Cancel(CancelReason());
}

void Context::Cancel() { Cancel(std::string()); }

void Context::Cancel(std::string reason) {
  std::vector<std::shared_ptr<Context>> children;
  {
    base::MutexLock lock(mu_);
    if (cancelled_.load()) return;
    {
      // Written before cancelled_ is set, so a thread that sees the flag also finds the reason.
      base::MutexLock reason_lock(reason_mu_);
      reason_ = reason;
    }
    cancelled_.store(true);
    // Hooks run under the lock so that a guard being destroyed on another
    // thread waits: the hook may touch a connection the guard's owner frees.
    for (auto& [id, h] : hooks_) h();
    // Children are only collected here: dropping the last reference to one runs ~Context, which
    // takes this same mu_.
    for (auto& [id, w] : children_) {
      if (auto c = w.lock()) children.push_back(std::move(c));
    }
    children_.clear();
  }
  for (auto& c : children) c->Cancel(reason);
}

bool Context::Done() const {
  if (cancelled_.load()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

Result<void> Context::Err() const {
  if (cancelled_.load()) {
    std::string reason = CancelReason();
    return Fail(reason.empty() ? std::string("context canceled") : std::move(reason));
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    return Fail("context deadline exceeded");
  }
  return {};
}

std::string Context::CancelReason() const {
  if (!cancelled_.load()) return {};
  base::MutexLock lock(reason_mu_);
  return reason_;
}

Context::HookGuard Context::OnCancel(std::function<void()> hook) const {
  {
    base::MutexLock lock(mu_);
    if (!cancelled_.load()) {
      uint64_t id = next_id_++;
      hooks_[id] = std::move(hook);
      return HookGuard(this, id);
    }
  }
  hook();
  return HookGuard();
}

// The guard holds a plain pointer, so the context must outlive it.
Context::HookGuard::~HookGuard() {
  if (ctx_ == nullptr) return;
  base::MutexLock lock(ctx_->mu_);
  ctx_->hooks_.erase(id_);
}

}  // namespace kelpotter
