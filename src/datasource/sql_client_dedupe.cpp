// Removal of identical duplicate rows: of every group of rows that hold the
// same values in the listed columns, one stays.
//
// "The same values" means what the dedupe engine means by identical rows,
// never less: the bytes of each value compare exactly (no collation folds
// case or pads trailing blanks), a NULL never equals the text 'null' or an
// empty text, and a number keeps its written scale (1.0 is not 1.00). Each
// dialect therefore groups rows by an exact rendering of every listed column
// instead of by the column itself, whose equality is the collation's or the
// number's.
//
// Every form runs in one transaction that first counts the surplus rows and
// then removes them, and rolls back with an error when the removal does not
// remove exactly that many: a concurrent write between the two statements,
// or a row identity that does not single out one row, must never remove
// rows that were not planned.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "config/identifiers.h"
#include "datasource/client.h"
#include "datasource/sql_client_internal.h"

namespace kelpotter::datasource {

using config::ValidateIdentifierPath;

namespace {

std::string FilterClause(const std::string& where) {
  return IsBlankFilter(where) ? std::string() : fmt::format(" WHERE ({})", where);
}

// The single number of a one-row, one-column result.
Result<int64_t> QueryCount(const Context& ctx, Tx& tx, const std::string& sql) {
  KO_TRY(auto rows, tx.Query(ctx, sql));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
  return ReadNullableInt64(row[0]);
}

Result<void> CheckRemoved(int64_t removed, int64_t planned) {
  if (removed == planned) return {};
  return Fail(fmt::format(
      "duplicate removal deleted {} rows where {} were planned; the removal was rolled back",
      removed, planned));
}

// Runs fn inside a transaction: committed when fn succeeds, rolled back
// (its own error ignored) when fn fails.
template <typename Fn>
Result<int64_t> InTransaction(const Context& ctx, Pool& pool, Fn&& fn) {
  KO_TRY(auto tx, pool.Begin(ctx));
  auto removed = fn(*tx);
  if (!removed) {
    (void)tx->Rollback(ctx);
    return removed;
  }
  if (auto committed = tx->Commit(ctx); !committed) {
    (void)tx->Rollback(ctx);
    return std::unexpected(committed.error());
  }
  return removed;
}

std::string JoinComma(const std::vector<std::string>& parts) { return base::Join(parts, ", "); }

// PostgreSQL: the text output of every type is exact (numeric keeps its
// scale, floats print round-trip digits, bytea prints hex), and under the
// "C" collation two texts are equal only when their bytes are. NULL stays
// NULL, which no text equals. Types without an equality operator (json)
// group by their text as well.
std::string PostgresPartition(const SQLClient& client, const Strings& columns) {
  std::vector<std::string> parts;
  parts.reserve(columns.size());
  for (const auto& c : columns) {
    parts.push_back(fmt::format("({})::text COLLATE \"C\"", client.QuoteIdentifierPath(c)));
  }
  return JoinComma(parts);
}

Result<int64_t> DedupePostgres(SQLClient& client, const Context& ctx, const std::string& table,
                               const Strings& columns, const std::string& where) {
  const std::string quoted = client.QuoteIdentifierPath(table);
  // A row is located by its partition and its place in it: ctid alone
  // repeats across the partitions (or inheritance children) of a table.
  const std::string ranked = fmt::format(
      "WITH ranked AS ( SELECT tableoid, ctid, ROW_NUMBER() OVER (PARTITION BY {} ORDER BY "
      "tableoid, ctid) AS rn FROM {}{})",
      PostgresPartition(client, columns), quoted, FilterClause(where));
  const std::string plan = ranked + " SELECT COUNT(*) FROM ranked WHERE ranked.rn > 1";
  const std::string remove = fmt::format(
      "{} DELETE FROM {} USING ranked WHERE {}.tableoid = ranked.tableoid AND {}.ctid = "
      "ranked.ctid AND ranked.rn > 1",
      ranked, quoted, quoted, quoted);
  return InTransaction(ctx, client.pool(), [&](Tx& tx) -> Result<int64_t> {
    KO_TRY(int64_t planned, QueryCount(ctx, tx, plan));
    if (planned == 0) return 0;
    KO_TRY(int64_t removed, tx.Exec(ctx, remove));
    KO_TRY(CheckRemoved(removed, planned));
    return removed;
  });
}

// SQL Server: the stored bytes of a value, hashed so that values of the
// large types can be grouped; a binary comparison would ignore trailing
// zero bytes, a hash of the exact bytes does not. A NULL hashes to NULL.
std::string SQLServerPartition(const SQLClient& client, const Strings& columns) {
  std::vector<std::string> parts;
  parts.reserve(columns.size());
  for (const auto& c : columns) {
    parts.push_back(fmt::format("HASHBYTES('SHA2_256', CAST({} AS VARBINARY(MAX)))",
                                client.QuoteIdentifierPath(c)));
  }
  return JoinComma(parts);
}

Result<int64_t> DedupeSQLServer(SQLClient& client, const Context& ctx, const std::string& table,
                                const Strings& columns, const std::string& where) {
  const std::string partition = SQLServerPartition(client, columns);
  const std::string ranked = fmt::format(
      "WITH ranked AS ( SELECT ROW_NUMBER() OVER (PARTITION BY {} ORDER BY {}) AS rn FROM {}{})",
      partition, partition, client.QuoteIdentifierPath(table), FilterClause(where));
  const std::string plan = ranked + " SELECT COUNT_BIG(*) FROM ranked WHERE rn > 1";
  const std::string remove = ranked + " DELETE FROM ranked WHERE rn > 1";
  return InTransaction(ctx, client.pool(), [&](Tx& tx) -> Result<int64_t> {
    KO_TRY(int64_t planned, QueryCount(ctx, tx, plan));
    if (planned == 0) return 0;
    KO_TRY(int64_t removed, tx.Exec(ctx, remove));
    KO_TRY(CheckRemoved(removed, planned));
    return removed;
  });
}

// ---- MySQL ----------------------------------------------------------------

std::string MySQLTempName() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("ko_tmp_dedupe_{}", ns);
}

std::string QuoteMySQLTemp(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

bool IsFloatType(const std::string& type) {
  return type.find("FLOAT") != std::string::npos || type.find("DOUBLE") != std::string::npos ||
         type.find("REAL") != std::string::npos;
}

// One SHA-256 over an exact, self-delimiting rendering of every listed
// column: "N" for NULL, else "V", the byte length, ":" and the bytes. The
// binary cast compares bytes with no collation and no padding; a FLOAT or
// DOUBLE is widened to DOUBLE, whose text keeps every digit (the column's
// own text rounds a FLOAT to six digits). The digest is short enough that
// grouping never meets max_sort_length, which would otherwise compare only
// the first kilobyte of long texts.
std::string MySQLSignature(const SQLClient& client, const Strings& columns,
                           const std::vector<std::string>& types) {
  std::vector<std::string> parts;
  parts.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string q = client.QuoteIdentifierPath(columns[i]);
    const std::string exact = i < types.size() && IsFloatType(types[i])
                                  ? fmt::format("CAST({} AS DOUBLE)", q)
                                  : fmt::format("CAST({} AS BINARY)", q);
    parts.push_back(
        fmt::format("IF({} IS NULL, 'N', CONCAT('V', LENGTH({}), ':', {}))", q, exact, exact));
  }
  return fmt::format("SHA2(CONCAT({}), 256)", JoinComma(parts));
}

// The type of every listed column, as the driver reports it for a result.
Result<std::vector<std::string>> MySQLColumnTypes(const SQLClient& client, const Context& ctx,
                                                  Tx& tx, const std::string& table,
                                                  const Strings& columns) {
  KO_TRY(auto rows, tx.Query(ctx, fmt::format("SELECT {} FROM {} WHERE 1 = 0",
                                              client.JoinQuotedIdentifiers(columns),
                                              client.QuoteIdentifierPath(table))));
  std::vector<std::string> types;
  for (const auto& c : rows->Columns()) types.push_back(base::ToUpper(base::TrimSpace(c.database_type)));
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
  }
  KO_TRY(rows->Close());
  return types;
}

