#include <deque>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "datasource/access/access.h"

namespace kelpotter::datasource {

using Clock = std::chrono::steady_clock;

struct Pool::State {
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point opened;
  };
  base::Mutex mu;
  base::CondVar cv;  // a connection came back, the pool closed, or a context ended
  std::deque<Idle> idle KO_GUARDED_BY(mu);  // most recently returned at the back
  int open KO_GUARDED_BY(mu) = 0;           // idle + leased + being connected
  int waiters KO_GUARDED_BY(mu) = 0;
  bool closed KO_GUARDED_BY(mu) = false;
};

namespace {

Error PoolClosedError() { return Error("sql: database is closed"); }
Error TxDoneError() { return Error("sql: transaction has already been committed or rolled back"); }

// Rows that keep their connection leased until they are closed or destroyed,
// so that a streamed result never shares its connection with another
// statement.
class LeasedRows final : public Rows {
 public:
  LeasedRows(std::unique_ptr<Rows> inner, Pool::Lease lease)
      : inner_(std::move(inner)), lease_(std::move(lease)) {}
  ~LeasedRows() override {
    // The result goes before the connection returns to the pool.
    inner_.reset();
    lease_.reset();
  }
  const std::vector<ColumnMeta>& Columns() const override { return inner_->Columns(); }
  Result<bool> Next() override { return inner_->Next(); }
  std::span<const Value> Current() const override { return inner_->Current(); }
  std::span<Value> Take() override { return inner_->Take(); }
  size_t TakeInto(ValueSink& places) override { return inner_->TakeInto(places); }
  Result<void> Close() override {
    auto r = inner_->Close();
    lease_.reset();
    return r;
  }

 private:
  std::unique_ptr<Rows> inner_;
  std::optional<Pool::Lease> lease_;
};

}  // namespace

std::shared_ptr<Pool> Pool::Open(std::shared_ptr<Driver> driver, std::string dsn,
                                 PoolLimits limits) {
  if (limits.max_open < 1) limits.max_open = 1;
  if (limits.max_idle < 0) limits.max_idle = 0;
  if (limits.max_idle > limits.max_open) limits.max_idle = limits.max_open;
  return std::shared_ptr<Pool>(new Pool(std::move(driver), std::move(dsn), limits));
}

Pool::Pool(std::shared_ptr<Driver> driver, std::string dsn, PoolLimits limits)
    : driver_(std::move(driver)),
      dsn_(std::move(dsn)),
      limits_(limits),
      state_(std::make_unique<State>()) {}

Pool::~Pool() { (void)Close(); }

Result<Pool::Lease> Pool::Acquire(const Context& ctx) {
  // The hook is registered outside the pool's lock: the context runs hooks
  // under its own lock, and the hook takes the pool's.
  auto guard = ctx.OnCancel([st = state_.get()] {
    base::MutexLock lock(st->mu);
    st->cv.SignalAll();
  });
  State& st = *state_;
  std::deque<State::Idle> doomed;  // closed after the lock is released
  // An idle connection, an empty entry for a slot reserved to connect in,
  // or why the caller gets none.
  Result<State::Idle> taken = [&]() -> Result<State::Idle> {
    base::MutexLock lock(st.mu);
    while (true) {
      if (st.closed) return Fail(PoolClosedError());
      if (auto err = ctx.Err(); !err) return std::unexpected(err.error());
      while (!st.idle.empty()) {
        State::Idle item = std::move(st.idle.back());
        st.idle.pop_back();
        if (limits_.now() - item.opened >= limits_.max_lifetime || !item.conn->Healthy()) {
          --st.open;
          doomed.push_back(std::move(item));
          continue;
        }
        return item;
      }
      if (st.open < limits_.max_open) {
        ++st.open;
        return State::Idle{};
      }
      ++st.waiters;
      if (auto deadline = ctx.Deadline()) {
        st.cv.WaitUntil(st.mu, *deadline);
      } else {
        st.cv.Wait(st.mu);
      }
      --st.waiters;
    }
  }();
  doomed.clear();
  if (!taken) return std::unexpected(std::move(taken).error());
  if (taken->conn) return Lease(shared_from_this(), std::move(taken->conn), taken->opened);
  auto conn = driver_->Connect(ctx, dsn_);
  if (!conn) {
    base::MutexLock lock(st.mu);
    --st.open;
    st.cv.SignalAll();
    return std::unexpected(std::move(conn).error());
  }
  return Lease(shared_from_this(), std::move(*conn), limits_.now());
}

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn,
                   std::chrono::steady_clock::time_point opened)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_(opened) {}

Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), opened_(o.opened_), discard_(o.discard_) {}

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Lease old(std::move(*this));
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    opened_ = o.opened_;
    discard_ = o.discard_;
  }
  return *this;
}

