// Catalogue reads: duplicate-key figures, triggers, indexes and what a
// mutation batch may rely on.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"
#include "datasource/sql/catalogue_sql.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"

namespace kelpotter::datasource {

// The numbers are read from the front of the text and reading stops at the first character that
// does not fit: "10.11.6-MariaDB" gives 10, 11 and 6, and the suffix only sets mariadb.
ServerFacts ServerFacts::Parse(std::string version, std::string database) {
  ServerFacts f;
  f.mariadb = version.find("MariaDB") != std::string::npos;
  // Two numbers are enough, so "8.4" keeps patch at 0. With fewer, even the one that was read is
  // cleared: a version of 0.0.0 passes none of the "8 and later" tests, so an unreadable version
  // claims no newer feature.
  if (std::sscanf(version.c_str(), "%d.%d.%d", &f.major, &f.minor, &f.patch) < 2) {
    f.major = f.minor = f.patch = 0;
  }
  f.version = std::move(version);
  f.database = std::move(database);
  return f;
}

// 8.0.12 gives false and 8.0.13 true; 8.1.0 is true through its minor number although its patch is
// below 13.
bool ServerFacts::IndexesExpressions() const {
  if (mariadb) return false;
  return major > 8 || (major == 8 && (minor > 0 || patch >= 13));
}

std::string_view ServerFacts::NoPadBinaryCollation() const {
  return !mariadb && major >= 8 ? "utf8mb4_0900_bin" : "utf8mb4_nopad_bin";
}

// The lock is held only to look at and to store the facts, never during the query. Two threads
// that both find nothing each ask the server, and the later one stores its answer over the
// other's. A failed read stores nothing, so the next call asks again.
Result<ServerFacts> SQLClient::Server(const Context& ctx) {
  if (dialect_.id() != Dialect::Id::kMySQL) return ServerFacts{};
  {
    base::MutexLock lock(server_mu_);
    if (server_) return *server_;
  }
  KO_TRY(auto rows, pool_->Query(ctx, "SELECT VERSION(), DATABASE()"));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  KO_TRY(Value version_cell, Cell(row, 0));
  KO_TRY(Value database_cell, Cell(row, 1));
  KO_TRY(std::string version, ReadText(version_cell));
  std::string database;
  // DATABASE() is NULL when no database is selected; that becomes the empty string CataloguePath
  // tests for.
  if (!database_cell.is_null()) {
    KO_TRY(database, ReadText(database_cell));
  }
  ServerFacts facts = ServerFacts::Parse(std::move(version), std::move(database));
  base::MutexLock lock(server_mu_);
  server_ = facts;
  return facts;
}

// With "shop" as the current database, "orders" comes back as schema shop, table orders, while
// "crm.orders" keeps the schema it names.
Result<IdentifierPath> SQLClient::CataloguePath(const Context& ctx, const std::string& table) {
  IdentifierPath path = SplitIdentifierPath(table);
  // Any dot in the name leaves the path as it was split, even where has_schema is false, so the
  // current database is never added to a name that may carry a qualifier of its own.
  if (dialect_.id() != Dialect::Id::kMySQL || path.has_schema ||
      table.find('.') != std::string::npos) {
    return path;
  }
  KO_TRY(ServerFacts server, Server(ctx));
  // No database selected: DATABASE() is NULL and finds nothing, as the
  // catalogue conditions written with it do.
  if (server.database.empty()) return path;
  path.schema = server.database;
  path.has_schema = true;
  return path;
}

// Gives one row for each key tuple held by more than one row: the key columns first, in the order
// of keys, and the count last. DuplicateKeyStats reads the cells by these positions and sums the
// count by its alias row_count. A limit of 0 means no limit.
std::string DuplicateKeyGroupQuery(const SQLClient& client, const std::string& table,
                                   const Strings& keys, const std::string& where, int limit,
                                   bool ordered) {
  const std::string k = client.JoinQuotedIdentifiers(keys);
  const std::string t = client.QuoteIdentifierPath(table);
  std::string sql;
  // TOP belongs right after SELECT and LIMIT at the very end, so the limit is handled in two
  // places and each dialect takes exactly one of them.
  if (client.dialect().LimitsWithTop() && limit > 0) {
    sql = fmt::format("SELECT TOP {} {}, COUNT(*) AS row_count FROM {}", limit, k, t);
  } else {
    sql = "SELECT " + k + ", COUNT(*) AS row_count FROM " + t;
  }
  if (!IsBlankFilter(where)) {
    sql += " WHERE ";
    sql += FilterGroup(where);
  }
  sql += " GROUP BY " + k + " HAVING COUNT(*) > 1";
  if (ordered) {
    // The largest groups come first; the key columns then break ties between equal counts, so the
    // limit cuts at a definite place.
    sql += " ORDER BY row_count DESC, " + k;
    if (!client.dialect().LimitsWithTop() && limit > 0) {
      sql += fmt::format(" LIMIT {}", limit);
    }
  }
  return sql;
}

// Works in two steps: one statement for the totals, then a second for the samples if they are
// wanted. Keys held by 3, 2 and 1 rows give 2 groups, 3 surplus rows (2 + 1) and a largest group
// of 3; the single row is no group.
Result<datasource::DuplicateKeyStats> SQLClient::DuplicateKeyStats(const Context& ctx,
                                                                   const std::string& table,
                                                                   const Strings& keys,
                                                                   const std::string& where,
                                                                   int sample_limit) {
  KO_TRY(ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  for (const auto& k : keys) KO_TRY(ValidateName(k, "key"));

  datasource::DuplicateKeyStats stats;
  {
    // SUM and MAX over no groups are NULL, which COALESCE turns into 0. The inner query is left
    // unordered because the order cannot change the totals, and SQL Server refuses ORDER BY in a
    // derived table without TOP.
    std::string sql =
        "SELECT COUNT(*), COALESCE(SUM(row_count - 1), 0), COALESCE(MAX(row_count), 0) FROM (" +
        DuplicateKeyGroupQuery(*this, table, keys, where, 0, false) + ") duplicate_groups";
    KO_TRY(auto rows, pool_->Query(ctx, sql));
    KO_TRY(auto row, QueryOneRow(std::move(rows)));
    KO_TRY(Value groups, Cell(row, 0));
    KO_TRY(Value extra, Cell(row, 1));
    KO_TRY(Value largest, Cell(row, 2));
    KO_TRY(stats.DuplicateGroups, ReadInt64(groups));
    KO_TRY(stats.DuplicateRows, ReadNullableInt64(extra));
    KO_TRY(stats.MaxGroupSize, ReadNullableInt64(largest));
  }
  // This must come before the sample query: the builder takes a limit of 0 or less as none, and
  // would return every duplicate group.
  if (sample_limit <= 0 || stats.DuplicateGroups == 0) return stats;

  KO_TRY(auto rows, pool_->Query(ctx, DuplicateKeyGroupQuery(*this, table, keys, where,
                                                             sample_limit, true)));
  KO_TRY(ForEachRow(*rows, ([&](std::span<const Value> cells) -> Result<void> {
    std::string sample;
    for (size_t k = 0; k < keys.size(); ++k) {
      if (k > 0) sample += ", ";
      sample += keys[k];
      sample += '=';
      sample += k < cells.size() ? FormatQueryValue(cells[k]) : "<null>";
    }
    // The count follows the key cells, so a key (4, 7) of columns tenant and id found three times
    // reads like "tenant=4, id=7, rows=3".
    if (cells.size() > keys.size()) {
      sample += ", rows=";
      sample += FormatQueryValue(cells.back());
    }
    stats.SampleKeys.push_back(std::move(sample));
    return {};
  })));
  return stats;
}

// Whatever the dialect, its catalogue query must return the name, a computed flag and an identity
// flag in this order, both flags as integers.
Result<std::vector<GeneratedColumn>> SQLClient::GeneratedColumns(const Context& ctx,
                                                                 const std::string& table) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(IdentifierPath path, CataloguePath(ctx, table));
  const CatalogueQuery q =
      CatalogueSQL::Of(dialect_).GeneratedColumns(path, QuoteIdentifierPath(table));
  KO_TRY(auto rows, pool_->Query(ctx, q.sql, q.args));
  std::vector<GeneratedColumn> out;
  KO_TRY(ForEachRow(*rows, ([&](std::span<const Value> cells) -> Result<void> {
    KO_TRY(Value name, Cell(cells, 0));
    KO_TRY(Value computed, Cell(cells, 1));
    KO_TRY(Value identity, Cell(cells, 2));
    GeneratedColumn c;
    KO_TRY(c.Name, ReadText(name));
    KO_TRY(int64_t is_computed, ReadInt64(computed));
    KO_TRY(int64_t is_identity, ReadInt64(identity));
    c.Computed = is_computed != 0;
    // Computed wins over identity, so no column is reported as both.
    c.IdentityAlways = !c.Computed && is_identity != 0;
    out.push_back(std::move(c));
    return {};
  })));
  return out;
}

Result<std::vector<CatalogueColumn>> SQLClient::ColumnCatalogue(const Context& ctx,
                                                                const std::string& table) {
  KO_TRY(ValidateName(table, "table"));
  const CatalogueSQL& catalogue = CatalogueSQL::Of(dialect_);
  KO_TRY(IdentifierPath path, CataloguePath(ctx, table));
  const CatalogueQuery q = catalogue.Columns(path, QuoteIdentifierPath(table));
  KO_TRY(auto rows, pool_->Query(ctx, q.sql, q.args));
  std::vector<CatalogueColumn> out;
  KO_TRY(ForEachRow(*rows, ([&](std::span<const Value> cells) -> Result<void> {
    KO_TRY(Value name, Cell(cells, 0));
    KO_TRY(Value nullable, Cell(cells, 1));
    KO_TRY(Value collation, Cell(cells, 2));
    CatalogueColumn c;
    KO_TRY(c.Name, ReadText(name));
    KO_TRY(int64_t is_nullable, ReadInt64(nullable));
    c.Nullable = is_nullable != 0;
    KO_TRY(c.Collation, ReadText(collation));
    // The first three cells mean the same for every dialect; how the type is laid out differs, so
    // the dialect's catalogue gets the whole row and fills in the rest of c.
    KO_TRY(catalogue.ReadColumnType(cells, c));
    out.push_back(std::move(c));
    return {};
  })));
  return out;
}

Result<int64_t> SQLClient::StatementByteLimit(const Context& ctx) {
  const std::string_view sql = CatalogueSQL::Of(dialect_).StatementByteLimit();
  // A dialect without a statement for this limit answers -1, and nothing is sent to the server.
  if (sql.empty()) return int64_t{-1};
  KO_TRY(auto rows, pool_->Query(ctx, std::string(sql)));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  KO_TRY(Value cell, Cell(row, 0));
  return ReadInt64(cell);
}

Result<std::string> SQLClient::SQLMode(const Context& ctx) {
  const std::string_view sql = CatalogueSQL::Of(dialect_).SQLMode();
  if (sql.empty()) return std::string();
  KO_TRY(auto rows, pool_->Query(ctx, std::string(sql)));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  KO_TRY(Value cell, Cell(row, 0));
  // A NULL mode and a dialect that has no such statement look the same to the caller: an empty
  // string.
  if (cell.is_null()) return std::string();
  return ReadText(cell);
}

Result<Strings> SQLClient::TriggerNames(const Context& ctx, const std::string& table) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(const IdentifierPath path, CataloguePath(ctx, table));
  const CatalogueSQL& catalogue = CatalogueSQL::Of(dialect_);
  CatalogueQuery q = catalogue.Triggers(path);
  KO_TRY(auto rows, pool_->Query(ctx, q.sql, q.args));
  // Whether the rows hold schema and trigger name or the trigger name alone depends on the path,
  // so it is asked once, for the same path the query was built from. In the first form the result
  // reads "schema.trigger".
  const bool with_schema = catalogue.NamesSchemaFirst(path);
  Strings out;
  KO_TRY(ForEachRow(*rows, ([&](std::span<const Value> cells) -> Result<void> {
    KO_TRY(Value first, Cell(cells, 0));
    KO_TRY(std::string name, ReadText(first));
    if (with_schema) {
      KO_TRY(Value second, Cell(cells, 1));
      KO_TRY(std::string trigger, ReadText(second));
      name += '.';
      name += trigger;
    }
    out.push_back(std::move(name));
    return {};
  })));
  return out;
}