std::string TextOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      return v.as_text();
    case Value::Kind::kOther:
      return v.as_other();
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    default:
      return std::string();
  }
}

// Columns that single out one row: the primary key, else a unique index
// whose columns are all NOT NULL (NULLs may repeat in a unique index).
// Empty when the table has neither.
Result<Strings> MySQLRowIdentity(const Context& ctx, Tx& tx, const std::string& table) {
  IdentifierPath path = SplitIdentifierPath(table);
  std::vector<Value> args;
  std::string schema_cond = "TABLE_SCHEMA = DATABASE()";
  if (path.has_schema) {
    schema_cond = "TABLE_SCHEMA = ?";
    args.push_back(Value::Text(path.schema));
  }
  args.push_back(Value::Text(path.table));
  KO_TRY(auto rows,
         tx.Query(ctx,
                  "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, NULLABLE FROM "
                  "information_schema.STATISTICS WHERE " +
                      schema_cond +
                      " AND TABLE_NAME = ? ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, "
                      "SEQ_IN_INDEX",
                  args));
  struct Index {
    std::string name;
    Strings columns;
    bool usable = true;
  };
  std::vector<Index> indexes;
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    auto cells = rows->Current();
    if (cells.size() < 4) continue;
    std::string name = TextOf(cells[0]);
    if (indexes.empty() || indexes.back().name != name) indexes.push_back({name, {}, true});
    Index& idx = indexes.back();
    const bool non_unique = TextOf(cells[2]) != "0";
    const bool nullable = base::ToUpper(TextOf(cells[3])) == "YES";
    // An expression index names no column and cannot be joined on.
    if (cells[1].is_null() || non_unique || nullable) idx.usable = false;
    if (!cells[1].is_null()) idx.columns.push_back(TextOf(cells[1]));
  }
  KO_TRY(rows->Close());
  for (const auto& idx : indexes) {
    if (idx.usable && !idx.columns.empty()) return idx.columns;
  }
  return Strings{};
}

