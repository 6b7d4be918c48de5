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
// Rows of one group may still differ in columns that are not listed, so the
// removal itself chooses the row that stays and names the others: inside one
// transaction it stages the surplus rows (by a row identity where the
// database has one), hands exactly those rows to the caller (the backup),
// removes exactly those (SQL Server removes them and hands them over in one
// statement, which no row identity can outlive), and rolls back with an
// error when any of these
// numbers differs from the caller's plan. A write that lands between the
// caller's scan and the removal therefore either changes nothing that was
// planned or makes the removal remove nothing.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "datasource/row.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"

namespace kelpotter::datasource {

namespace {

std::string FilterClause(const std::string& where) {
  return IsBlankFilter(where) ? std::string() : " WHERE " + FilterGroup(where);
}

// The numbers of a one-row result.
Result<std::vector<int64_t>> QueryCounts(const Context& ctx, Tx& tx, const std::string& sql,
                                         size_t n) {
  KO_TRY(auto rows, tx.Query(ctx, sql));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.size() < n) {
    return Fail(fmt::format("sql: expected {} destination arguments, got {} columns", n,
                            row.size()));
  }
  std::vector<int64_t> out;
  for (size_t i = 0; i < n; ++i) {
    KO_TRY(int64_t v, ReadNullableInt64(row[i]));
    out.push_back(v);
  }
  return out;
}

Result<int64_t> QueryCount(const Context& ctx, Tx& tx, const std::string& sql) {
  KO_TRY(auto counts, QueryCounts(ctx, tx, sql, 1));
  return counts[0];
}

// The surplus the removal found against the caller's plan.
Result<void> CheckPlanned(int64_t found, int64_t planned) {
  if (planned < 0 || found == planned) return {};
  return Fail(fmt::format(
      "the table changed during the run: {} duplicate rows found where {} were planned; "
      "nothing was removed",
      found, planned));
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

std::string TempStamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ns);
}

// Quoted column names, each prefixed with a table alias.
std::string Qualified(const SQLClient& client, const std::string& alias, const Strings& columns,
                      std::string_view suffix = "") {
  std::vector<std::string> parts;
  parts.reserve(columns.size());
  for (const auto& c : columns) {
    parts.push_back(fmt::format("{}.{}{}", alias, client.QuoteIdentifierPath(c), suffix));
  }
  return JoinComma(parts);
}

// " ORDER BY" the key columns of the handed rows, prefixed with an alias;
// empty without key columns.
std::string KeyOrder(const SQLClient& client, const std::string& alias, const Strings& keys) {
  if (keys.empty()) return std::string();
  return " ORDER BY " + Qualified(client, alias, keys, " ASC");
}

Result<void> BeforeRemove(const DuplicateRemoval& removal) {
  if (removal.before_remove) return removal.before_remove();
  return {};
}

// Hands the rows of a read to the removal's callback, when it has one, and
// counts them; the first row_columns cells of a result row make the row.
Result<int64_t> HandOver(const Context& ctx, Tx& tx, const std::string& sql,
                         const DuplicateRemoval& removal) {
  KO_TRY(auto rows, tx.Query(ctx, sql));
  const size_t width = removal.row_columns.size();
  if (rows->Columns().size() < width) {
    return Fail(fmt::format("sql: expected {} columns of the surplus rows, got {}", width,
                            rows->Columns().size()));
  }
  std::vector<std::string> names;
  names.reserve(width);
  for (size_t i = 0; i < width; ++i) names.push_back(rows->Columns()[i].name);
  ScanPlan plan(std::make_shared<const RowShape>(std::move(names)), removal.key_columns);
  int64_t handed = 0;
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    KO_TRY(ctx.Err());
    if (removal.each_surplus) {
      KO_TRY(Row row, TakeRowValues(rows->Take().first(width), plan));
      KO_TRY(removal.each_surplus(row));
    }
    ++handed;
  }
  KO_TRY(rows->Close());
  return handed;
}

// The shared course of the PostgreSQL and SQL Server forms: the surplus
// rows are staged by their row identity, counted, handed over and deleted
// by that identity, each number checked against the last.
struct IdentityForm {
  std::string stage;   // creates the staging table of surplus row identities
  std::string count;   // counts it
  std::string read;    // the surplus rows, joined to their staged identity
  std::string remove;  // deletes the rows joined to their staged identity
  std::string drop;    // empty: the staging table goes with the transaction
};