Pool::Lease::~Lease() {
  if (!pool_ || !conn_) return;
  State& st = *pool_->state_;
  std::unique_ptr<Conn> doomed;
  {
    base::MutexLock lock(st.mu);
    bool expired = pool_->limits_.now() - opened_ >= pool_->limits_.max_lifetime;
    bool room = static_cast<int>(st.idle.size()) < std::max(pool_->limits_.max_idle, st.waiters);
    if (st.closed || expired || discard_ || !conn_->Healthy() || !room) {
      --st.open;
      doomed = std::move(conn_);
    } else {
      st.idle.push_back(State::Idle{std::move(conn_), opened_});
    }
    st.cv.SignalAll();
  }
  // The connection is closed outside the lock: closing may talk to the server.
  doomed.reset();
}

Result<void> Pool::Ping(const Context& ctx) {
  KO_TRY(auto lease, Acquire(ctx));
  return lease->Ping(ctx);
}

Result<std::unique_ptr<Rows>> Pool::Query(const Context& ctx, const std::string& sql,
                                          std::span<const Value> args) {
  KO_TRY(auto lease, Acquire(ctx));
  KO_TRY(auto rows, lease->Query(ctx, sql, args));
  return std::unique_ptr<Rows>(new LeasedRows(std::move(rows), std::move(lease)));
}

Result<int64_t> Pool::Exec(const Context& ctx, const std::string& sql,
                           std::span<const Value> args) {
  KO_TRY(auto lease, Acquire(ctx));
  return lease->Exec(ctx, sql, args);
}

Result<int64_t> Pool::ExecOne(const Context& ctx, const std::string& sql) {
  KO_TRY(auto lease, Acquire(ctx));
  return lease->ExecOne(ctx, sql);
}

Result<std::unique_ptr<Tx>> Pool::Begin(const Context& ctx) {
  KO_TRY(auto lease, Acquire(ctx));
  KO_TRY(lease->Begin(ctx));
  return std::make_unique<Tx>(std::move(lease));
}

Result<void> Pool::Close() {
  std::deque<State::Idle> doomed;
  {
    base::MutexLock lock(state_->mu);
    state_->closed = true;
    state_->open -= static_cast<int>(state_->idle.size());
    doomed.swap(state_->idle);
    state_->cv.SignalAll();
  }
  doomed.clear();
  return {};
}

int Pool::OpenCount() const {
  base::MutexLock lock(state_->mu);
  return state_->open;
}

int Pool::IdleCount() const {
  base::MutexLock lock(state_->mu);
  return static_cast<int>(state_->idle.size());
}

int Pool::WaitingCount() const {
  base::MutexLock lock(state_->mu);
  return state_->waiters;
}

// ---------------------------------------------------------------------------

namespace {
// A rollback must run even when the run was cancelled: that is when it is
// needed most.
const Context& RollbackContext(const Context& ctx) {
  return ctx.Done() ? *Context::Background() : ctx;
}
}  // namespace

Tx::~Tx() {
  // A transaction that was neither committed nor rolled back is undone. A
  // connection whose transaction could not be ended is never reused.
  if (!done_ && !lease_->Rollback(*Context::Background())) lease_.Discard();
}

Result<std::unique_ptr<Rows>> Tx::Query(const Context& ctx, const std::string& sql,
                                        std::span<const Value> args) {
  if (done_) return Fail(TxDoneError());
  return lease_->Query(ctx, sql, args);
}

Result<int64_t> Tx::Exec(const Context& ctx, const std::string& sql,
                         std::span<const Value> args) {
  if (done_) return Fail(TxDoneError());
  return lease_->Exec(ctx, sql, args);
}

Result<int64_t> Tx::ExecOne(const Context& ctx, const std::string& sql) {
  if (done_) return Fail(TxDoneError());
  return lease_->ExecOne(ctx, sql);
}

Result<std::unique_ptr<Stmt>> Tx::Prepare(const Context& ctx, const std::string& sql) {
  if (done_) return Fail(TxDoneError());
  return lease_->Prepare(ctx, sql);
}

Result<void> Tx::Commit(const Context& ctx) {
  if (done_) return Fail(TxDoneError());
  done_ = true;
  // A cancelled run never commits: what it wrote is undone instead.
  if (auto err = ctx.Err(); !err) {
    if (!lease_->Rollback(*Context::Background())) lease_.Discard();
    return err;
  }
  auto r = lease_->Commit(ctx);
  if (!r) lease_.Discard();
  return r;
}

Result<void> Tx::Rollback(const Context& ctx) {
  if (done_) return Fail(TxDoneError());
  done_ = true;
  auto r = lease_->Rollback(RollbackContext(ctx));
  if (!r) lease_.Discard();
  return r;
}

}  // namespace kelpotter::datasource