// With a row identity: the identities of the surplus rows go into the
// temporary table and exactly those rows are deleted; the row with the
// lowest identity of each group stays.
Result<int64_t> MySQLRemoveByIdentity(SQLClient& client, const Context& ctx, Tx& tx,
                                      const std::string& table, const Strings& identity,
                                      const std::string& signature, const std::string& where) {
  const std::string temp = QuoteMySQLTemp(MySQLTempName());
  const std::string ids = client.JoinQuotedIdentifiers(identity);
  const std::string quoted = client.QuoteIdentifierPath(table);
  KO_TRY(tx.Exec(ctx, fmt::format("CREATE TEMPORARY TABLE {} AS SELECT {} FROM ( SELECT {}, "
                                  "ROW_NUMBER() OVER (PARTITION BY {} ORDER BY {}) AS "
                                  "ko_dedupe_rn FROM {}{}) AS ranked WHERE ranked.ko_dedupe_rn > 1",
                                  temp, ids, ids, signature, ids, quoted, FilterClause(where))));
  auto removed = [&]() -> Result<int64_t> {
    KO_TRY(int64_t planned, CountRowsTx(ctx, tx, temp, ""));
    if (planned == 0) return 0;
    std::vector<std::string> on;
    for (const auto& c : identity) {
      const std::string q = client.QuoteIdentifierPath(c);
      on.push_back(fmt::format("target.{} = surplus.{}", q, q));
    }
    KO_TRY(int64_t n, tx.Exec(ctx, fmt::format("DELETE target FROM {} AS target INNER JOIN {} AS "
                                               "surplus ON {}",
                                               quoted, temp, base::Join(on, " AND "))));
    KO_TRY(CheckRemoved(n, planned));
    return n;
  }();
  (void)tx.Exec(ctx, "DROP TEMPORARY TABLE IF EXISTS " + temp);
  return removed;
}

