// Internal to the datasource package and its drivers: the single-row writers that the
// client (statements on the pool, each committing by itself) and the
// transaction's restore executor share, and the pieces of the mutation
// batch that the drivers' batch forms reuse.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/row.h"
#include "datasource/sql/dialect.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource {

// Where one statement runs: the connection pool, an open transaction or
// one leased connection in autocommit.
class SqlExec {
 public:
  virtual ~SqlExec() = default;
  // Rows affected.
  virtual Result<int64_t> ExecContext(const Context& ctx, const std::string& sql,
                                      std::span<const Value> args) = 0;
  // A text without arguments that must be exactly one statement.
  virtual Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) = 0;
  // The one connection every statement runs on, and whether a transaction
  // of the caller's is open on it; none for the pool.
  virtual Conn* OneConn() { return nullptr; }
  virtual bool InTransaction() const { return false; }
};

class PoolExec final : public SqlExec {
 public:
  explicit PoolExec(Pool& pool) : pool_(pool) {}
  Result<int64_t> ExecContext(const Context& ctx, const std::string& sql,
                              std::span<const Value> args) override {
    return pool_.Exec(ctx, sql, args);
  }
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) override {
    return pool_.ExecOne(ctx, sql);
  }

 private:
  Pool& pool_;
};

class TxExec final : public SqlExec {
 public:
  explicit TxExec(Tx& tx) : tx_(tx) {}
  Result<int64_t> ExecContext(const Context& ctx, const std::string& sql,
                              std::span<const Value> args) override {
    return tx_.Exec(ctx, sql, args);
  }
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) override {
    return tx_.ExecOne(ctx, sql);
  }
  Conn* OneConn() override { return &tx_.conn(); }
  bool InTransaction() const override { return true; }

 private:
  Tx& tx_;
};

class LeaseExec final : public SqlExec {
 public:
  explicit LeaseExec(Pool::Lease& lease) : lease_(lease) {}
  Result<int64_t> ExecContext(const Context& ctx, const std::string& sql,
                              std::span<const Value> args) override {
    return lease_->Exec(ctx, sql, args);
  }
  Result<int64_t> ExecOne(const Context& ctx, const std::string& sql) override {
    return lease_->ExecOne(ctx, sql);
  }
  Conn* OneConn() override { return &lease_.conn(); }

 private:
  Pool::Lease& lease_;
};

// One write's statement and its arguments, as the writers below build it.
struct BuiltWrite {
  std::string text;
  std::vector<Value> args;
};
Result<BuiltWrite> BuildInsertRow(const SQLClient& client, const std::string& table,
                                  const Strings& columns, const Row& row, bool keep_identity);
// Nothing when there is no column to set.
Result<std::optional<BuiltWrite>> BuildUpdateRow(const SQLClient& client,
                                                 const std::string& table,
                                                 const Strings& columns, const Strings& keys,
                                                 const Row& row);
Result<BuiltWrite> BuildDeleteRow(const SQLClient& client, const std::string& table,
                                  const Strings& keys, std::span<const Value> values);

// The writers validate every name, build the statement in the client's
// dialect and run it on exec; rows affected are not looked at. With
// keep_identity the insert takes SQL Server's IDENTITY_INSERT form.
Result<void> InsertRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& columns, const Row& row,
                           bool keep_identity = false);
Result<void> UpdateRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& columns, const Strings& keys,
                           const Row& row);
Result<void> DeleteRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& keys,
                           std::span<const Value> values);

// The largest and the smallest whole number written into each column: a
// column that owns a sequence (PostgreSQL's serial and identity columns)
// may have been given them.
class WrittenNumbers {
 public:
  // Counts an integer value; any other value is no sequence's number.
  void Add(const std::string& column, const Value& v);
  bool empty() const { return bounds_.empty(); }
  // column -> (largest, smallest)
  const std::map<std::string, std::pair<int64_t, int64_t>>& bounds() const { return bounds_; }

 private:
  std::map<std::string, std::pair<int64_t, int64_t>> bounds_;
};

// On PostgreSQL, each sequence that a column of the table owns and that
// would next hand out a number at or below the largest written into its
// column (at or above the smallest, for a descending one) is moved past it,
// within the sequence's bounds; a sequence already past is left as it is.
// One statement on exec; nothing on the other databases, whose
// AUTO_INCREMENT and IDENTITY move by themselves.
Result<void> AdvanceOwnedSequences(const SQLClient& client, const Context& ctx, SqlExec& exec,
                                   const std::string& table, const WrittenNumbers& written);
// Its statement, whose arguments are the quoted table and, as array texts,
// the columns, their largest and their smallest numbers.
std::string_view AdvanceSequencesStatement();

// The text that names a mutation's row in an error: the key text of its
// row (for a delete, of its before-image), else its key values.
std::string MutationDebugKey(const Mutation& m);

// Rows between two "applying" (or staging) progress reports of a batch.
int64_t MutationProgressInterval(int64_t total);

// "a = $1 AND b = $2" from the given first marker number.
std::string ColumnEqualityClause(const SQLClient& client, const Strings& columns, int start);

// Lower-cased column name to its database type name, as Schema reports it.
using ColumnTypes = std::unordered_map<std::string, std::string>;

// The markers 1 to n of the client's dialect, joined by ", ".
std::string PlaceholderList(const SQLClient& client, size_t n);

// The condition by which an update or a delete of a batch finds exactly the
// row that the plan read, and no other: every key column equal to the key
// value, text keys by their bytes as well (a collation may call "a" and
// "A", or "x" and "x ", equal), and every image column still holding the
// value read (NULL-safe, text by its bytes). A row that another session
// changed since it was read no longer matches.
struct RowMatch {
  std::string sql;
  // Per marker, in order: the key position (0 and up), or -1 - i for the
  // i-th image column.
  std::vector<int> sources;
  // Writes the marker arguments into args from position at.
  void Fill(std::vector<Value>& args, size_t at, std::span<const Value> key,
            const Row& before, const Strings& image) const;
};
// With a derived table's name, each value is that table's column instead
// of a marker (ko_k<i> for the i-th key value, ko_b<j> for the j-th image
// value), and sources stays empty: the form by which a multi-row statement
// joins its rows of values.
RowMatch BuildRowMatch(const SQLClient& client, const Strings& keys, const Strings& image,
                       const ColumnTypes& types, int first, std::string_view derived = {});

// The error of an update or delete that matched `affected` rows instead of
// exactly the one it planned: none means the row changed or went away
// since it was read, several that the key matched rows the plan never saw.
Error WrongRowCountError(const Mutation& m, int64_t affected);

// The argument form of a row's value of one column: NULL when the row lacks
// the column, else the value itself (a byte string goes as bytes, so that a
// binary column gets exactly its bytes back). Assigns into slot so that a
// reused argument buffer keeps its storage.
void AssignColumnArg(Value& slot, const Row& row, const std::string& column);

}  // namespace kelpotter::datasource
