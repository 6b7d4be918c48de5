/*
 * Plays a database connection without a server: calls are recorded as Call entries and answered
 * from a script. A call on a connection runs the op hooks first, is then recorded, and only then
 * gets its outcome, from Answer for query and exec calls or from TakeFailure for the other ops.
 * Connections, rows and bulk copies hold the driver by shared_ptr, so its script, record and live
 * counters outlast them. The driver's helpers lock mu_ themselves, so code that already holds mu_
 * must not call them.
 */
#include "datasource/testing/fake_driver.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kelpotter::datasource::testing {

// These names begin the lines that Trace() returns, so changing one breaks tests that compare
// whole traces.
const char* OpName(Op op) {
  switch (op) {
    case Op::kConnect: return "connect";
    case Op::kPing: return "ping";
    case Op::kQuery: return "query";
    case Op::kExec: return "exec";
    case Op::kPrepare: return "prepare";
    case Op::kStmtQuery: return "stmt_query";
    case Op::kStmtExec: return "stmt_exec";
    case Op::kBegin: return "begin";
    case Op::kCommit: return "commit";
    case Op::kRollback: return "rollback";
    case Op::kBulkBegin: return "bulk_begin";
    case Op::kBulkRow: return "bulk_row";
    case Op::kBulkFinish: return "bulk_finish";
    case Op::kClose: return "close";
  }
  return "?";
}

// Prefixes and suffixes keep values of different kinds apart: an unsigned 7 prints as 7u and a
// signed one as 7. Text and bytes are not escaped, so a quote inside the value appears as it is.
std::string ValueText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "NULL";
    case Value::Kind::kBool: return v.as_bool() ? "true" : "false";
    case Value::Kind::kInt: return fmt::format("{}", v.as_int());
    case Value::Kind::kUint: return fmt::format("{}u", v.as_uint());
    case Value::Kind::kFloat32: return fmt::format("{}f", v.as_float32());
    case Value::Kind::kFloat64: return fmt::format("{}", v.as_float64());
    case Value::Kind::kText: return "'" + v.as_text() + "'";
    case Value::Kind::kBytes: return "b'" + v.as_bytes() + "'";
    case Value::Kind::kInstant: return "t'" + base::FormatRFC3339Nano(v.as_instant()) + "'";
    case Value::Kind::kOther: return "other'" + v.as_other() + "'";
  }
  return "?";
}

namespace {

// The argument order matters: text is the rule's pattern and sql is the statement searched. The
// comparison is case-sensitive and does not normalize whitespace.
bool Matches(const std::string& text, Match match, const std::string& sql) {
  switch (match) {
    case Match::kExact: return sql == text;
    case Match::kContains: return sql.find(text) != std::string::npos;
    case Match::kPrefix: return sql.starts_with(text);
  }
  return false;
}

}  // namespace

// Parts that are empty are left out, so a call with no arguments has no brackets. A bulk start on
// #s with columns a and b, keep_identity set and 2 rows per batch gives "bulk_begin #s (a, b)
// keep_identity rows_per_batch=2".
std::string Call::ToString() const {
  std::string out = OpName(op);
  if (!sql.empty()) out += " " + sql;
  if (op == Op::kBulkBegin) {
    out += " (";
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + columns[i];
    out += ")";
    if (bulk.keep_identity) out += " keep_identity";
    out += fmt::format(" rows_per_batch={}", bulk.rows_per_batch);
  }
  if (!args.empty()) {
    out += " [";
    for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + ValueText(args[i]);
    out += "]";
  }
  return out;
}

// Rows are not compared with names, so the caller has to supply one value per name in each row.
Reply Reply::Table(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  Reply r;
  for (auto& n : names) r.columns.push_back(ColumnMeta{std::move(n), "", true});
  r.rows = std::move(rows);
  return r;
}

Reply Reply::Affected(int64_t n) {
  Reply r;
  r.rows_affected = n;
  return r;
}

Reply Reply::Failure(std::string message) {
  Reply r;
  r.error = Error(std::move(message));
  return r;
}

// ---------------------------------------------------------------------------

class FakeRows : public Rows {
 public:
  // Takes mu_ to count itself as open, so it must be constructed without that lock held.
  FakeRows(std::shared_ptr<FakeDriver> d, Reply reply) : d_(std::move(d)), reply_(std::move(reply)) {
    base::MutexLock lock(d_->mu_);
    ++d_->live_rows_;
  }
  ~FakeRows() override { (void)Close(); }

