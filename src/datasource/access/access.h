// The SQL access layer under SQLClient: drivers, connections, prepared
// statements, streamed results and a connection pool. Each database client
// (libpq, MariaDB Connector/C, FreeTDS db-lib) implements Driver and Conn in
// its dialect package; the pool and everything above it are shared.
//
// Thread safety: a Conn, Stmt, Rows or Tx is used by one thread at a time.
// Pool is safe for concurrent use. Blocking calls honour the Context: a
// cancellation interrupts the call in progress on the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/value.h"

namespace kelpotter::datasource {

struct ColumnMeta {
  std::string name;           // as the server reports it for the result
  std::string database_type;  // upper-cased type name (see README: value kinds)
  bool nullable = true;
};

// The places one row's values are built in (Rows::TakeInto).
class ValueSink {
 public:
  // The place of column i's value. It holds a NULL, which owns nothing: a
  // value is built over it without destroying it first.
  virtual Value& Place(size_t i) = 0;

 protected:
  ~ValueSink() = default;
};

// A streamed result. Rows are read one at a time from the server (libpq
// single-row mode, mysql_use_result, dbnextrow), or in chunks of a bounded
// result (Conn::QueryBounded); nothing is buffered whole.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<ColumnMeta>& Columns() const = 0;
  // Advances to the next row: true when there is one, false at the end.
  virtual Result<bool> Next() = 0;
  // The current row, one value per column; valid until the next Next().
  virtual std::span<const Value> Current() const = 0;
  // The current row for a caller that keeps its values and moves them out
  // instead of copying them; Current() then holds moved-from values.
  virtual std::span<Value> Take() = 0;
  // The current row's values built straight into the caller's places, each
  // holding a NULL: Place(i) is column i's, for i below Columns().size().
  // Returns how many were built.
  // By default they are moved out of Take(); a driver that decodes a row
  // only when it is asked for builds each value in its place, without a
  // value of its own to move from.
  virtual size_t TakeInto(ValueSink& places) {
    std::span<Value> values = Take();
    if (values.size() > Columns().size()) values = values.first(Columns().size());
    for (size_t i = 0; i < values.size(); ++i) {
      ::new (&places.Place(i)) Value(std::move(values[i]));
    }
    return values.size();
  }
  // Ends the result early, leaving the connection usable. Idempotent; the
  // destructor closes too.
  virtual Result<void> Close() = 0;
};

// A statement prepared on one connection.
class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::span<const Value> args) = 0;
  // Rows affected.
  virtual Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) = 0;
};

// One execution of a prepared statement in a run of them (Conn::ExecRun).
struct StmtRun {
  Stmt* stmt = nullptr;
  std::span<const Value> args;
};

struct BulkCopyOptions {
  // Keep the identity values that the rows carry instead of letting the
  // server assign new ones. Only for a table with an identity column: a row
  // the copy cannot send goes by a statement under IDENTITY_INSERT, which
  // the server refuses for any other table.
  bool keep_identity = false;
  // Rows per batch: the number of rows that will be loaded.
  int64_t rows_per_batch = 0;
};

// Bulk copy into one table on the connection's open transaction: one AddRow
// per row, then Finish to flush.
class BulkCopy {
 public:
  virtual ~BulkCopy() = default;
  virtual Result<void> AddRow(std::span<const Value> row) = 0;
  // Flushes and returns the number of rows the server took.
  virtual Result<int64_t> Finish() = 0;
};