// Without a row identity MySQL cannot name one of two identical rows, but
// it can delete a given number of the rows that match a condition: each
// group loses its surplus by one DELETE ... LIMIT on its signature.
Result<int64_t> MySQLRemoveByGroup(SQLClient& client, const Context& ctx, Tx& tx,
                                   const std::string& table, const std::string& signature,
                                   const std::string& where) {
  const std::string quoted = client.QuoteIdentifierPath(table);
  std::vector<std::pair<std::string, int64_t>> groups;
  {
    KO_TRY(auto rows, tx.Query(ctx, fmt::format("SELECT {} AS ko_dedupe_sig, COUNT(*) FROM {}{} "
                                                "GROUP BY ko_dedupe_sig HAVING COUNT(*) > 1",
                                                signature, quoted, FilterClause(where))));
    while (true) {
      KO_TRY(bool more, rows->Next());
      if (!more) break;
      auto cells = rows->Current();
      KO_TRY(int64_t n, ReadInt64(cells[1]));
      groups.emplace_back(TextOf(cells[0]), n);
    }
    KO_TRY(rows->Close());
  }
  int64_t planned = 0;
  for (const auto& g : groups) planned += g.second - 1;
  if (planned == 0) return 0;
  std::string cond = IsBlankFilter(where) ? std::string() : fmt::format("({}) AND ", where);
  KO_TRY(auto stmt, tx.Prepare(ctx, fmt::format("DELETE FROM {} WHERE {}{} = ? LIMIT ?", quoted,
                                                cond, signature)));
  int64_t removed = 0;
  std::vector<Value> args(2);
  for (const auto& [sig, n] : groups) {
    args[0] = Value::Text(sig);
    args[1] = Value::Int(n - 1);
    KO_TRY(int64_t deleted, stmt->Exec(ctx, args));
    removed += deleted;
  }
  stmt.reset();
  KO_TRY(CheckRemoved(removed, planned));
  return removed;
}

Result<int64_t> DedupeMySQL(SQLClient& client, const Context& ctx, const std::string& table,
                            const Strings& columns, const std::string& where) {
  return InTransaction(ctx, client.pool(), [&](Tx& tx) -> Result<int64_t> {
    KO_TRY(auto types, MySQLColumnTypes(client, ctx, tx, table, columns));
    const std::string signature = MySQLSignature(client, columns, types);
    KO_TRY(auto identity, MySQLRowIdentity(ctx, tx, table));
    if (!identity.empty()) {
      return MySQLRemoveByIdentity(client, ctx, tx, table, identity, signature, where);
    }
    return MySQLRemoveByGroup(client, ctx, tx, table, signature, where);
  });
}

}  // namespace

Result<int64_t> SQLClient::DeleteIdenticalDuplicates(const Context& ctx, const std::string& table,
                                                     const Strings& columns,
                                                     const std::string& where) {
  KO_TRY(ValidateIdentifierPath(table, "table"));
  if (columns.empty()) return Fail("at least one column is required");
  for (const auto& c : columns) KO_TRY(ValidateIdentifierPath(c, "column"));
  if (driver_ == "mysql") return DedupeMySQL(*this, ctx, table, columns, where);
  if (driver_ == "postgres") return DedupePostgres(*this, ctx, table, columns, where);
  if (driver_ == "sqlserver") return DedupeSQLServer(*this, ctx, table, columns, where);
  return Fail(fmt::format("dedupe apply is not supported for driver {}", base::Quote(driver_)));
}

}  // namespace kelpotter::datasource
