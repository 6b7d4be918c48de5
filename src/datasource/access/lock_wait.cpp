#include "datasource/access/lock_wait.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace kelpotter::datasource {

std::string LockWaitLine(const LockWait& wait, std::chrono::seconds waited) {
  const std::string what =
      wait.table.empty() ? "a lock" : fmt::format("a lock on table {}", wait.table);
  const std::string who = wait.holders.empty()
                              ? "the database does not say which session holds it"
                              : "held by " + wait.holders;
  return fmt::format("a statement has waited {} s for {}, {}; still waiting", waited.count(), what,
                     who);
}

struct LockWatch::Entry {
  std::shared_ptr<const Context::WaitNotice> notice;
  LockProbe probe;
  std::chrono::steady_clock::time_point since, next;
  // Held while the notice is called: Stop waits for a call in progress.
  base::Mutex mu;
  bool alive KO_GUARDED_BY(mu) = true;
};

namespace {

// The one watcher of the process: its thread starts with the first wait
// watched and sleeps while none is.
class Watcher {
 public:
  static Watcher& Get() {
    // Never destroyed: a thread of a run still watching at exit must not
    // meet a destroyed watcher.
    static Watcher* w = new Watcher();
    return *w;
  }

  void Add(const std::shared_ptr<LockWatch::Entry>& e) {
    base::MutexLock lock(mu_);
    entries_.push_back(e);
    if (!started_) {
      // A process that cannot start the thread runs without the notices.
      try {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        entries_.pop_back();
        return;
      }
    }
    // A call costs no wakeup of the watcher unless it is due before the
    // watcher would wake anyway.
    if (!asleep_until_ || e->next < *asleep_until_) wake_.Signal();
  }

  void Remove(const LockWatch::Entry* e) {
    base::MutexLock lock(mu_);
    std::erase_if(entries_, [&](const auto& p) { return p.get() == e; });
  }

 private:
  void Loop() {
    base::MutexLock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        asleep_until_.reset();
        wake_.Wait(mu_);
        continue;
      }
      auto due = entries_.front()->next;
      for (const auto& e : entries_) due = std::min(due, e->next);
      if (std::chrono::steady_clock::now() < due) {
        asleep_until_ = due;
        (void)wake_.WaitUntil(mu_, due);
        asleep_until_.reset();
        continue;
      }
      std::vector<std::shared_ptr<LockWatch::Entry>> ready;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& e : entries_) {
        if (e->next <= now) ready.push_back(e);
      }
      // Probes take a connection and a query each: not under the lock.
      mu_.unlock();
      for (const auto& e : ready) Probe(*e);
      mu_.lock();
    }
  }

  static void Probe(LockWatch::Entry& e) {
    auto found = e.probe();
    const auto now = std::chrono::steady_clock::now();
    // A slow statement that holds no lock wait is asked about again soon;
    // a probe that fails is not repeated often.
    if (!found || !*found) {
      e.next = now + (found ? kFirstNotice : kRepeatNotice);
      return;
    }
    e.next = now + kRepeatNotice;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - e.since);
    base::MutexLock lock(e.mu);
    if (e.alive) (*e.notice)(LockWaitLine(**found, waited));
  }

  base::Mutex mu_;
  base::CondVar wake_;
  bool started_ KO_GUARDED_BY(mu_) = false;
  // When the watcher wakes by itself; none while it runs or waits for a
  // first entry.
  std::optional<std::chrono::steady_clock::time_point> asleep_until_ KO_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<LockWatch::Entry>> entries_ KO_GUARDED_BY(mu_);
};

}  // namespace

LockWatch::LockWatch(const Context& ctx, LockProbe probe,
                     std::chrono::steady_clock::time_point since) {
  if (!ctx.Notice()) return;
  entry_ = std::make_shared<Entry>();
  entry_->notice = ctx.Notice();
  entry_->probe = std::move(probe);
  entry_->since = since;
  entry_->next = entry_->since + kFirstNotice;
  Watcher::Get().Add(entry_);
}

LockWatch& LockWatch::operator=(LockWatch&& other) noexcept {
  if (this != &other) {
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

LockWatch::~LockWatch() { Stop(); }

void LockWatch::Stop() {
  if (!entry_) return;
  Watcher::Get().Remove(entry_.get());
  {
    base::MutexLock lock(entry_->mu);
    entry_->alive = false;
  }
  entry_.reset();
}

}  // namespace kelpotter::datasource
