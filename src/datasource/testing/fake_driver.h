// A recording fake of the access layer. FakeDriver hands out FakeConns that
// record every call in order (with its SQL text and arguments) and answer
// with scripted replies, matched by SQL text or taken from a queue. It lets
// the SQL text and call order of a dialect be checked without its server,
// and the pool be driven through failures and concurrency.
//
// Thread safety: one FakeDriver may serve many connections on many threads;
// its script and its record are guarded by one mutex. Reply hooks run
// without that mutex held, so a hook may block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "datasource/access/access.h"

namespace kelpotter::datasource {
// Readable values in test failure messages.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace kelpotter::datasource

namespace kelpotter::datasource::testing {

// The operations the fake records. Stmt calls carry the prepared SQL.
enum class Op {
  kConnect,
  kPing,
  kQuery,
  kExec,
  kPrepare,
  kStmtQuery,
  kStmtExec,
  kBegin,
  kCommit,
  kRollback,
  kBulkBegin,
  kBulkRow,
  kBulkFinish,
  kClose,  // the connection was closed (destroyed)
};
// "connect", "ping", "query", "exec", "prepare", "stmt_query", "stmt_exec",
// "begin", "commit", "rollback", "bulk_begin", "bulk_row", "bulk_finish",
// "close".
const char* OpName(Op op);
// NULL, 42, 7u, 1.5, 'text', b'bytes', t'2024-03-01T12:00:00Z', other'...'.
std::string ValueText(const Value& v);

struct Call {
  Op op = Op::kQuery;
  int conn = 0;             // 1-based number of the connection, in connect order
  std::string sql;          // statement text; the table for kBulkBegin; the dsn for kConnect
  std::vector<Value> args;  // arguments; the row for kBulkRow
  std::vector<std::string> columns;  // kBulkBegin only
  BulkCopyOptions bulk;              // kBulkBegin only

  // "query SELECT 1 [1, 'a', NULL]": op, sql and arguments in one line.
  std::string ToString() const;
};

// The answer to one query, exec or statement call.
struct Reply {
  std::vector<ColumnMeta> columns;
  std::vector<std::vector<Value>> rows;
  int64_t rows_affected = 0;
  // Returned by the call itself instead of a result.
  std::optional<Error> error;
  // Returned by Next() once the rows are exhausted, instead of the end.
  std::optional<Error> end_error;
  // The connection reports itself unhealthy after this call.
  bool break_conn = false;
  // Runs before the reply is given, without the fake's lock held (to block
  // a caller, or to cancel its context). An error it returns fails the call.
  std::function<Result<void>(const Context&)> hook;

  // Rows with columns named as given (type "", nullable).
  static Reply Table(std::vector<std::string> names, std::vector<std::vector<Value>> rows = {});
  static Reply Affected(int64_t n);
  static Reply Failure(std::string message);
};

enum class Match { kExact, kContains, kPrefix };

class FakeDriver : public Driver, public std::enable_shared_from_this<FakeDriver> {
 public:
  explicit FakeDriver(std::string name = "fake") : name_(std::move(name)) {}
  static std::shared_ptr<FakeDriver> Make(std::string name = "fake") {
    return std::make_shared<FakeDriver>(std::move(name));
  }

  // Driver
  std::string Name() const override { return name_; }
  Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& dsn) override;

  // Script. A query, exec or statement call takes the first rule whose text
  // matches (times < 0: any number of uses), else the next queued reply,
  // else an empty result with 0 rows affected.
  void On(std::string text, Reply reply, Match match = Match::kExact, int times = -1);
  void OnContains(std::string fragment, Reply reply, int times = -1) {
    On(std::move(fragment), std::move(reply), Match::kContains, times);
  }
  void Enqueue(Reply reply);
  // A server model that answers the statements no rule matches before the
  // queue is asked: nullopt leaves a statement to the queue. Called with
  // the fake's lock held; it must not call the fake.
  using Responder =
      std::function<std::optional<Reply>(const std::string& sql, std::span<const Value> args)>;
  void SetResponder(Responder responder);
  // The next call of op fails with err, after `skip` calls of op succeed.
  // For connect, ping, begin, commit, rollback and the bulk operations; for
  // query and exec calls script a Reply instead.
  void FailNext(Op op, Error err, int skip = 0);
  // Runs (unlocked) at the start of every call of op, before its reply.
  void SetOpHook(Op op, std::function<Result<void>(const Context&)> hook);

  // Record.
  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(Op op) const;
  // The SQL of every query, exec, prepare, stmt_query and stmt_exec call.
  std::vector<std::string> Statements() const;
  // One ToString() line per call.
  std::vector<std::string> Trace() const;
  void ClearCalls();

  // Connections and results that are still open.
  int LiveConns() const;
  int LiveRows() const;
  int Connects() const;

 private:
  friend class FakeConn;
  friend class FakeRows;
  friend class FakeStmt;
  friend class FakeBulkCopy;

  struct Rule {
    std::string text;
    Match match;
    int times;
    Reply reply;
  };
  struct Failure {
    Op op;
    Error err;
    int skip;
  };

  void Record(Call call);
  // The reply for a statement call; also records it.
  Reply Answer(Op op, int conn, const std::string& sql, std::span<const Value> args);
  // Records a call of a non-statement op and returns its scripted failure.
  std::optional<Error> Simple(Op op, int conn, std::string sql = {});
  std::optional<Error> TakeFailure(Op op);
  Result<void> RunHooks(Op op, const Context& ctx);

  std::string name_;
  mutable base::Mutex mu_;
  std::vector<Rule> rules_ KO_GUARDED_BY(mu_);
  std::vector<Reply> queue_ KO_GUARDED_BY(mu_);
  Responder responder_ KO_GUARDED_BY(mu_);
  size_t queue_pos_ KO_GUARDED_BY(mu_) = 0;
  std::vector<Failure> failures_ KO_GUARDED_BY(mu_);
  std::vector<std::pair<Op, std::function<Result<void>(const Context&)>>> op_hooks_
      KO_GUARDED_BY(mu_);
  std::vector<Call> calls_ KO_GUARDED_BY(mu_);
  int next_conn_ KO_GUARDED_BY(mu_) = 1;
  int live_conns_ KO_GUARDED_BY(mu_) = 0;
  int live_rows_ KO_GUARDED_BY(mu_) = 0;
  int connects_ KO_GUARDED_BY(mu_) = 0;
};

}  // namespace kelpotter::datasource::testing