  const std::vector<ColumnMeta>& Columns() const override { return reply_.columns; }
  // Once the rows run out, has_ is cleared so that Current() and Take() return empty spans. With
  // end_error set, each further call reports it again until Close(), after which the answer is
  // plain false.
  Result<bool> Next() override {
    if (closed_) return false;
    if (pos_ < reply_.rows.size()) {
      current_ = pos_++;
      has_ = true;
      return true;
    }
    has_ = false;
    if (reply_.end_error) return Fail(*reply_.end_error);
    return false;
  }
  std::span<const Value> Current() const override {
    if (!has_) return {};
    return reply_.rows[current_];
  }
  // The scripted rows stay as they are: the caller moves out of a copy.
  std::span<Value> Take() override {
    if (!has_) return {};
    // Assigning afresh on each call means a second Take() of the same row still sees full values.
    // It also overwrites what an earlier returned span pointed to.
    taken_ = reply_.rows[current_];
    return taken_;
  }
  Result<void> Close() override {
    // An explicit Close() is followed by another from the destructor; this check keeps live_rows_
    // from being decremented twice.
    if (closed_) return {};
    closed_ = true;
    base::MutexLock lock(d_->mu_);
    --d_->live_rows_;
    return {};
  }

 private:
  std::shared_ptr<FakeDriver> d_;
  Reply reply_;
  size_t pos_ = 0;
  size_t current_ = 0;
  bool has_ = false;
  std::vector<Value> taken_;
  bool closed_ = false;
};

class FakeConn;

// Borrows its connection through a raw pointer, so a statement must not be executed after that
// connection is destroyed.
class FakeStmt : public Stmt {
 public:
  FakeStmt(FakeConn* conn, std::string sql) : conn_(conn), sql_(std::move(sql)) {}
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, std::span<const Value> args) override;
  Result<int64_t> Exec(const Context& ctx, std::span<const Value> args) override;

 private:
  FakeConn* conn_;
  std::string sql_;
};

class FakeBulkCopy : public BulkCopy {
 public:
  FakeBulkCopy(std::shared_ptr<FakeDriver> d, int conn) : d_(std::move(d)), conn_(conn) {}
  Result<void> AddRow(std::span<const Value> row) override {
    // The row is recorded before any scripted failure is taken, so a rejected row still shows in
    // the trace but is not counted in the total Finish() returns.
    Call c{Op::kBulkRow, conn_, {}, {row.begin(), row.end()}, {}, {}};
    d_->Record(std::move(c));
    if (auto err = d_->TakeFailure(Op::kBulkRow)) return Fail(*err);
    ++rows_;
    return {};
  }
  Result<int64_t> Finish() override {
    if (auto err = d_->Simple(Op::kBulkFinish, conn_)) return Fail(*err);
    return rows_;
  }

 private:
  std::shared_ptr<FakeDriver> d_;
  int conn_;
  int64_t rows_ = 0;
};

class FakeConn : public Conn {
 public:
  FakeConn(std::shared_ptr<FakeDriver> d, int id) : d_(std::move(d)), id_(id) {}
  ~FakeConn() override {
    // Simple() locks mu_ itself, so it has to run before the lock below is taken. Its result is
    // dropped because a destructor cannot return an error.
    d_->Simple(Op::kClose, id_);
    base::MutexLock lock(d_->mu_);
    --d_->live_conns_;
  }