// The catalogue gives one row per index column, and rows with the same index name, ignoring case,
// are merged into one entry. Columns keep the order in which rows arrive, so the query has to
// return them by their position in the index. Unique and primary are taken from an index's first
// row.
Result<std::vector<IndexInfo>> SQLClient::Indexes(const Context& ctx, const std::string& table) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(const IdentifierPath path, CataloguePath(ctx, table));
  KO_TRY(const ServerFacts server, Server(ctx));
  const CatalogueSQL& catalogue = CatalogueSQL::Of(dialect_);
  CatalogueQuery q = catalogue.Indexes(path, server);
  KO_TRY(auto rows, pool_->Query(ctx, q.sql, q.args));

  std::vector<IndexInfo> out;
  std::unordered_map<std::string, size_t> by_name;  // lower-cased name -> entry
  KO_TRY(ForEachRow(*rows, ([&](std::span<const Value> cells) -> Result<void> {
    KO_TRY(IndexColumnRow row, catalogue.ReadIndexRow(cells, path));
    std::string name = std::move(row.name);
    std::string column = std::move(row.column);
    const bool unique = row.unique, primary = row.primary;
    std::string lower = base::ToLower(name);
    auto it = by_name.find(lower);
    if (it == by_name.end()) {
      // out.size() is the position the new entry is about to get, so it is recorded before the
      // push_back. Positions stay valid when the vector grows, where pointers to its entries would
      // not.
      by_name.emplace(std::move(lower), out.size());
      out.push_back(IndexInfo{std::move(name), {std::move(column)}, unique, primary});
    } else {
      out[it->second].Columns.push_back(std::move(column));
    }
    return {};
  })));
  return out;
}

