// SQLClient: clause builders, raw statements and transactions. The reads, the catalogue reads and the writes live in
// their own files.
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"

namespace kelpotter::datasource {

SQLClient::SQLClient(const Dialect& dialect, std::shared_ptr<Pool> pool, BatchApply batch_apply)
    : dialect_(dialect), pool_(std::move(pool)), batch_apply_(std::move(batch_apply)) {}

SQLClient::~SQLClient() = default;

std::unique_ptr<SQLClient> NewSQLClient(const Dialect& dialect, std::shared_ptr<Pool> pool,
                                        BatchApply batch_apply) {
  return std::make_unique<SQLClient>(dialect, std::move(pool), std::move(batch_apply));
}

Result<void> SQLClient::Close() {
  if (!pool_) return {};
  {
    base::MutexLock lock(snapshot_mu_);
    // Its connection goes back, and closes, once the read in flight ends.
    snapshot_.reset();
  }
  return pool_->Close();
}

// ---------------------------------------------------------------------------
// Names

Result<void> SQLClient::ValidateNames(const Strings& names, std::string_view label) const {
  for (const auto& name : names) KO_TRY(ValidateName(name, label));
  return {};
}

// ---------------------------------------------------------------------------
// Clause builders

std::string SQLClient::JoinQuotedIdentifiers(const Strings& names) const {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteIdentifierPath(names[i]);
  }
  return out;
}

std::string SQLClient::KeyEqualityClause(const Strings& keys, int first,
                                         const std::vector<KeyTerm>& terms) const {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += " AND ";
    out += KeyOrderTerm(keys[i], i < terms.size() ? terms[i] : KeyTerm::kColumn);
    out += " = ";
    out += Placeholder(first + static_cast<int>(i));
  }
  return out;
}

std::string SQLClient::SelectPrefix(const std::string& quoted_table,
                                    const std::string& quoted_columns, int limit) const {
  if (dialect_.LimitsWithTop()) {
    return fmt::format("SELECT TOP {} {} FROM {}", limit, quoted_columns, quoted_table);
  }
  return fmt::format("SELECT {} FROM {}", quoted_columns, quoted_table);
}

Value FoldedKeyValue(const Value& v) {
  if (v.kind() != Value::Kind::kText && v.kind() != Value::Kind::kBytes) return v;
  // ASCII letters lower-cased, every other byte kept: the fold of a
  // case-folded key part, the same as the merge's.
  std::string out(v.as_text());
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Value::Text(std::move(out));
}

std::string SQLClient::KeyOrderTerm(const std::string& key, KeyTerm term) const {
  const std::string column = QuoteIdentifierPath(key);
  if (term == KeyTerm::kColumn) return column;
  if (term == KeyTerm::kUuidSegments || term == KeyTerm::kFoldedUuidSegments) {
    // Only PostgreSQL is asked for it (a MariaDB UUID pages by its column).
    // UuidSegmentText spelled in SQL: a uuid's text is always canonical and
    // lower case; a text column's is lower-cased as "C" folds ASCII letters,
    // and tested for that form (the test is most of the sort's cost).
    if (dialect_.id() != Dialect::Id::kPostgres) return column;
    const bool text = term == KeyTerm::kFoldedUuidSegments;
    const std::string t = text ? fmt::format("lower({}::text COLLATE \"C\")", column)
                               : fmt::format("({}::text COLLATE \"C\")", column);
    const std::string segments = fmt::format(
        "'1' || CASE WHEN substr({0}, 15, 2) BETWEEN '01' AND '5f' AND substr({0}, 20, 1) >= '8' "
        "THEN substr({0}, 25, 12) || substr({0}, 20, 4) || substr({0}, 15, 4) || substr({0}, 10, 4) "
        "|| substr({0}, 1, 8) ELSE replace({0}, '-', '') END",
        t);
    if (!text) return fmt::format("(({}) COLLATE \"C\")", segments);
    return fmt::format(
        "(CASE WHEN {0} ~ '^[0-9a-f]{{8}}-[0-9a-f]{{4}}-[0-9a-f]{{4}}-[0-9a-f]{{4}}-[0-9a-f]{{12}}$' "
        "THEN {1} ELSE '0' || {0} END COLLATE \"C\")",
        t, segments);
  }
  // ASCII is enough for the texts this serves (UUIDs), and its binary
  // collation orders them byte by byte whatever the connection's character
  // set; "C" folds ASCII letters only, as the merge does.
  switch (dialect_.id()) {
    case Dialect::Id::kMySQL:
      return term == KeyTerm::kText
                 ? fmt::format("CONVERT({} USING ascii) COLLATE ascii_bin", column)
                 : fmt::format("LOWER(CONVERT({} USING ascii)) COLLATE ascii_bin", column);
    case Dialect::Id::kPostgres:
      return term == KeyTerm::kText ? fmt::format("({}::text COLLATE \"C\")", column)
                                    : fmt::format("lower({}::text COLLATE \"C\")", column);
    case Dialect::Id::kSQLServer:
      return term == KeyTerm::kText
                 ? fmt::format("CAST({} AS VARCHAR(8000)) COLLATE Latin1_General_100_BIN2", column)
                 : fmt::format("LOWER(CAST({} AS VARCHAR(8000))) COLLATE Latin1_General_100_BIN2",
                               column);
  }
  return column;
}

