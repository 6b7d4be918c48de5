#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/testing/background.h"
#include "datasource/access/access.h"
#include "datasource/testing/fake_driver.h"

namespace kelpotter::datasource {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriver;
using testing::Op;
using testing::Reply;

using base::testing::Bg;

// A gate that blocks the statements that reach it until opened.
struct Gate {
  base::Mutex mu;
  base::CondVar cv;
  bool open KO_GUARDED_BY(mu) = false;
  int arrived KO_GUARDED_BY(mu) = 0;

  std::function<Result<void>(const Context&)> Hook() {
    return [this](const Context&) -> Result<void> {
      base::MutexLock lock(mu);
      ++arrived;
      cv.SignalAll();
      cv.Wait(mu, [this]() KO_REQUIRES(mu) { return open; });
      return {};
    };
  }
  void WaitArrived(int n) {
    base::MutexLock lock(mu);
    ASSERT_TRUE(cv.WaitFor(mu, 30s, [&]() KO_REQUIRES(mu) { return arrived >= n; }));
  }
  void Open() {
    base::MutexLock lock(mu);
    open = true;
    cv.SignalAll();
  }
};

TEST(PoolTest, ReusesIdleConnectionsAndKeepsAtMostTwoIdle) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  ASSERT_TRUE(pool->Exec(Bg(), "A"));
  ASSERT_TRUE(pool->Exec(Bg(), "B"));
  EXPECT_EQ(d->Connects(), 1);
  EXPECT_EQ(pool->IdleCount(), 1);

  {
    std::vector<Pool::Lease> held;
    for (int i = 0; i < 4; ++i) held.push_back(pool->Acquire(Bg()).value());
    EXPECT_EQ(pool->OpenCount(), 4);
    EXPECT_EQ(d->Connects(), 4);  // the idle one was reused
  }
  EXPECT_EQ(pool->IdleCount(), 2);
  EXPECT_EQ(pool->OpenCount(), 2);
  EXPECT_EQ(d->LiveConns(), 2);
  EXPECT_EQ(d->CallsOf(Op::kClose).size(), 2u);
}

// The pool's clock in the lifetime tests: it moves only when a test says.
std::atomic<int64_t> fake_now_ns{0};
std::chrono::steady_clock::time_point FakeNow() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fake_now_ns.load()));
}
void Advance(std::chrono::nanoseconds d) { fake_now_ns += d.count(); }

TEST(PoolTest, ExpiredConnectionIsNotReusedButNeverCutWhileInUse) {
  auto d = FakeDriver::Make();
  PoolLimits limits;
  limits.max_lifetime = 40ms;
  limits.now = &FakeNow;
  auto pool = Pool::Open(d, "dsn", limits);
  ASSERT_TRUE(pool->Exec(Bg(), "A"));  // conn 1, now idle
  Advance(40ms - 1ns);
  ASSERT_TRUE(pool->Exec(Bg(), "B"));  // the last moment it is reused
  EXPECT_EQ(d->CallsOf(Op::kExec).back().conn, 1);
  {
    auto lease = pool->Acquire(Bg()).value();  // conn 1 again
    Advance(1ns);
    // At its lifetime but leased: still open and usable.
    EXPECT_EQ(d->LiveConns(), 1);
    EXPECT_TRUE(lease->Exec(Bg(), "C", {}));
    EXPECT_EQ(d->CallsOf(Op::kExec).back().conn, 1);
  }
  EXPECT_EQ(d->LiveConns(), 0);  // closed on return instead of kept
  ASSERT_TRUE(pool->Exec(Bg(), "D"));
  EXPECT_EQ(d->CallsOf(Op::kExec).back().conn, 2);

  // An idle connection that expires while idle is closed when next found.
  Advance(40ms);
  ASSERT_TRUE(pool->Exec(Bg(), "E"));
  EXPECT_EQ(d->CallsOf(Op::kExec).back().conn, 3);
  EXPECT_EQ(d->LiveConns(), 1);
}

// Waits until n callers wait for a connection; 30 s only guard against a hang.
void WaitForWaiters(const Pool& pool, int n) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       pool.WaitingCount() < n && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(pool.WaitingCount(), n);
}