Result<WriteFacts> SQLClient::TableWriteFacts(const Context& ctx, const std::string& table,
                                              const Strings& keys) {
  const CatalogueSQL& catalogue = CatalogueSQL::Of(dialect_);
  if (!catalogue.LearnsWriteFacts()) return WriteFacts{};
  // PostgreSQL's quoted names are case-sensitive: "ID" is another column.
  const bool folds = catalogue.FoldsNames();
  // The NUL between the parts keeps the key lists ("ab", "c") and ("a", "bc") apart. The order of
  // the keys counts too: the same columns in another order are read and kept separately.
  std::string id = table;
  for (const auto& k : keys) {
    id += '\0';
    id += folds ? base::ToLower(k) : k;
  }
  {
    base::MutexLock lock(write_facts_mu_);
    if (auto it = write_facts_.find(id); it != write_facts_.end()) return it->second;
  }
  // The catalogue runs its statements through this function, so it needs no access to the pool. It
  // captures by reference and must not outlive this call.
  const CatalogueRead read = [&](const std::string& sql, std::span<const Value> args) {
    return pool_->Query(ctx, sql, args);
  };
  // A cached answer returns before this check, which is enough: an entry is stored only after its
  // table name has passed here.
  KO_TRY(dialect_.ValidateName(table, "table"));
  KO_TRY(const IdentifierPath path, CataloguePath(ctx, table));
  KO_TRY(const ServerFacts server, Server(ctx));
  KO_TRY(WriteFacts facts, catalogue.ReadWriteFacts(read, table, path, server, keys));
  // The lock was released during the catalogue reads, so another thread may have stored the same
  // id meanwhile; insert_or_assign then replaces that entry. Errors return earlier and are never
  // kept.
  base::MutexLock lock(write_facts_mu_);
  write_facts_.insert_or_assign(id, facts);
  return facts;
}


}  // namespace kelpotter::datasource
