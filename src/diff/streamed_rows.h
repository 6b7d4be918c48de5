// An unordered table read whose rows are fetched, decoded and prepared on a
// thread of their own while the caller works through the rows before them.
// Internal to the table engines.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "datasource/client.h"

namespace kelpotter::diff {

namespace streamed_rows_internal {

// The batches between the reading thread and the caller: up to `depth`
// full batches wait for the caller. The caller drops the rows of a batch it
// is done with (the reading thread is the busier one) and hands the emptied
// batch back for refilling.
template <typename T>
class Handoff {
 public:
  explicit Handoff(size_t depth = 1) : depth_(depth < 1 ? 1 : depth) {}

  // Reading thread: hands over a full batch once fewer than `depth` wait,
  // and gets an empty one back; false when the caller stopped the read.
  bool Put(std::vector<T>& batch) KO_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      taken_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return ready_.size() < depth_ || stopped_; });
      if (stopped_) return false;
      ready_.push_back(std::move(batch));
      batch.clear();
      if (!spare_.empty()) {
        batch.swap(spare_.back());
        spare_.pop_back();
      }
    }
    put_.Signal();
    return true;
  }
  // Reading thread: the read's outcome, after its last batch.
  void Finish(kelpotter::Result<void> status) KO_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      status_ = std::move(status);
      done_ = true;
    }
    put_.Signal();
  }
  // Caller: the next batch in place of the one it is done with; false at
  // the end of the read.
  bool Take(std::vector<T>& batch) KO_EXCLUDES(mu_) {
    batch.clear();
    {
      base::MutexLock lock(mu_);
      put_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return !ready_.empty() || done_; });
      if (ready_.empty()) return false;
      spare_.push_back(std::move(batch));
      batch = std::move(ready_.front());
      ready_.pop_front();
    }
    taken_.Signal();
    return true;
  }
  void Stop() KO_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
    }
    taken_.Signal();
  }
  kelpotter::Result<void> Status() KO_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return std::move(status_);
  }

 private:
  const size_t depth_;
  base::Mutex mu_;
  base::CondVar put_, taken_;
  std::deque<std::vector<T>> ready_ KO_GUARDED_BY(mu_);
  // Emptied batches, kept for their room.
  std::vector<std::vector<T>> spare_ KO_GUARDED_BY(mu_);
  bool done_ KO_GUARDED_BY(mu_) = false;
  bool stopped_ KO_GUARDED_BY(mu_) = false;
  kelpotter::Result<void> status_ KO_GUARDED_BY(mu_);
};

// Reads the client's StreamRows into batches of prepare(row) and hands each
// full batch, then the last one, to put(filling); put's error ends the read.
template <typename T, typename Prepare, typename Put>
kelpotter::Result<void> ReadInBatches(const Context& ctx, datasource::Client& client,
                                      const std::string& table,
                                      const datasource::Strings& columns,
                                      const std::string& where, size_t batch,
                                      std::vector<T>& filling, Prepare& prepare, Put&& put) {
  auto status = client.StreamRows(ctx, table, columns, where,
                                  [&](datasource::Row& row) -> kelpotter::Result<void> {
                                    filling.push_back(prepare(row));
                                    if (filling.size() < batch) return {};
                                    return put();
                                  });
  if (status && !filling.empty()) status = put();
  return status;
}

}  // namespace streamed_rows_internal

// StreamRows of the client read on a thread of its own into batches of
// prepare(row) (a T), taken by the owner when it wants them: for an owner
// that works through more than one read at once. The reading thread runs
// ahead of the owner by at most `depth` + 1 batches. The client, the
// context and the strings given to Start must outlive the reader, which
// stops and joins its thread when it is destroyed.
template <typename T>
class RowsAhead {
 public:
  // Up to `depth` full batches wait for the owner.
  explicit RowsAhead(size_t depth = 1) : handoff_(depth) {}
  RowsAhead(const RowsAhead&) = delete;
  RowsAhead& operator=(const RowsAhead&) = delete;
  ~RowsAhead() { Stop(); }

  // Starts the read; false when no thread can be had (nothing is read).
  template <typename Prepare>
  bool Start(const Context& ctx, datasource::Client& client, const std::string& table,
             const datasource::Strings& columns, const std::string& where, size_t batch,
             Prepare prepare) {
    if (batch < 1) batch = 1;
    return base::StartThread(thread_, [this, &ctx, &client, &table, &columns, &where, batch,
                                       prepare = std::move(prepare)]() mutable {
      std::vector<T> filling;
      filling.reserve(batch);
      auto status = streamed_rows_internal::ReadInBatches(
          ctx, client, table, columns, where, batch, filling, prepare,
          [&]() -> kelpotter::Result<void> {
            if (handoff_.Put(filling)) return {};
            return Fail("read stopped");
          });
      // Rows read before a failed read still reach the owner first.
      if (!status && !filling.empty()) (void)handoff_.Put(filling);
      handoff_.Finish(std::move(status));
    });
  }
  // The next batch in place of the one the owner is done with (whose rows
  // are dropped); false at the end of the read, whose outcome Status then
  // gives.
  bool Take(std::vector<T>& rows) { return handoff_.Take(rows); }
  kelpotter::Result<void> Status() { return handoff_.Status(); }
  // Ends the read early (a no-op once it has ended) and waits for it.
  void Stop() {
    if (!thread_.joinable()) return;
    handoff_.Stop();
    thread_.join();
  }

 private:
  streamed_rows_internal::Handoff<T> handoff_;
  std::thread thread_;
};

// StreamRows of the client. Each row read becomes prepare(row) (a T) on the
// reading thread; consume(batch) gets those in read order, `batch` at a
// time, on the calling thread. The reading thread runs ahead of consume by
// at most two batches, so no more than three are held at once. An error of
// consume ends the read and comes back as it is; an error of the read
// comes back once consume has had every row read before it. prepare must
// not touch what consume touches. The client and the context are used on
// the reading thread until this returns. Where no thread can be had, the
// read runs on the calling thread.
template <typename T, typename Prepare, typename Consume>
kelpotter::Result<void> StreamRowsAhead(const Context& ctx, datasource::Client& client,
                                        const std::string& table,
                                        const datasource::Strings& columns,
                                        const std::string& where, size_t batch,
                                        Prepare&& prepare, Consume&& consume) {
  if (batch < 1) batch = 1;
  {
    RowsAhead<T> ahead;
    // prepare by reference: it stays usable for the read on this thread
    // when no thread can be had.
    auto prepare_ref = [&prepare](datasource::Row& row) { return prepare(row); };
    if (ahead.Start(ctx, client, table, columns, where, batch, prepare_ref)) {
      std::vector<T> rows;
      rows.reserve(batch);
      while (ahead.Take(rows)) {
        if (auto r = consume(rows); !r) return r;  // the reader stops as `ahead` goes
      }
      return ahead.Status();
    }
  }
  std::vector<T> filling;
  filling.reserve(batch);
  return streamed_rows_internal::ReadInBatches(ctx, client, table, columns, where, batch, filling,
                                               prepare, [&]() -> kelpotter::Result<void> {
                                                 auto r = consume(filling);
                                                 filling.clear();
                                                 return r;
                                               });
}

}  // namespace kelpotter::diff