TEST(PoolTest, UnhealthyConnectionsAndFailedConnectsFreeTheirSlot) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  Reply broken = Reply::Failure("server closed the connection");
  broken.break_conn = true;
  d->On("BAD", broken);
  auto r = pool->Exec(Bg(), "BAD");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "server closed the connection");
  EXPECT_EQ(pool->OpenCount(), 0);
  EXPECT_EQ(d->LiveConns(), 0);

  d->FailNext(Op::kConnect, Error("connection refused"));
  auto c = pool->Ping(Bg());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "connection refused");
  EXPECT_EQ(pool->OpenCount(), 0);
  EXPECT_TRUE(pool->Ping(Bg()));
  EXPECT_EQ(pool->OpenCount(), 1);
}

TEST(PoolTest, FifthCallerWaitsForAConnectionToComeFree) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  Gate gate;
  Reply slow;
  slow.hook = gate.Hook();
  d->On("SLOW", slow);

  std::vector<std::future<Result<int64_t>>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::async(std::launch::async, [&] { return pool->Exec(Bg(), "SLOW"); }));
  }
  gate.WaitArrived(4);
  EXPECT_EQ(pool->OpenCount(), 4);

  std::atomic<bool> done{false};
  auto fifth = std::async(std::launch::async, [&] {
    auto r = pool->Exec(Bg(), "FAST");
    done = true;
    return r;
  });
  WaitForWaiters(*pool, 1);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(d->Connects(), 4);

  gate.Open();
  for (auto& f : busy) EXPECT_TRUE(f.get());
  EXPECT_TRUE(fifth.get());
  EXPECT_EQ(d->Connects(), 4);  // the waiter got a returned connection
  EXPECT_LE(pool->IdleCount(), 2);
}

TEST(PoolTest, WaitingCallerHonoursCancellationAndDeadline) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  std::vector<Pool::Lease> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool->Acquire(Bg()).value());

  auto ctx = Context::WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&] { return pool->Exec(*ctx, "X"); });
  WaitForWaiters(*pool, 1);  // cancelled while it waits, not before it asks
  ctx->Cancel();
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");

  // The waiter gives up at the deadline, which the context alone reports.
  auto timed = Context::WithDeadline(Context::Background(), Context::Clock::now() + 40ms);
  auto t = pool->Exec(*timed, "Y");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(d->CallsOf(Op::kExec).empty());
  EXPECT_EQ(pool->OpenCount(), 4);
}

TEST(PoolTest, ManyThreadsNeverExceedFourOpen) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  std::atomic<int> active{0}, peak{0};
  Reply r;
  r.hook = [&](const Context&) -> Result<void> {
    int now = ++active;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {}
    std::this_thread::sleep_for(1ms);
    --active;
    return {};
  };
  d->On("W", r);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!pool->Exec(Bg(), "W")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 4);
  EXPECT_EQ(d->CallsOf(Op::kExec).size(), 240u);
  EXPECT_LE(pool->OpenCount(), 2);
  EXPECT_EQ(d->LiveConns(), pool->OpenCount());
}

// Calls run at once on four connections: each of the first four waits
// in the statement until four are in it together, which a pool that ran
// one call at a time would never reach (the wait then fails the call).
// The four after them pass straight through, and no call ever finds more
// than four connections open. How many connections the eight made in all
// depends on when the later four arrive: a connection handed back while
// two are idle is closed, and a call after that connects again.
TEST(PoolTest, FourCallsRunAtOnce) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  base::Mutex mu;
  base::CondVar cv;
  int inside = 0, arrived = 0, peak = 0, peak_open = 0;
  Reply r;
  r.hook = [&](const Context&) -> Result<void> {
    const int open = d->LiveConns();
    base::MutexLock lock(mu);
    peak_open = std::max(peak_open, open);
    ++arrived;
    peak = std::max(peak, ++inside);
    cv.SignalAll();
    const bool together = cv.WaitFor(mu, 30s, [&] { return arrived >= 4; });
    --inside;
    if (!together) return Fail(fmt::format("only {} calls ran at once", inside + 1));
    return {};
  };
  d->On("W", r);
  std::vector<std::future<Result<int64_t>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return pool->Exec(Bg(), "W"); }));
  }
  for (auto& c : calls) {
    auto done = c.get();
    EXPECT_TRUE(done) << done.error().Message();
  }
  base::MutexLock lock(mu);
  EXPECT_EQ(peak, 4);
  EXPECT_LE(peak_open, 4);
}