Result<AfterClause> SQLClient::AfterCondition(const Strings& keys, std::span<const Value> after,
                                              int first, const std::vector<KeyTerm>& terms) const {
  if (after.size() != keys.size()) {
    return Fail(fmt::format("after key arity {} does not match {} configured key columns",
                            after.size(), keys.size()));
  }
  auto term_of = [&](size_t i) { return i < terms.size() ? terms[i] : KeyTerm::kColumn; };
  // A folded part moves on from its after value folded the same way.
  auto bound_of = [&](size_t i) {
    if ((term_of(i) == KeyTerm::kUuidSegments || term_of(i) == KeyTerm::kFoldedUuidSegments) &&
        dialect_.id() == Dialect::Id::kPostgres &&
        (after[i].kind() == Value::Kind::kText || after[i].kind() == Value::Kind::kBytes)) {
      return Value::Text(UuidSegmentText(after[i].as_text()));
    }
    return term_of(i) == KeyTerm::kFoldedText ? FoldedKeyValue(after[i]) : after[i];
  };
  AfterClause out;
  int n = first;
  bool plain_columns = true;
  for (size_t i = 0; i < keys.size(); ++i) plain_columns = plain_columns && term_of(i) == KeyTerm::kColumn;
  // PostgreSQL ranges an index over the key columns on a row comparison,
  // which means the same rows as the chain below when every part is the
  // plain column (NULL keys are refused before they become after values).
  if (keys.size() > 1 && plain_columns && dialect_.id() == Dialect::Id::kPostgres) {
    out.text += "((";
    out.text += JoinQuotedIdentifiers(keys);
    out.text += ") > (";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out.text += ", ";
      out.text += Placeholder(n++);
      out.args.push_back(after[i]);
    }
    out.text += "))";
    out.next = n;
    return out;
  }
  out.args.reserve(keys.size() * (keys.size() + 1) / 2 + 1);
  out.text += '(';
  // The chain alone gives a planner no range, so every page would scan
  // the index from its start: the first part's bound, which every row of
  // the chain meets, starts the scan at this page.
  if (keys.size() > 1) {
    out.text += KeyOrderTerm(keys[0], term_of(0));
    out.text += " >= ";
    out.text += Placeholder(n++);
    out.text += " AND (";
    out.args.push_back(bound_of(0));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.text += " OR ";
    out.text += '(';
    for (size_t j = 0; j < i; ++j) {
      out.text += QuoteIdentifierPath(keys[j]);
      out.text += " = ";
      out.text += Placeholder(n++);
      out.text += " AND ";
      out.args.push_back(after[j]);
    }
    // Equal parts match by the column (its index still serves); only the
    // part that moves on must follow the page's order.
    out.text += KeyOrderTerm(keys[i], term_of(i));
    out.text += " > ";
    out.text += Placeholder(n++);
    out.text += ')';
    out.args.push_back(bound_of(i));
  }
  if (keys.size() > 1) out.text += ')';
  out.text += ')';
  out.next = n;
  return out;
}