Result<int64_t> RunIdentityForm(const Context& ctx, Tx& tx, const IdentityForm& form,
                                const DuplicateRemoval& removal) {
  KO_TRY(tx.Exec(ctx, form.stage));
  auto removed = [&]() -> Result<int64_t> {
    KO_TRY(int64_t staged, QueryCount(ctx, tx, form.count));
    KO_TRY(CheckPlanned(staged, removal.planned));
    if (staged == 0) return 0;
    if (removal.each_surplus) {
      KO_TRY(int64_t handed, HandOver(ctx, tx, form.read, removal));
      KO_TRY(CheckPlanned(handed, staged));
    }
    KO_TRY(BeforeRemove(removal));
    KO_TRY(int64_t n, tx.Exec(ctx, form.remove));
    KO_TRY(CheckRemoved(n, staged));
    return n;
  }();
  if (!form.drop.empty()) (void)tx.Exec(ctx, form.drop);
  return removed;
}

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

// A row is located by its partition and its place in it: ctid alone
// repeats across the partitions (or inheritance children) of a table. Any
// update gives a row a new ctid, so a row that changed after it was staged
// is not found again and the counts stop the removal.
Result<int64_t> DedupePostgres(SQLClient& client, const Context& ctx, const std::string& table,
                               const Strings& columns, const std::string& where,
                               const DuplicateRemoval& removal) {
  const std::string quoted = client.QuoteIdentifierPath(table);
  const std::string temp = "ko_tmp_dedupe_" + TempStamp();
  const std::string join =
      "ko_target.tableoid = ko_surplus.ko_tableoid AND ko_target.ctid = ko_surplus.ko_ctid";
  IdentityForm form;
  form.stage = fmt::format(
      "CREATE TEMPORARY TABLE {} ON COMMIT DROP AS SELECT ko_tableoid, ko_ctid FROM ( SELECT "
      "tableoid AS ko_tableoid, ctid AS ko_ctid, ROW_NUMBER() OVER (PARTITION BY {} ORDER BY "
      "tableoid, ctid) AS ko_rn FROM {}{}) AS ranked WHERE ranked.ko_rn > 1",
      temp, PostgresPartition(client, columns), quoted, FilterClause(where));
  form.count = "SELECT COUNT(*) FROM " + temp;
  form.read = fmt::format(
      "SELECT {} FROM {} AS ko_target INNER JOIN {} AS ko_surplus ON {}{}",
      Qualified(client, "ko_target", removal.row_columns), quoted, temp, join,
      KeyOrder(client, "ko_target", removal.key_columns));
  form.remove =
      fmt::format("DELETE FROM {} AS ko_target USING {} AS ko_surplus WHERE {}", quoted, temp, join);
  return InTransaction(ctx, client.pool(), [&](Tx& tx) -> Result<int64_t> {
    return RunIdentityForm(ctx, tx, form, removal);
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

// One statement finds and removes the surplus rows and hands them over
// (OUTPUT deleted), so the rows backed up are the rows removed: no row is
// located by an address read earlier, which a row inserted before it
// could move. The count before it takes update and range locks until the
// end of the transaction, so the rows it counts are the rows the removal
// finds; the removal's rows, and the backup made of them, commit together.
Result<int64_t> DedupeSQLServer(SQLClient& client, const Context& ctx, const std::string& table,
                                const Strings& columns, const std::string& where,
                                const DuplicateRemoval& removal) {
  const std::string quoted = client.QuoteIdentifierPath(table);
  const std::string ranked = fmt::format(
      "WITH ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY {} ORDER BY (SELECT NULL)) AS "
      "ko_rn FROM {} WITH (UPDLOCK, HOLDLOCK){})",
      SQLServerPartition(client, columns), quoted, FilterClause(where));
  Strings output = removal.row_columns;
  if (output.empty()) output = columns;
  const std::string remove = fmt::format("{} DELETE FROM ranked OUTPUT {} WHERE ko_rn > 1", ranked,
                                         Qualified(client, "deleted", output));
  return InTransaction(ctx, client.pool(), [&](Tx& tx) -> Result<int64_t> {
    KO_TRY(int64_t found,
           QueryCount(ctx, tx, ranked + " SELECT COUNT_BIG(*) FROM ranked WHERE ko_rn > 1"));
    KO_TRY(CheckPlanned(found, removal.planned));
    if (found == 0) return 0;
    KO_TRY(int64_t removed, HandOver(ctx, tx, remove, removal));
    KO_TRY(CheckRemoved(removed, found));
    KO_TRY(BeforeRemove(removal));
    return removed;
  });
}

// ---- MySQL ----------------------------------------------------------------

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

struct MySQLColumn {
  std::string name;
  std::string type;  // upper-cased
};

// One SHA-256 over an exact, self-delimiting rendering of every given
// column: "N" for NULL, else "V", the byte length, ":" and the bytes. The
// binary cast compares bytes with no collation and no padding; a FLOAT or
// DOUBLE is widened to DOUBLE, whose text keeps every digit (the column's
// own text rounds a FLOAT to six digits). The digest is short enough that
// grouping never meets max_sort_length, which would otherwise compare only
// the first kilobyte of long texts.
std::string MySQLSignature(const SQLClient& client, const std::vector<MySQLColumn>& columns) {
  std::vector<std::string> parts;
  parts.reserve(columns.size());
  for (const auto& c : columns) {
    const std::string q = client.QuoteIdentifierPath(c.name);
    const std::string exact = IsFloatType(c.type) ? fmt::format("CAST({} AS DOUBLE)", q)
                                                  : fmt::format("CAST({} AS BINARY)", q);
    parts.push_back(
        fmt::format("IF({} IS NULL, 'N', CONCAT('V', LENGTH({}), ':', {}))", q, exact, exact));
  }
  return fmt::format("SHA2(CONCAT({}), 256)", JoinComma(parts));
}

// The listed columns with their types as the driver reports them for a
// result, or every column of the table when none are listed.
Result<std::vector<MySQLColumn>> MySQLColumns(const SQLClient& client, const Context& ctx, Tx& tx,
                                              const std::string& table, const Strings& columns) {
  const std::string list = columns.empty() ? "*" : client.JoinQuotedIdentifiers(columns);
  KO_TRY(auto rows, tx.Query(ctx, fmt::format("SELECT {} FROM {} WHERE 1 = 0", list,
                                              client.QuoteIdentifierPath(table))));
  std::vector<MySQLColumn> out;
  for (const auto& c : rows->Columns()) {
    out.push_back({c.name, base::ToUpper(base::TrimSpace(c.database_type))});
  }
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
  }
  KO_TRY(rows->Close());
  return out;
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

// The schema and table conditions of a catalogue query, as constants (see
// CataloguePath).
Result<std::string> CatalogueTable(SQLClient& client, const Context& ctx,
                                   const std::string& table) {
  KO_TRY(const IdentifierPath path, client.CataloguePath(ctx, table));
  auto text = [&](const std::string& name) {
    return client.dialect().Literal(Value::Text(name));
  };
  std::string cond = "TABLE_SCHEMA = DATABASE()";
  if (path.has_schema) {
    KO_TRY(std::string schema, text(path.schema));
    cond = "TABLE_SCHEMA = " + schema;
  }
  KO_TRY(std::string name, text(path.table));
  return cond + " AND TABLE_NAME = " + name;
}

// Columns that single out one row: the primary key, else a unique index
// whose columns are all NOT NULL (NULLs may repeat in a unique index).
// Empty when the table has neither.
Result<Strings> MySQLRowIdentity(SQLClient& client, const Context& ctx, Tx& tx,
                                 const std::string& table) {
  KO_TRY(const std::string cond, CatalogueTable(client, ctx, table));
  KO_TRY(auto rows,
         tx.Query(ctx,
                  "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, NULLABLE FROM "
                  "information_schema.STATISTICS WHERE " +
                      cond + " ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX",
                  {}));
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

// Lower-cased names of the generated columns, which take no written value.
// Only a generation expression makes one: MySQL's COLUMNS has no
// IS_GENERATED, and shows '' where MariaDB shows NULL.
Result<std::unordered_set<std::string>> MySQLGeneratedColumns(SQLClient& client,
                                                              const Context& ctx, Tx& tx,
                                                              const std::string& table) {
  KO_TRY(const std::string cond, CatalogueTable(client, ctx, table));
  KO_TRY(auto rows, tx.Query(ctx,
                             "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE " + cond +
                                 " AND COALESCE(GENERATION_EXPRESSION, '') <> ''",
                             {}));
  std::unordered_set<std::string> out;
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    auto cells = rows->Current();
    if (!cells.empty()) out.insert(base::ToLower(TextOf(cells[0])));
  }
  KO_TRY(rows->Close());
  return out;
}

// Creates one of the removal's temporary tables. A user without the CREATE
// TEMPORARY TABLES privilege is refused with "Access denied ... to
// database", which names neither the privilege nor the statement.
Result<void> CreateTemporary(const Context& ctx, Tx& tx, const std::string& sql) {
  auto created = tx.Exec(ctx, sql);
  if (created) return {};
  if (created.error().Message().find("ERROR 1044 (") != std::string::npos) {
    return FailWrap(
        "the removal stages rows in temporary tables, and the user lacks the CREATE TEMPORARY "
        "TABLES privilege on the table's database (grant it, or dedupe as a user who has it)",
        std::move(created).error());
  }
  // MySQL with GTIDs refuses a temporary table inside a transaction under
  // statement-based logging: the removal's one transaction cannot be run
  // there as it is.
  if (created.error().Message().find("ERROR 3748 (") != std::string::npos) {
    return FailWrap(
        "the removal stages rows in temporary tables inside its one transaction, which the "
        "server refuses under enforce_gtid_consistency with binlog_format=STATEMENT; nothing "
        "was removed (run the dedupe with binlog_format=ROW or MIXED for its session, or on a "
        "server that logs by row)",
        std::move(created).error());
  }
  return std::unexpected(std::move(created).error());
}

// Every statement of the MySQL forms runs on the transaction; the temporary
// tables are dropped on every way out, success or not.
Result<int64_t> WithTemporaryTables(const Context& ctx, Tx& tx, const Strings& temps,
                                    const std::function<Result<int64_t>()>& fn) {
  auto removed = fn();
  for (const auto& t : temps) (void)tx.Exec(ctx, "DROP TEMPORARY TABLE IF EXISTS " + t);
  return removed;
}

// The rows of the table that may belong to a group, and the locking read
// that keeps every row in scope as it is until the removal is done. With
// key columns (rows of one group share their key values) it is the rows of
// the keys that more than one row holds: found through an index on the key
// where there is one, so that the signatures are worked out only for them.
// The keys are read without locks, so that only the rows in scope are
// locked, by the read that stages them; a row that joins or leaves a group
// in between changes the counts, and the plan check then removes nothing.
struct MySQLScope {
  std::string stage;  // creates the temporary table of the keys; empty without keys
  std::string from;   // "<table>[ INNER JOIN <keys> AS ko_cand ON ...]"
  std::string filter;
  std::string lock;  // " FOR UPDATE": the staging read of the rows in scope
};

MySQLScope MySQLStageScope(const SQLClient& client, const std::string& temp,
                           const std::string& quoted, const Strings& keys,
                           const std::string& where) {
  MySQLScope scope{"", quoted, FilterClause(where), " FOR UPDATE"};
  if (keys.empty()) return scope;
  std::vector<std::string> picks, aliases, on;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string q = client.QuoteIdentifierPath(keys[i]);
    const std::string alias = fmt::format("ko_k_{}", i);
    picks.push_back(fmt::format("{} AS {}", q, alias));
    aliases.push_back(alias);
    on.push_back(fmt::format("{} <=> ko_cand.{}", q, alias));
  }
  // Every temporary table has a primary key: a server with
  // sql_require_primary_key refuses one without.
  scope.stage = fmt::format(
      "CREATE TEMPORARY TABLE {} (ko_key_row BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, INDEX "
      "({})) AS SELECT {} FROM {}{} GROUP BY {} HAVING COUNT(*) > 1",
      temp, JoinComma(aliases), JoinComma(picks), quoted, scope.filter, JoinComma(aliases));
  scope.from = fmt::format("{} INNER JOIN {} AS ko_cand ON {}", quoted, temp,
                           base::Join(on, " AND "));
  return scope;
}

Result<void> StageScope(const Context& ctx, Tx& tx, const MySQLScope& scope) {
  if (scope.stage.empty()) return {};
  return CreateTemporary(ctx, tx, scope.stage);
}

// With a row identity: the identities of the surplus rows are staged and
// exactly those rows are handed over and deleted; the row with the lowest
// identity of each group stays.
Result<int64_t> MySQLRemoveByIdentity(SQLClient& client, const Context& ctx, Tx& tx,
                                      const std::string& table, const Strings& identity,
                                      const std::string& signature, const Strings& keys,
                                      const std::string& where, const DuplicateRemoval& removal) {
  const std::string stamp = "ko_tmp_dedupe_" + TempStamp();
  const std::string temp = QuoteMySQLTemp(stamp);
  const std::string cand = QuoteMySQLTemp(stamp + "_keys");
  const std::string quoted = client.QuoteIdentifierPath(table);
  std::vector<std::string> staged_ids, picks, order, on;
  for (size_t i = 0; i < identity.size(); ++i) {
    const std::string q = client.QuoteIdentifierPath(identity[i]);
    const std::string alias = fmt::format("ko_id_{}", i);
    staged_ids.push_back(alias);
    picks.push_back(fmt::format("{}.{} AS {}", quoted, q, alias));
    order.push_back(fmt::format("{}.{}", quoted, q));
    on.push_back(fmt::format("ko_target.{} = ko_surplus.{}", q, alias));
  }
  const std::string join = base::Join(on, " AND ");
  return WithTemporaryTables(ctx, tx, {temp, cand}, [&]() -> Result<int64_t> {
    const MySQLScope scope = MySQLStageScope(client, cand, quoted, keys, where);
    KO_TRY(StageScope(ctx, tx, scope));
    KO_TRY(CreateTemporary(ctx, tx, fmt::format("CREATE TEMPORARY TABLE {} (ko_surplus_row BIGINT NOT "
                                    "NULL AUTO_INCREMENT PRIMARY KEY) AS SELECT {} FROM ( SELECT {}, "
                                    "ROW_NUMBER() OVER (PARTITION BY {} ORDER BY {}) AS ko_rn "
                                    "FROM {}{}{}) AS ranked WHERE ranked.ko_rn > 1",
                                    temp, JoinComma(staged_ids), JoinComma(picks), signature,
                                    JoinComma(order), scope.from, scope.filter, scope.lock)));
    KO_TRY(int64_t staged, CountRowsTx(ctx, tx, temp, ""));
    KO_TRY(CheckPlanned(staged, removal.planned));
    if (staged == 0) return 0;
    if (removal.each_surplus) {
      KO_TRY(int64_t handed,
             HandOver(ctx, tx,
                      fmt::format("SELECT {} FROM {} AS ko_target INNER JOIN {} AS ko_surplus ON "
                                  "{}{}",
                                  Qualified(client, "ko_target", removal.row_columns), quoted,
                                  temp, join, KeyOrder(client, "ko_target", removal.key_columns)),
                      removal));
      KO_TRY(CheckPlanned(handed, staged));
    }
    KO_TRY(BeforeRemove(removal));
    KO_TRY(int64_t n, tx.Exec(ctx, fmt::format("DELETE ko_target FROM {} AS ko_target INNER JOIN "
                                               "{} AS ko_surplus ON {}",
                                               quoted, temp, join)));
    KO_TRY(CheckRemoved(n, staged));
    return n;
  });
}

// The key columns that are also listed: rows of one group share their
// values, so the groups can be found through an index on the key.
Strings ListedKeys(const Strings& keys, const Strings& columns) {
  Strings out;
  for (const auto& k : keys) {
    const std::string lower = base::TrimLower(k);
    for (const auto& c : columns) {
      if (base::TrimLower(c) == lower) {
        out.push_back(c);
        break;
      }
    }
  }
  return out;
}

// Without a row identity two rows of a group cannot be told apart by the
// database, only by their values. Every row in scope is copied aside once,
// numbered, with the digest of its listed columns; a ranking of the numbers
// alone (no wide or long value goes through its sort, and no digest is
// worked out twice) makes the first row of each group the one that stays
// and the others the surplus, handed over from the copy. Rows of one group
// are equal in every listed column, so which of them stays changes nothing
// but the ignored columns, and those of every row go into the backup or
// back into the table. Then every row of the groups is deleted in one
// statement and the copy of each group's first row is put back.
//
// The delete finds a group's rows by their digest, looked up in a table of
// the groups' digests keyed by the digest: one pass over the rows in scope,
// each row's digest worked out once. Joined to the copy instead, whose
// digests no index holds, it would read the table once for every group.
Result<MySQLCopyForm> PlanCopyForm(SQLClient& client, const Context& ctx, Tx& tx,
                                   const std::string& table, const std::string& signature,
                                   const Strings& keys, const std::string& where,
                                   const DuplicateRemoval& removal) {
  KO_TRY(auto all_columns, MySQLColumns(client, ctx, tx, table, {}));
  const std::string stamp = "ko_tmp_dedupe_" + TempStamp();
  const std::string copy = QuoteMySQLTemp(stamp);
  const std::string rank = QuoteMySQLTemp(stamp + "_rank");
  const std::string groups = QuoteMySQLTemp(stamp + "_groups");
  const std::string cand = QuoteMySQLTemp(stamp + "_keys");
  const std::string quoted = client.QuoteIdentifierPath(table);
  KO_TRY(auto generated, MySQLGeneratedColumns(client, ctx, tx, table));
  // The copy names its columns ko_c_<place>, so that neither the row
  // filter nor the signature, both written over the table's own names,
  // can mean one of the copy's columns in a statement that joins the two.
  auto place = [&](const std::string& name) -> Result<std::string> {
    const std::string lower = base::TrimLower(name);
    for (size_t i = 0; i < all_columns.size(); ++i) {
      if (base::TrimLower(all_columns[i].name) == lower) return fmt::format("ko_c_{}", i);
    }
    return Fail(fmt::format("column {} is not in table {}", base::Quote(name), table));
  };
  std::vector<std::string> picks, written, copied;
  for (size_t i = 0; i < all_columns.size(); ++i) {
    const std::string q = client.QuoteIdentifierPath(all_columns[i].name);
    picks.push_back(fmt::format("{}.{} AS ko_c_{}", quoted, q, i));
    if (!generated.contains(base::ToLower(all_columns[i].name))) {
      written.push_back(q);
      copied.push_back(fmt::format("ko_c_{}", i));
    }
  }
  std::vector<std::string> handed_columns;
  for (const auto& c : removal.row_columns) {
    KO_TRY(std::string at, place(c));
    handed_columns.push_back(fmt::format("{} AS {}", at, client.QuoteIdentifierPath(c)));
  }
  std::vector<std::string> handed_order;
  for (const auto& k : removal.key_columns) {
    KO_TRY(std::string at, place(k));
    handed_order.push_back(at + " ASC");
  }
  // The copy's rows of the ranked groups: the kept ones (ko_rn = 1) or the
  // surplus (ko_rn > 1).
  const std::string ranked = fmt::format(
      "{} AS ko_r INNER JOIN {} AS ko_set ON ko_set.ko_row = ko_r.ko_row", rank, copy);
  const MySQLScope scope = MySQLStageScope(client, cand, quoted, keys, where);
  MySQLCopyForm form;
  form.temps = {copy, rank, groups, cand};
  form.stage_keys = scope.stage;
  form.copy = fmt::format(
      "CREATE TEMPORARY TABLE {} (ko_row BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY) AS SELECT "
      "{}, {} AS ko_sig FROM {}{}{}",
      copy, JoinComma(picks), signature, scope.from, scope.filter, scope.lock);
  form.rank = fmt::format(
      "CREATE TEMPORARY TABLE {} (PRIMARY KEY (ko_row)) AS SELECT ko_row, ko_rn FROM ( SELECT "
      "ko_row, ROW_NUMBER() OVER (PARTITION BY ko_sig ORDER BY ko_row) AS ko_rn, COUNT(*) OVER "
      "(PARTITION BY ko_sig) AS ko_n FROM {}) AS ranked WHERE ranked.ko_n > 1",
      rank, copy);
  form.groups = fmt::format(
      "CREATE TEMPORARY TABLE {} (PRIMARY KEY (ko_group_sig)) AS SELECT ko_set.ko_sig AS "
      "ko_group_sig FROM {} WHERE ko_r.ko_rn = 1",
      groups, ranked);
  form.count =
      "SELECT COALESCE(SUM(ko_rn > 1), 0), COALESCE(SUM(ko_rn = 1), 0), COUNT(*) FROM " + rank;
  form.hand_over = fmt::format(
      "SELECT {} FROM {} WHERE ko_r.ko_rn > 1{}", JoinComma(handed_columns), ranked,
      handed_order.empty() ? std::string() : " ORDER BY " + JoinComma(handed_order));
  form.remove = fmt::format(
      "DELETE {} FROM {} INNER JOIN {} AS ko_g ON ko_g.ko_group_sig = {}{}", quoted, scope.from,
      groups, signature, scope.filter);
  form.restore = fmt::format("INSERT INTO {} ({}) SELECT {} FROM {} WHERE ko_r.ko_rn = 1",
                             quoted, JoinComma(written), JoinComma(copied), ranked);
  return form;
}

}  // namespace

Result<MySQLCopyForm> PlanMySQLCopyForm(SQLClient& client, const Context& ctx, Tx& tx,
                                        const std::string& table, const Strings& columns,
                                        const std::string& where,
                                        const DuplicateRemoval& removal) {
  KO_TRY(auto listed, MySQLColumns(client, ctx, tx, table, columns));
  return PlanCopyForm(client, ctx, tx, table, MySQLSignature(client, listed),
                      ListedKeys(removal.key_columns, columns), where, removal);
}

namespace {

Result<int64_t> MySQLRemoveByCopy(const Context& ctx, Tx& tx, const MySQLCopyForm& form,
                                  const DuplicateRemoval& removal) {
  return WithTemporaryTables(ctx, tx, form.temps, [&]() -> Result<int64_t> {
    if (!form.stage_keys.empty()) KO_TRY(CreateTemporary(ctx, tx, form.stage_keys));
    KO_TRY(CreateTemporary(ctx, tx, form.copy));
    KO_TRY(CreateTemporary(ctx, tx, form.rank));
    KO_TRY(auto counts, QueryCounts(ctx, tx, form.count, 3));
    const int64_t surplus = counts[0], group_count = counts[1], grouped_rows = counts[2];
    KO_TRY(CheckPlanned(surplus, removal.planned));
    if (surplus == 0) return 0;
    KO_TRY(CreateTemporary(ctx, tx, form.groups));
    if (removal.each_surplus) {
      KO_TRY(int64_t handed, HandOver(ctx, tx, form.hand_over, removal));
      KO_TRY(CheckPlanned(handed, surplus));
    }
    KO_TRY(BeforeRemove(removal));
    KO_TRY(int64_t deleted, tx.Exec(ctx, form.remove));
    KO_TRY(CheckRemoved(deleted, grouped_rows));
    KO_TRY(int64_t restored, tx.Exec(ctx, form.restore));
    KO_TRY(CheckRemoved(restored, group_count));
    return surplus;
  });
}

Result<int64_t> DedupeMySQL(SQLClient& client, const Context& ctx, const std::string& table,
                            const Strings& columns, const std::string& where,
                            const DuplicateRemoval& removal) {
  const Strings keys = ListedKeys(removal.key_columns, columns);
  // The catalogue reads inside the transaction name the table's schema,
  // learnt here, before it holds a connection.
  KO_TRY(client.CataloguePath(ctx, table));
  return InTransaction(ctx, client.pool(), [&](Tx& tx) -> Result<int64_t> {
    KO_TRY(auto listed, MySQLColumns(client, ctx, tx, table, columns));
    const std::string signature = MySQLSignature(client, listed);
    KO_TRY(auto identity, MySQLRowIdentity(client, ctx, tx, table));
    if (!identity.empty()) {
      return MySQLRemoveByIdentity(client, ctx, tx, table, identity, signature, keys, where,
                                   removal);
    }
    KO_TRY(auto form, PlanCopyForm(client, ctx, tx, table, signature, keys, where, removal));
    return MySQLRemoveByCopy(ctx, tx, form, removal);
  });
}

}  // namespace

Result<int64_t> SQLClient::DeleteIdenticalDuplicates(const Context& ctx, const std::string& table,
                                                     const Strings& columns,
                                                     const std::string& where,
                                                     const DuplicateRemoval& removal) {
  KO_TRY(ValidateName(table, "table"));
  if (columns.empty()) return Fail("at least one column is required");
  for (const auto& c : columns) KO_TRY(ValidateName(c, "column"));
  if (removal.each_surplus) {
    if (removal.row_columns.empty()) return Fail("at least one row column is required");
    for (const auto& c : removal.row_columns) KO_TRY(ValidateName(c, "column"));
    for (const auto& c : removal.key_columns) KO_TRY(ValidateName(c, "key"));
  }
  switch (dialect_.id()) {
    case Dialect::Id::kMySQL: return DedupeMySQL(*this, ctx, table, columns, where, removal);
    case Dialect::Id::kPostgres: return DedupePostgres(*this, ctx, table, columns, where, removal);
    case Dialect::Id::kSQLServer: return DedupeSQLServer(*this, ctx, table, columns, where, removal);
  }
  return Fail(fmt::format("dedupe apply is not supported for driver {}", base::Quote(Driver())));
}

}  // namespace kelpotter::datasource