TEST(PoolTest, RowsHoldTheirConnectionUntilClosed) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  d->On("Q", Reply::Table({"a"}, {{Value::Int(1)}}));
  auto rows = pool->Query(Bg(), "Q").value();
  EXPECT_EQ(pool->IdleCount(), 0);
  ASSERT_TRUE(pool->Exec(Bg(), "E"));  // must not share the streaming connection
  EXPECT_EQ(d->CallsOf(Op::kExec).back().conn, 2);
  ASSERT_TRUE(rows->Next().value());
  EXPECT_EQ(rows->Current()[0], Value::Int(1));
  ASSERT_TRUE(rows->Close());
  EXPECT_EQ(pool->IdleCount(), 2);
  EXPECT_EQ(d->LiveRows(), 0);

  auto again = pool->Query(Bg(), "Q").value();
  EXPECT_EQ(pool->IdleCount(), 1);
  again.reset();  // destroyed without Close
  EXPECT_EQ(pool->IdleCount(), 2);
  EXPECT_EQ(d->LiveRows(), 0);
}

TEST(PoolTest, TransactionsCommitRollBackAndNeverCommitWhenCancelled) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  {
    auto tx = pool->Begin(Bg()).value();
    EXPECT_EQ(pool->IdleCount(), 0);
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT 1"));
    ASSERT_TRUE(tx->Commit(Bg()));
    auto again = tx->Exec(Bg(), "INSERT 2");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(),
              "sql: transaction has already been committed or rolled back");
  }
  {
    auto tx = pool->Begin(Bg()).value();
    ASSERT_TRUE(tx->Exec(Bg(), "INSERT 3"));
  }  // destroyed without commit
  {
    auto ctx = Context::WithCancel(Context::Background());
    auto tx = pool->Begin(*ctx).value();
    ASSERT_TRUE(tx->Exec(*ctx, "INSERT 4"));
    ctx->Cancel();
    auto c = tx->Commit(*ctx);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "context canceled");
  }
  EXPECT_EQ(d->Trace(), (std::vector<std::string>{
                            "connect dsn", "begin", "exec INSERT 1", "commit",
                            "begin", "exec INSERT 3", "rollback",
                            "begin", "exec INSERT 4", "rollback"}));
  EXPECT_EQ(pool->OpenCount(), 1);

  // A connection whose rollback failed is not handed out again.
  d->FailNext(Op::kRollback, Error("rollback failed"));
  { auto tx = pool->Begin(Bg()).value(); }
  EXPECT_EQ(pool->OpenCount(), 0);
  EXPECT_EQ(d->LiveConns(), 0);

  d->FailNext(Op::kBegin, Error("no begin"));
  auto b = pool->Begin(Bg());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "no begin");
  EXPECT_EQ(pool->IdleCount(), 1);
}

TEST(PoolTest, CloseEndsIdleNowAndLeasedOnReturn) {
  auto d = FakeDriver::Make();
  auto pool = Pool::Open(d, "dsn");
  ASSERT_TRUE(pool->Exec(Bg(), "A"));
  auto lease = pool->Acquire(Bg()).value();
  ASSERT_TRUE(pool->Exec(Bg(), "B"));  // second connection, idle afterwards
  EXPECT_EQ(d->LiveConns(), 2);
  ASSERT_TRUE(pool->Close());
  EXPECT_EQ(d->LiveConns(), 1);
  EXPECT_TRUE(lease->Exec(Bg(), "C", {}));
  { Pool::Lease gone = std::move(lease); }
  EXPECT_EQ(d->LiveConns(), 0);
  auto after = pool->Exec(Bg(), "D");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "sql: database is closed");
}

}  // namespace
}  // namespace kelpotter::datasource