std::string SQLClient::OrderByClause(const Strings& keys, const std::vector<KeyTerm>& terms) const {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += KeyOrderTerm(keys[i], i < terms.size() ? terms[i] : KeyTerm::kColumn);
    out += " ASC";
  }
  return out;
}

IdentifierPath SplitIdentifierPath(const std::string& name) {
  size_t dot = name.find('.');
  if (dot != std::string::npos && name.find('.', dot + 1) == std::string::npos) {
    return IdentifierPath{name.substr(0, dot), name.substr(dot + 1), true};
  }
  return IdentifierPath{"", name, false};
}


// ---------------------------------------------------------------------------
// Raw statements and transactions

Result<void> SQLClient::ExecStatement(const Context& ctx, const std::string& statement) {
  if (base::TrimSpace(statement).empty()) return {};
  KO_TRY(pool_->ExecOne(ctx, statement));
  return {};
}

namespace {

// The statements of a restore, bound to one open transaction or to one
// leased connection.
class SqlRestoreExecutor final : public RestoreExecutor {
 public:
  SqlRestoreExecutor(const SQLClient& client, SqlExec& exec) : client_(client), exec_(exec) {}

  Result<void> DeleteRow(const Context& ctx, const std::string& table, const Strings& keys,
                         std::span<const Value> values) override {
    return DeleteRowExec(client_, ctx, exec_, table, keys, values);
  }
  Result<void> ExecStatement(const Context& ctx, const std::string& statement) override {
    if (base::TrimSpace(statement).empty()) return {};
    KO_TRY(exec_.ExecOne(ctx, statement));
    return {};
  }
  Result<void> InsertRow(const Context& ctx, const std::string& table, const Strings& columns,
                         const Row& row) override {
    return InsertRowExec(client_, ctx, exec_, table, columns, row);
  }
  Result<void> InsertRowKeepingIdentity(const Context& ctx, const std::string& table,
                                        const Strings& columns, const Row& row) override {
    return InsertRowExec(client_, ctx, exec_, table, columns, row, /*keep_identity=*/true);
  }
  Result<void> UpdateRow(const Context& ctx, const std::string& table, const Strings& columns,
                         const Strings& keys, const Row& row) override {
    return UpdateRowExec(client_, ctx, exec_, table, columns, keys, row);
  }
  std::string Driver() const { return client_.Driver(); }

  // PostgreSQL and MySQL send a unit's writes together on the one
  // connection; SQL Server's go one by one, as they always did.
  bool RunsWritesTogether() const override {
    return client_.dialect() != Dialect::SQLServer() && exec_.OneConn() != nullptr;
  }

  Result<void> RunWrites(const Context& ctx, std::span<const Write> writes) override {
    if (!RunsWritesTogether()) return RestoreExecutor::RunWrites(ctx, writes);
    if (writes.empty()) return {};
    Conn& conn = *exec_.OneConn();
    // The unit's own bounds: a savepoint inside the caller's transaction,
    // else a transaction of its own on the session's connection.
    static constexpr std::string_view kSavepoint = "ko_restore_writes";
    const bool nested = exec_.InTransaction();
    if (nested) {
      KO_TRY(conn.ExecOne(ctx, fmt::format("SAVEPOINT {}", kSavepoint)));
    } else {
      KO_TRY(conn.Begin(ctx));
    }
    auto ran = SendWrites(ctx, conn, writes);
    if (!ran) {
      if (nested) {
        (void)conn.ExecOne(ctx, fmt::format("ROLLBACK TO SAVEPOINT {}", kSavepoint));
      } else {
        (void)conn.Rollback(ctx);
      }
      return ran;
    }
    if (nested) {
      KO_TRY(conn.ExecOne(ctx, fmt::format("RELEASE SAVEPOINT {}", kSavepoint)));
      return {};
    }
    return conn.Commit(ctx);
  }