  Result<void> Ping(const Context& ctx) override {
    KO_TRY(d_->RunHooks(Op::kPing, ctx));
    // A scripted failure wins over a cancelled context. The context is checked after the hooks and
    // the recording, so a hook may cancel it and the call is still on record.
    if (auto err = d_->Simple(Op::kPing, id_)) return Fail(*err);
    KO_TRY(ctx.Err());
    return {};
  }
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) override {
    return RunQuery(Op::kQuery, ctx, sql, args);
  }
  Result<int64_t> Exec(const Context& ctx, const std::string& sql,
                       std::span<const Value> args) override {
    return RunExec(Op::kExec, ctx, sql, args);
  }
  Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, const std::string& sql) override {
    KO_TRY(d_->RunHooks(Op::kPrepare, ctx));
    // Only the SQL is recorded here; no reply is consumed until the statement is executed.
    d_->Record(Call{Op::kPrepare, id_, sql, {}, {}, {}});
    if (auto err = d_->TakeFailure(Op::kPrepare)) return Fail(*err);
    KO_TRY(ctx.Err());
    return std::unique_ptr<Stmt>(new FakeStmt(this, sql));
  }
  Result<void> Begin(const Context& ctx) override { return Plain(Op::kBegin, ctx); }
  Result<void> Commit(const Context& ctx) override { return Plain(Op::kCommit, ctx); }
  Result<void> Rollback(const Context& ctx) override { return Plain(Op::kRollback, ctx); }
  bool Healthy() const override { return healthy_; }

  Result<std::unique_ptr<BulkCopy>> BeginBulkCopy(const Context& ctx, const std::string& table,
                                                  const std::vector<std::string>& columns,
                                                  const BulkCopyOptions& options) override {
    KO_TRY(d_->RunHooks(Op::kBulkBegin, ctx));
    d_->Record(Call{Op::kBulkBegin, id_, table, {}, columns, options});
    if (auto err = d_->TakeFailure(Op::kBulkBegin)) return Fail(*err);
    return std::unique_ptr<BulkCopy>(new FakeBulkCopy(d_, id_));
  }

  // Shared by direct queries and prepared statements, with op telling them apart in the record.
  // Answer() has released mu_ by the time it returns, which lets the reply's hook block and lets
  // FakeRows take the lock.
  Result<std::unique_ptr<Rows>> RunQuery(Op op, const Context& ctx, const std::string& sql,
                                         std::span<const Value> args) {
    KO_TRY(d_->RunHooks(op, ctx));
    Reply reply = d_->Answer(op, id_, sql, args);
    KO_TRY(Prepare(reply, ctx));
    return std::unique_ptr<Rows>(new FakeRows(d_, std::move(reply)));
  }
  Result<int64_t> RunExec(Op op, const Context& ctx, const std::string& sql,
                          std::span<const Value> args) {
    KO_TRY(d_->RunHooks(op, ctx));
    Reply reply = d_->Answer(op, id_, sql, args);
    KO_TRY(Prepare(reply, ctx));
    // Only the count is used here; any rows or end_error in the reply are ignored.
    return reply.rows_affected;
  }

 private:
  // Applies the parts of a reply that can fail the call. break_conn comes first so the connection
  // turns unhealthy even when the hook or the error then ends the call, and nothing sets it
  // healthy again.
  Result<void> Prepare(const Reply& reply, const Context& ctx) {
    if (reply.break_conn) healthy_ = false;
    if (reply.hook) KO_TRY(reply.hook(ctx));
    if (reply.error) return Fail(*reply.error);
    KO_TRY(ctx.Err());
    return {};
  }
  Result<void> Plain(Op op, const Context& ctx) {
    KO_TRY(d_->RunHooks(op, ctx));
    if (auto err = d_->Simple(op, id_)) return Fail(*err);
    KO_TRY(ctx.Err());
    return {};
  }

  std::shared_ptr<FakeDriver> d_;
  int id_;
  bool healthy_ = true;
};

