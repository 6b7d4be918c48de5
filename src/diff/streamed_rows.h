// An unordered table read whose rows are fetched, decoded and prepared on a
// thread of their own while the caller works through the rows before them.
// Internal to the table engines.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "datasource/client.h"

namespace kelpotter::diff {

namespace streamed_rows_internal {

// The batches between the reading thread and the caller. The caller drops
// the rows of a batch it is done with (the reading thread is the busier
// one) and hands the emptied batch back for refilling.
template <typename T>
class Handoff {
 public:
  // Reading thread: hands over a full batch once the one before is taken,
  // and gets an empty one back; false when the caller stopped the read.
  bool Put(std::vector<T>& batch) KO_EXCLUDES(mu_) {
    {
      std::unique_lock lock(mu_);
      taken_.wait(lock, [&] { return !full_ || stopped_; });
      if (stopped_) return false;
      ready_.swap(batch);
      full_ = true;
    }
    put_.notify_one();
    batch.clear();
    return true;
  }
  // Reading thread: the read's outcome, after its last batch.
  void Finish(kelpotter::Result<void> status) KO_EXCLUDES(mu_) {
    {
      std::lock_guard lock(mu_);
      status_ = std::move(status);
      done_ = true;
    }
    put_.notify_one();
  }
  // Caller: the next batch in place of the one it is done with; false at
  // the end of the read.
  bool Take(std::vector<T>& batch) KO_EXCLUDES(mu_) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      put_.wait(lock, [&] { return full_ || done_; });
      if (!full_) return false;
      ready_.swap(batch);
      full_ = false;
    }
    taken_.notify_one();
    return true;
  }
  void Stop() KO_EXCLUDES(mu_) {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    taken_.notify_one();
  }
  kelpotter::Result<void> Status() KO_EXCLUDES(mu_) {
    std::lock_guard lock(mu_);
    return std::move(status_);
  }

 private:
  std::mutex mu_;
  std::condition_variable put_, taken_;
  std::vector<T> ready_ KO_GUARDED_BY(mu_);
  bool full_ KO_GUARDED_BY(mu_) = false;
  bool done_ KO_GUARDED_BY(mu_) = false;
  bool stopped_ KO_GUARDED_BY(mu_) = false;
  kelpotter::Result<void> status_ KO_GUARDED_BY(mu_);
};

}  // namespace streamed_rows_internal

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
  streamed_rows_internal::Handoff<T> handoff;
  std::vector<T> filling;
  filling.reserve(batch);
  // The read itself; `put` hands a full batch on.
  auto read = [&](auto&& put) {
    auto status = client.StreamRows(ctx, table, columns, where,
                                    [&](datasource::Row& row) -> kelpotter::Result<void> {
                                      filling.push_back(prepare(row));
                                      if (filling.size() < batch) return {};
                                      return put();
                                    });
    if (status && !filling.empty()) status = put();
    return status;
  };
  std::thread reader;
  try {
    reader = std::thread([&] {
      auto status = read([&]() -> kelpotter::Result<void> {
        if (handoff.Put(filling)) return {};
        return Fail("read stopped");
      });
      // Rows read before a failed read still reach the caller first.
      if (!status && !filling.empty()) (void)handoff.Put(filling);
      handoff.Finish(std::move(status));
    });
  } catch (const std::system_error&) {
    return read([&]() -> kelpotter::Result<void> {
      auto r = consume(filling);
      filling.clear();
      return r;
    });
  }
  std::vector<T> rows;
  rows.reserve(batch);
  while (handoff.Take(rows)) {
    if (auto r = consume(rows); !r) {
      handoff.Stop();
      reader.join();
      return r;
    }
  }
  reader.join();
  return handoff.Status();
}

}  // namespace kelpotter::diff