 private:
  Result<Stmt*> Prepared(const Context& ctx, Conn& conn, const std::string& text) {
    auto it = prepared_.find(text);
    if (it != prepared_.end()) return it->second.get();
    KO_TRY(auto stmt, conn.Prepare(ctx, text));
    return prepared_.emplace(text, std::move(stmt)).first->second.get();
  }

  Result<void> SendWrites(const Context& ctx, Conn& conn, std::span<const Write> writes) {
    const bool postgres = client_.dialect() == Dialect::Postgres();
    std::vector<BuiltWrite> built;
    built.reserve(writes.size());
    std::vector<StmtRun> runs;
    std::string script;  // PostgreSQL: statements of the file, sent as one text
    std::map<std::string, WrittenNumbers> numbers;
    std::vector<std::unique_ptr<Stmt>> once;
    auto flush_runs = [&]() -> Result<void> {
      if (runs.empty()) return {};
      KO_TRY(conn.ExecRun(ctx, runs));
      runs.clear();
      return {};
    };
    auto flush_script = [&]() -> Result<void> {
      if (script.empty()) return {};
      KO_TRY(conn.Exec(ctx, script, {}));
      script.clear();
      return {};
    };
    for (const Write& w : writes) {
      if (w.kind == Write::Kind::kStatement) {
        if (base::TrimSpace(w.statement).empty()) continue;
        if (postgres) {
          KO_TRY(flush_runs());
          if (!script.empty()) script += '\n';
          script += w.statement;
          continue;
        }
        // A statement of the file is prepared for this call alone: MySQL
        // prepares it inside the run's own text, without a round trip.
        // The run puts its own ";" between statements.
        std::string_view text = base::TrimSpace(w.statement);
        if (text.ends_with(';')) text.remove_suffix(1);
        KO_TRY(auto stmt, conn.Prepare(ctx, std::string(text)));
        runs.push_back(StmtRun{stmt.get(), {}});
        once.push_back(std::move(stmt));
        continue;
      } else {
        KO_TRY(flush_script());
        if (w.kind == Write::Kind::kDelete) {
          KO_TRY(auto b, BuildDeleteRow(client_, w.table, w.keys, w.key_values));
          built.push_back(std::move(b));
        } else if (w.kind == Write::Kind::kUpdate) {
          KO_TRY(auto b, BuildUpdateRow(client_, w.table, w.columns, w.keys, *w.row));
          if (!b) continue;
          built.push_back(std::move(*b));
        } else {
          KO_TRY(auto b, BuildInsertRow(client_, w.table, w.columns, *w.row,
                                        w.kind == Write::Kind::kInsertKeepingIdentity));
          if (postgres) {
            WrittenNumbers& n = numbers[w.table];
            for (size_t i = 0; i < w.columns.size(); ++i) n.Add(w.columns[i], b.args[i]);
          }
          built.push_back(std::move(b));
        }
      }
      KO_TRY(Stmt * stmt, Prepared(ctx, conn, built.back().text));
      runs.push_back(StmtRun{stmt, built.back().args});
    }
    KO_TRY(flush_runs());
    KO_TRY(flush_script());
    for (const auto& [table, written] : numbers) {
      KO_TRY(AdvanceOwnedSequences(client_, ctx, exec_, table, written));
    }
    return {};
  }

  const SQLClient& client_;
  SqlExec& exec_;
  // Prepared on the executor's one connection, by text, for its lifetime.
  std::map<std::string, std::unique_ptr<Stmt>> prepared_;
};

}  // namespace

Result<void> SQLClient::RunInTransaction(const Context& ctx, const TxCallback& fn) {
  KO_TRY(auto tx, pool_->Begin(ctx));
  TxExec exec(*tx);
  SqlRestoreExecutor executor(*this, exec);
  if (auto r = fn(executor); !r) {
    (void)tx->Rollback(ctx);
    return r;
  }
  return tx->Commit(ctx);
}