// One open connection of a driver.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<void> Ping(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                              std::span<const Value> args) = 0;
  virtual Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                               std::span<const Value> args) = 0;
  // A query whose result has at most max_rows rows (a page under its
  // LIMIT): a driver may fetch it in chunks rather than row by row.
  virtual Result<std::unique_ptr<Rows>> QueryBounded(const Context& ctx, const std::string& sql,
                                                     std::span<const Value> args,
                                                     int64_t max_rows) {
    (void)max_rows;
    return Query(ctx, sql, args);
  }
  virtual Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, const std::string& sql) = 0;
  // A statement the connection may keep prepared for the rest of its
  // session and find again by its text, so that a long statement sent
  // batch after batch is parsed once. Only for a text that returns no rows
  // and gives every marker an explicit type: a table changed meanwhile then
  // meets the kept statement as it would meet a new one. A driver without
  // such a store prepares the text anew.
  virtual Result<std::unique_ptr<Stmt>> PrepareKept(const Context& ctx, const std::string& sql) {
    return Prepare(ctx, sql);
  }
  // Runs a text without arguments that must be exactly one statement: a
  // driver whose protocol can refuse several (PostgreSQL's extended query
  // protocol) does. MySQL connections refuse several in every Exec.
  virtual Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) {
    return Exec(ctx, sql, {});
  }
  // Runs statements prepared on this connection in order and gives the
  // rows each one affected, in the same order; the first failure is the
  // call's error. A driver may send them all before it reads the first
  // answer (PostgreSQL's pipeline mode): statements after a failing one may
  // then have been sent, and inside a transaction they take no effect.
  virtual Result<std::vector<int64_t>> ExecRun(const Context& ctx,
                                               std::span<const StmtRun> runs) {
    std::vector<int64_t> out;
    out.reserve(runs.size());
    for (const auto& r : runs) {
      KO_TRY(int64_t n, r.stmt->Exec(ctx, r.args));
      out.push_back(n);
    }
    return out;
  }
  virtual Result<void> Begin(const Context& ctx) = 0;
  virtual Result<void> Commit(const Context& ctx) = 0;
  virtual Result<void> Rollback(const Context& ctx) = 0;
  // False once a failure left the connection unusable; the pool then closes
  // it instead of keeping it.
  virtual bool Healthy() const = 0;
  // The warnings that the last statement left on this connection, as one
  // text ("" when none). A write the server only warned about (a value cut
  // to fit, a character replaced) has not stored what was asked.
  virtual Result<std::string> Warnings(const Context& ctx) {
    (void)ctx;
    return std::string();
  }
  // Only the SQL Server connection supports bulk copy.
  virtual Result<std::unique_ptr<BulkCopy>> BeginBulkCopy(const Context& ctx,
                                                          const std::string& table,
                                                          const std::vector<std::string>& columns,
                                                          const BulkCopyOptions& options) {
    (void)ctx, (void)table, (void)columns, (void)options;
    return Fail("bulk copy is not supported by this driver");
  }
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string Name() const = 0;
  // Opens one connection. The connection string is the user's, unchanged;
  // no error text may repeat a password from it.
  virtual Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn) = 0;
};

struct PoolLimits {
  int max_open = 4;
  int max_idle = 2;
  // A connection is not reused once this long has passed since it was opened.
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(5);
  // What the lifetimes are measured on; a test sets its own clock.
  std::chrono::steady_clock::time_point (*now)() = [] { return std::chrono::steady_clock::now(); };
};

class Tx;

// A pool of connections of one driver and connection string. Opening the
// pool connects nothing; the first statement or Ping does. A statement that
// finds every connection in use waits for one to come free (or for its
// context to end). A connection in use is never closed by the pool.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> Open(std::shared_ptr<Driver> driver, std::string dsn,
                                    PoolLimits limits = {});
  ~Pool();

  Result<void> Ping(const Context& ctx);
  // The returned rows hold their connection until they are closed or destroyed.
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args = {});
  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args = {});
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql);
  // A transaction holds one connection until Commit or Rollback.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  // Closes idle connections; connections in use close when they come back.
  Result<void> Close();

  const Driver& driver() const { return *driver_; }

  // For tests and diagnostics.
  int OpenCount() const;
  int IdleCount() const;
  // Callers waiting for a connection to come free.
  int WaitingCount() const;

 private:
  friend class PooledConn;
  struct State;
  Pool(std::shared_ptr<Driver> driver, std::string dsn, PoolLimits limits);
  std::shared_ptr<Driver> driver_;
  std::string dsn_;
  PoolLimits limits_;
  std::unique_ptr<State> state_;

 public:
  // A leased connection; returned to the pool when destroyed.
  class Lease;
  Result<Lease> Acquire(const Context& ctx);
};

class Pool::Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  // The connection is closed instead of going back to the pool (its state is
  // unknown, e.g. a transaction that could not be ended).
  void Discard() { discard_ = true; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn,
        std::chrono::steady_clock::time_point opened);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::chrono::steady_clock::time_point opened_;
  bool discard_ = false;
};

// A transaction on one leased connection. Destroying it without Commit
// rolls it back.
class Tx {
 public:
  explicit Tx(Pool::Lease lease) : lease_(std::move(lease)) {}
  ~Tx();
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args = {});
  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args = {});
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql);
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, const std::string& sql);
  Result<void> Commit(const Context& ctx);
  Result<void> Rollback(const Context& ctx);
  Conn& conn() { return lease_.conn(); }

 private:
  Pool::Lease lease_;
  bool done_ = false;
};

}  // namespace kelpotter::datasource