Result<std::unique_ptr<Rows>> FakeStmt::Query(const Context& ctx, std::span<const Value> args) {
  // Passes the prepared SQL on, so rules match a statement by the same text as a direct query.
  return conn_->RunQuery(Op::kStmtQuery, ctx, sql_, args);
}
Result<int64_t> FakeStmt::Exec(const Context& ctx, std::span<const Value> args) {
  return conn_->RunExec(Op::kStmtExec, ctx, sql_, args);
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> FakeDriver::Connect(const Context& ctx, const std::string& dsn) {
  KO_TRY(RunHooks(Op::kConnect, ctx));
  int id;
  {
    base::MutexLock lock(mu_);
    // Counts attempts, including those that a scripted failure or a cancelled context ends below,
    // but not those stopped by a hook above.
    ++connects_;
    // The number is only read here and advanced after success, so a refused attempt does not use
    // it up: if the first connect fails, the next one is still connection 1.
    id = next_conn_;
  }
  if (auto err = Simple(Op::kConnect, id, dsn)) return Fail(*err);
  KO_TRY(ctx.Err());
  base::MutexLock lock(mu_);
  ++next_conn_;
  ++live_conns_;
  // shared_from_this() needs a driver owned by a shared_ptr, as Make() creates; otherwise it
  // throws.
  return std::unique_ptr<Conn>(new FakeConn(shared_from_this(), id));
}

// Rules are tried in the order added, so a later rule for the same text is reached only once the
// earlier one has used up its times.
void FakeDriver::On(std::string text, Reply reply, Match match, int times) {
  base::MutexLock lock(mu_);
  rules_.push_back(Rule{std::move(text), match, times, std::move(reply)});
}

void FakeDriver::Enqueue(Reply reply) {
  base::MutexLock lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeDriver::SetResponder(Responder responder) {
  base::MutexLock lock(mu_);
  responder_ = std::move(responder);
}

void FakeDriver::FailNext(Op op, Error err, int skip) {
  base::MutexLock lock(mu_);
  failures_.push_back(Failure{op, std::move(err), skip});
}

// Adds a hook rather than replacing one: several for the same op run in the order they were set.
void FakeDriver::SetOpHook(Op op, std::function<Result<void>(const Context&)> hook) {
  base::MutexLock lock(mu_);
  op_hooks_.emplace_back(op, std::move(hook));
}

// Copies the matching hooks under the lock and runs them after releasing it, so a hook may block
// or call the driver. The first error stops the rest and ends the call before it is recorded.
Result<void> FakeDriver::RunHooks(Op op, const Context& ctx) {
  std::vector<std::function<Result<void>(const Context&)>> hooks;
  {
    base::MutexLock lock(mu_);
    for (auto& [o, h] : op_hooks_) {
      if (o == op) hooks.push_back(h);
    }
  }
  for (auto& h : hooks) KO_TRY(h(ctx));
  return {};
}

void FakeDriver::Record(Call call) {
  base::MutexLock lock(mu_);
  calls_.push_back(std::move(call));
}

Reply FakeDriver::Answer(Op op, int conn, const std::string& sql, std::span<const Value> args) {
  base::MutexLock lock(mu_);
  calls_.push_back(Call{op, conn, sql, {args.begin(), args.end()}, {}, {}});
  for (auto& rule : rules_) {
    // A used-up rule stays in the list with times 0 and is passed over. A negative count is never
    // decremented, so it does not run out.
    if (rule.times == 0 || !Matches(rule.text, rule.match, sql)) continue;
    if (rule.times > 0) --rule.times;
    // Returned as a copy because the rule may match again; a queued reply is moved out below since
    // it is used once.
    return rule.reply;
  }
  if (responder_) {
    if (auto reply = responder_(sql, args)) return std::move(*reply);
  }
  if (queue_pos_ < queue_.size()) return std::move(queue_[queue_pos_++]);
  return Reply{};
}

std::optional<Error> FakeDriver::Simple(Op op, int conn, std::string sql) {
  Record(Call{op, conn, std::move(sql), {}, {}, {}});
  return TakeFailure(op);
}

// Only the first entry for the op is looked at, so skips of later entries start counting after it
// has fired. Two failures with skip 1 each let call 1 pass, fail call 2, let call 3 pass and fail
// call 4.
std::optional<Error> FakeDriver::TakeFailure(Op op) {
  base::MutexLock lock(mu_);
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op) continue;
    if (it->skip > 0) {
      --it->skip;
      return std::nullopt;
    }
    Error err = std::move(it->err);
    failures_.erase(it);
    return err;
  }
  return std::nullopt;
}

std::vector<Call> FakeDriver::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

std::vector<Call> FakeDriver::CallsOf(Op op) const {
  base::MutexLock lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeDriver::Statements() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    switch (c.op) {
      case Op::kQuery:
      case Op::kExec:
      case Op::kPrepare:
      case Op::kStmtQuery:
      case Op::kStmtExec: out.push_back(c.sql); break;
      default: break;
    }
  }
  return out;
}

std::vector<std::string> FakeDriver::Trace() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const auto& c : calls_) out.push_back(c.ToString());
  return out;
}

// Clears the record only; rules, queued replies, connection numbers and counters carry on.
void FakeDriver::ClearCalls() {
  base::MutexLock lock(mu_);
  calls_.clear();
}

int FakeDriver::LiveConns() const {
  base::MutexLock lock(mu_);
  return live_conns_;
}

int FakeDriver::LiveRows() const {
  base::MutexLock lock(mu_);
  return live_rows_;
}

int FakeDriver::Connects() const {
  base::MutexLock lock(mu_);
  return connects_;
}

}  // namespace kelpotter::datasource::testing

namespace kelpotter::datasource {
// Lives in the namespace of Value because GoogleTest finds PrintTo by argument-dependent lookup.
void PrintTo(const Value& v, std::ostream* os) { *os << testing::ValueText(v); }
}  // namespace kelpotter::datasource