Result<void> SQLClient::RunInOneSession(const Context& ctx, const TxCallback& fn) {
  KO_TRY(auto lease, pool_->Acquire(ctx));
  // The callback may change the session (its time zone, its SQL mode): the
  // connection is closed afterwards rather than handed to a later call.
  lease.Discard();
  LeaseExec exec(lease);
  SqlRestoreExecutor executor(*this, exec);
  return fn(executor);
}

// ---------------------------------------------------------------------------
// Shared pieces of the reads

bool IsBlankFilter(std::string_view where) { return base::TrimSpace(where).empty(); }

std::string FilterGroup(std::string_view where) {
  std::string out;
  out.reserve(where.size() + 3);
  out += '(';
  out += where;
  out += "\n)";
  return out;
}

Result<int64_t> ReadInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt: return v.as_int();
    case Value::Kind::kUint:
      if (v.as_uint() > static_cast<uint64_t>(INT64_MAX)) break;
      return static_cast<int64_t>(v.as_uint());
    case Value::Kind::kBool: return v.as_bool() ? 1 : 0;
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64: {
      double d = v.kind() == Value::Kind::kFloat64 ? v.as_float64() : v.as_float32();
      if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
      break;
    }
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kOther: {
      // Sums come back as DECIMAL or NUMERIC text on MySQL and PostgreSQL.
      std::string_view s = base::TrimSpace(v.kind() == Value::Kind::kOther ? v.as_other()
                                                                            : v.as_text());
      int64_t n = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec == std::errc() && p == s.data() + s.size()) return n;
      // "3.000": an integral decimal with a scale.
      size_t dot = s.find('.');
      if (dot != std::string_view::npos && s.find_first_not_of('0', dot + 1) == std::string_view::npos) {
        auto [p2, ec2] = std::from_chars(s.data(), s.data() + dot, n);
        if (ec2 == std::errc() && p2 == s.data() + dot) return n;
      }
      break;
    }
    case Value::Kind::kNull: return Fail("converting NULL to int64 is unsupported");
    default: break;
  }
  return Fail(fmt::format("cannot read {} as a 64-bit integer", base::Quote(FormatQueryValue(v))));
}

Result<int64_t> ReadNullableInt64(const Value& v) {
  if (v.is_null()) return 0;
  return ReadInt64(v);
}

Result<std::string> ReadText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kBytes: return v.as_text();
    case Value::Kind::kNull: return Fail("converting NULL to string is unsupported");
    default: return FormatQueryValue(v);
  }
}

Result<bool> ReadBool(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInt: return v.as_int() != 0;
    case Value::Kind::kUint: return v.as_uint() != 0;
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kOther: {
      std::string s = base::TrimLower(v.kind() == Value::Kind::kOther ? v.as_other() : v.as_text());
      if (s == "1" || s == "t" || s == "true" || s == "y" || s == "yes" || s == "on") return true;
      if (s == "0" || s == "f" || s == "false" || s == "n" || s == "no" || s == "off") return false;
      break;
    }
    case Value::Kind::kNull: return Fail("converting NULL to bool is unsupported");
    default: break;
  }
  return Fail(fmt::format("cannot read {} as a boolean", base::Quote(FormatQueryValue(v))));
}

Result<std::vector<Value>> QueryOneRow(std::unique_ptr<Rows> rows) {
  KO_TRY(bool has, rows->Next());
  if (!has) {
    (void)rows->Close();
    return Fail("sql: no rows in result set");
  }
  auto cur = rows->Current();
  std::vector<Value> out(cur.begin(), cur.end());
  (void)rows->Close();
  return out;
}

std::string CountStatement(const std::string& quoted_table, const std::string& where,
                           std::string_view count) {
  std::string sql = fmt::format("SELECT {} FROM {}", count, quoted_table);
  if (!IsBlankFilter(where)) {
    sql += " WHERE ";
    sql += FilterGroup(where);
  }
  return sql;
}

Result<int64_t> CountRowsTx(const Context& ctx, Tx& tx, const std::string& quoted_table,
                            const std::string& where) {
  KO_TRY(auto rows, tx.Query(ctx, CountStatement(quoted_table, where)));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
  return ReadInt64(row[0]);
}

}  // namespace kelpotter::datasource
