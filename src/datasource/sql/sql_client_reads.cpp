// Table reads: description, counts, the unordered stream and the
// key-ordered page.
#include <fmt/format.h>

#include <algorithm>

#include "base/prefetch.h"
#include "base/strings.h"
#include "datasource/sql/catalogue_sql.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"
#include "schema/filter.h"

namespace kelpotter::datasource {

namespace {

std::shared_ptr<const RowShape> ShapeOf(const Rows& rows) {
  std::vector<std::string> names;
  names.reserve(rows.Columns().size());
  for (const auto& c : rows.Columns()) names.push_back(c.name);
  return std::make_shared<const RowShape>(std::move(names));
}

// The shape of a page built again in the rows of an earlier one: theirs when
// the columns are the same, so that a row keeps its shape instead of trading
// one shared count for another, for every row read.
std::shared_ptr<const RowShape> ShapeOf(const Rows& rows, const std::vector<Row>& reused) {
  if (!reused.empty() && reused.front().shape()) {
    const auto& names = reused.front().shape()->names();
    const auto& columns = rows.Columns();
    if (names.size() == columns.size() &&
        std::equal(names.begin(), names.end(), columns.begin(),
                   [](const std::string& n, const ColumnMeta& c) { return n == c.name; })) {
      return reused.front().shape();
    }
  }
  return ShapeOf(rows);
}

// Every row of a lookup's result, in the shape of its columns, appended to
// out; the result is closed once read.
Result<void> AppendRows(const Context& ctx, Rows& rows, const Strings& keys, std::vector<Row>& out) {
  ScanPlan plan(ShapeOf(rows), keys);
  while (true) {
    KO_TRY(bool more, rows.Next());
    if (!more) break;
    KO_TRY(ctx.Err());
    KO_TRY(TakeRowValuesInto(out.emplace_back(), rows, plan));
  }
  (void)rows.Close();
  return {};
}

std::string KeyTextOf(const Strings& keys, std::span<const Value> values) {
  std::vector<std::string> display;
  display.reserve(values.size());
  for (const auto& v : values) display.push_back(NormalizeValue(v).display);
  return FormatKey(keys, display);
}

// The merge pairs rows by CompareKeys; a page in another order (a
// case-insensitive or locale collation, numbers stored as text) would make
// it pair the wrong rows, so such a page is refused. The advice names the
// collation of the server at hand that orders by bytes with no padding: a
// PAD SPACE _bin collation such as utf8mb4_bin compares a text as if padded
// with spaces, so that "a" followed by a tab sorts before "a", and any key
// with a character below the space after a shorter key's end is out of
// byte order.
Error KeyOrderError(const std::string& key, const std::string& before, bool first,
                    const std::string& mysql_collation) {
  return Error(fmt::format(
      "key {} came after key {} from the database but {} it in Kelp Otter's key order "
      "(number columns by value, text byte by byte): the collation or ordering of the key columns "
      "differs from the tool's key order; use a numeric key or a binary collation without padding "
      "for the key columns (for example COLLATE \"C\" on PostgreSQL, {}, "
      "Latin1_General_BIN2 on SQL Server)",
      base::Quote(key), base::Quote(before), first ? "does not sort after" : "sorts before",
      mysql_collation));
}

}  // namespace

std::string SQLClient::MySQLCollationAdvice(const Context& ctx) {
  if (dialect_.id() == Dialect::Id::kMySQL) {
    if (auto server = Server(ctx); server && !server->version.empty()) {
      return fmt::format("{} on this {} server", server->NoPadBinaryCollation(),
                         server->mariadb ? "MariaDB" : "MySQL");
    }
  }
  return "utf8mb4_0900_bin on MySQL 8, utf8mb4_nopad_bin on MariaDB";
}

Result<std::vector<ColumnInfo>> SQLClient::Schema(const Context& ctx, const std::string& table) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(auto rows,
         pool_->Query(ctx, fmt::format("SELECT * FROM {} WHERE 1 = 0", QuoteIdentifierPath(table))));
  NoteTextOrdered(table, rows->Columns(), true);
  std::vector<ColumnInfo> out;
  out.reserve(rows->Columns().size());
  for (const auto& c : rows->Columns()) {
    out.push_back(ColumnInfo{c.name, base::ToUpper(base::TrimSpace(c.database_type)), c.nullable});
  }
  (void)rows->Close();
  // A result's description does not say which columns the server stamps;
  // its catalogue does.
  if (const std::string_view sql = CatalogueSQL::Of(dialect_).StampedColumns(); !sql.empty()) {
    const std::vector<Value> args{Value::Text(QuoteIdentifierPath(table))};
    KO_TRY(auto stamped, pool_->Query(ctx, std::string(sql), args));
    KO_TRY(ForEachRow(*stamped, ([&](std::span<const Value> cells) -> Result<void> {
      KO_TRY(Value cell, Cell(cells, 0));
      KO_TRY(std::string name, ReadText(cell));
      for (auto& c : out) {
        if (base::EqualFold(c.Name, name)) c.Stamped = true;
      }
      return {};
    })));
  }
  return out;
}

Result<int64_t> SQLClient::RowCount(const Context& ctx, const std::string& table,
                                    const std::string& where) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(auto rows, pool_->Query(ctx, CountStatement(QuoteIdentifierPath(table), where, dialect_.CountAll())));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
  return ReadInt64(row[0]);
}

Result<int64_t> Client::CountRowsMatching(const Context& ctx, const std::string& table,
                                          const std::string& condition,
                                          std::span<const Value> args) {
  (void)ctx, (void)table, (void)condition, (void)args;
  return Fail("counting rows under bound values is not supported by this client");
}

Result<int64_t> SQLClient::CountRowsMatching(const Context& ctx, const std::string& table,
                                             const std::string& condition,
                                             std::span<const Value> args) {
  KO_TRY(ValidateName(table, "table"));
  std::string sql = fmt::format("SELECT {} FROM {}", dialect_.CountAll(), QuoteIdentifierPath(table));
  if (!condition.empty()) sql += " WHERE " + condition;
  std::vector<Value> bound(args.begin(), args.end());
  KO_TRY(auto rows, pool_->Query(ctx, sql, bound));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
  return ReadInt64(row[0]);
}

Result<int64_t> SQLClient::CountRowsForKey(const Context& ctx, const std::string& table,
                                           const Strings& keys, std::span<const Value> key_values,
                                           const std::string& where) {
  return CountRowsForKeyCaseFolded(ctx, table, keys, key_values, where, {});
}

Result<int64_t> SQLClient::CountRowsForKeyCaseFolded(const Context& ctx, const std::string& table,
                                                     const Strings& keys,
                                                     std::span<const Value> key_values,
                                                     const std::string& where,
                                                     const std::vector<bool>& fold_case) {
  KO_TRY(ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  if (key_values.size() != keys.size()) {
    return Fail(fmt::format("key arity {} does not match {} configured key columns",
                            key_values.size(), keys.size()));
  }
  KO_TRY(ValidateNames(keys, "key"));
  std::string sql = "SELECT COUNT(*) FROM " + QuoteIdentifierPath(table) + " WHERE ";
  if (!IsBlankFilter(where)) {
    sql += FilterGroup(where);
    sql += " AND ";
  }
  // Counted by the column's own collation, the one the page predicate
  // uses: a key group that collation calls one but bytes call several
  // (case-insensitive, PAD SPACE) then fails the page guard loudly, where
  // a count by bytes would let the next page skip the rest of the group.
  // A folded part is counted by its fold, as its pages move on.
  std::vector<KeyTerm> terms(keys.size(), KeyTerm::kColumn);
  std::vector<Value> args(key_values.begin(), key_values.end());
  for (size_t i = 0; i < keys.size() && i < fold_case.size(); ++i) {
    if (!fold_case[i]) continue;
    terms[i] = KeyTerm::kFoldedText;
    args[i] = FoldedKeyValue(args[i]);
  }
  sql += KeyEqualityClause(keys, 1, terms);
  KO_TRY(auto rows, pool_->Query(ctx, sql, args));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  if (row.empty()) return Fail("sql: expected 1 destination argument, got 0 columns");
  return ReadInt64(row[0]);
}

Result<bool> SQLClient::KeyIsUnique(const Context& ctx, const std::string& table,
                                    const Strings& keys) {
  KO_TRY(ValidateName(table, "table"));
  KO_TRY(ValidateNames(keys, "key"));
  KO_TRY(WriteFacts facts, TableWriteFacts(ctx, table, keys));
  return facts.key_unique;
}

Result<void> SQLClient::StreamRows(const Context& ctx, const std::string& table,
                                   const Strings& columns, const std::string& where,
                                   const RowCallback& fn) {
  KO_TRY(ValidateName(table, "table"));
  if (columns.empty()) return Fail("at least one column is required");
  KO_TRY(ValidateNames(columns, "column"));
  std::string sql = "SELECT " + JoinQuotedIdentifiers(columns) + " FROM " + QuoteIdentifierPath(table);
  if (!IsBlankFilter(where)) {
    sql += " WHERE ";
    sql += FilterGroup(where);
  }
  KO_TRY(auto rows, pool_->Query(ctx, sql));
  ScanPlan plan(ShapeOf(*rows), {});
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    KO_TRY(ctx.Err());
    Row row;
    KO_TRY(TakeRowValuesInto(row, *rows, plan));
    KO_TRY(fn(row));
  }
  (void)rows->Close();
  return {};
}

Result<std::vector<Row>> SQLClient::FetchRows(const Context& ctx, const std::string& table,
                                              const Strings& columns, const Strings& keys,
                                              const std::string& where,
                                              std::span<const Value> after_key, int limit) {
  std::vector<Row> out;
  KO_TRY(ReadPage(ctx, table, columns, keys, where, after_key, limit, {}, out, nullptr));
  return out;
}

Result<std::vector<Row>> SQLClient::FetchRowsCaseFolded(const Context& ctx, const std::string& table,
                                                        const Strings& columns, const Strings& keys,
                                                        const std::string& where,
                                                        std::span<const Value> after_key, int limit,
                                                        const std::vector<bool>& fold_case) {
  std::vector<Row> out;
  KO_TRY(ReadPage(ctx, table, columns, keys, where, after_key, limit, fold_case, out, nullptr));
  return out;
}

Result<void> Client::FetchPageInto(const Context& ctx, const std::string& table,
                                   const Strings& columns, const Strings& keys,
                                   const std::string& where, std::span<const Value> after_key,
                                   int limit, const std::vector<bool>& fold_case,
                                   std::vector<Row>& page, const RowPrepare& prepare) {
  const bool folded = std::find(fold_case.begin(), fold_case.end(), true) != fold_case.end();
  KO_TRY(page, folded ? FetchRowsCaseFolded(ctx, table, columns, keys, where, after_key, limit,
                                            fold_case)
                      : FetchRows(ctx, table, columns, keys, where, after_key, limit));
  if (prepare) {
    for (Row& row : page) prepare(row);
  }
  return {};
}

Result<void> SQLClient::FetchPageInto(const Context& ctx, const std::string& table,
                                      const Strings& columns, const Strings& keys,
                                      const std::string& where, std::span<const Value> after_key,
                                      int limit, const std::vector<bool>& fold_case,
                                      std::vector<Row>& page, const RowPrepare& prepare) {
  return ReadPage(ctx, table, columns, keys, where, after_key, limit, fold_case, page,
                  prepare ? &prepare : nullptr);
}

Result<void> SQLClient::ReadPage(const Context& ctx, const std::string& table,
                                 const Strings& columns, const Strings& keys,
                                 const std::string& where, std::span<const Value> after_key,
                                 int limit, const std::vector<bool>& fold_case,
                                 std::vector<Row>& out, const RowPrepare* prepare) {
  KO_TRY(ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  KO_TRY(ValidateNames(keys, "key"));
  KO_TRY(ValidateNames(columns, "column"));
  if (limit <= 0) return Fail("limit must be greater than zero");

  auto page_query = [&](const std::vector<KeyTerm>& terms)
      -> Result<std::pair<std::string, std::vector<Value>>> {
    std::string sql = SelectPrefix(QuoteIdentifierPath(table), JoinQuotedIdentifiers(columns), limit);
    std::vector<Value> args;
    int next = 1;
    bool filtered = !IsBlankFilter(where);
    if (filtered || !after_key.empty()) sql += " WHERE ";
    if (filtered) sql += FilterGroup(where);
    if (!after_key.empty()) {
      KO_TRY(AfterClause after, AfterCondition(keys, after_key, 1, terms));
      if (filtered) sql += " AND ";
      sql += after.text;
      args = std::move(after.args);
      next = after.next;
    }
    sql += " ORDER BY ";
    sql += OrderByClause(keys, terms);
    if (!dialect_.LimitsWithTop()) {
      sql += " LIMIT ";
      sql += Placeholder(next);
      args.push_back(Value::Int(limit));
    }
    return std::pair{std::move(sql), std::move(args)};
  };

  // The page is bounded by its LIMIT (or TOP), so the driver may fetch it
  // in chunks; the lease outlives the rows read on it.
  KO_TRY(auto lease, pool_->Acquire(ctx));
  std::vector<KeyTerm> terms = KeyTerms(table, keys, fold_case);
  KO_TRY(auto query, page_query(terms));
  KO_TRY(auto rows, lease->QueryBounded(ctx, query.first, query.second, limit));
  // A table read without its description first: the page's own columns
  // tell whether a key needs its text order, and then the page is read
  // again in that order.
  NoteTextOrdered(table, rows->Columns(), false);
  if (std::vector<KeyTerm> learnt = KeyTerms(table, keys, fold_case); learnt != terms) {
    (void)rows->Close();
    terms = std::move(learnt);
    KO_TRY(query, page_query(terms));
    KO_TRY(rows, lease->QueryBounded(ctx, query.first, query.second, limit));
  }
  ScanPlan plan(ShapeOf(*rows, out), keys);
  // Each key part in the order its own column type gives it: the order
  // the database sorts that column by under a binary collation.
  std::vector<KeyOrder> orders(keys.size(), KeyOrder::kValue);
  for (size_t i = 0; i < plan.column_key().size() && i < rows->Columns().size(); ++i) {
    if (int k = plan.column_key()[i]; k >= 0) {
      orders[static_cast<size_t>(k)] = KeyOrderOfType(rows->Columns()[i].database_type);
    }
  }
  for (size_t k = 0; k < terms.size(); ++k) {
    if (terms[k] == KeyTerm::kFoldedText) orders[k] = KeyOrder::kUuid;
  }
  // A page usually comes back full: sized once, its rows are never moved.
  out.reserve(static_cast<size_t>(std::min(limit, 1 << 16)));
  // The rows of a page handed back are built again in their own slots,
  // which keep their storage; slots this page leaves unused are dropped
  // once it is read.
  size_t used = 0;
  constexpr size_t kAhead = 4;
  while (true) {
    KO_TRY(bool more, rows->Next());
    if (!more) break;
    // A deadline costs a clock read: looked at every few hundred rows,
    // a cancelled read still stops within microseconds.
    if ((used & 255) == 0) KO_TRY(ctx.Err());
    // Built in its own slot of the page: a row made elsewhere and moved in
    // costs two moves and two destructions more, for every row read.
    Row& row = used < out.size() ? out[used] : out.emplace_back();
    // The slots ahead, last touched on the merge's thread: first their own
    // lines, then, once those are in, the storage they point to.
    if (used + 2 * kAhead < out.size()) base::Prefetch<true>(&out[used + 2 * kAhead], sizeof(Row));
    if (used + kAhead < out.size()) out[used + kAhead].Prefetch<true>();
    ++used;
    KO_TRY(TakeRowValuesInto(row, *rows, plan));
    if (prepare) (*prepare)(row);
    // Keys must rise in the tool's own order: the first strictly after the
    // after key, each later one not below its predecessor (rows of one key
    // group share their key).
    if (used == 1) {
      if (!after_key.empty()) {
        KO_TRY(int c, CompareKeys(row.KeyRaw, after_key, orders));
        if (c <= 0) {
          (void)rows->Close();
          return Fail(KeyOrderError(row.Key, KeyTextOf(keys, after_key), true,
                                    MySQLCollationAdvice(ctx)));
        }
      }
    } else {
      const Row& before = out[used - 2];
      KO_TRY(int c, CompareKeys(row.KeyRaw, before.KeyRaw, orders));
      if (c < 0) {
        (void)rows->Close();
        return Fail(KeyOrderError(row.Key, before.Key, false, MySQLCollationAdvice(ctx)));
      }
    }
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(used), out.end());
  (void)rows->Close();
  return {};
}

void SQLClient::NoteTextOrdered(const std::string& table, std::span<const ColumnMeta> columns,
                                bool whole_table) {
  // MariaDB sorts its UUID type by the value's segments in another order
  // than the text's (and by version), which no other database delivers;
  // its text is the same lower-case form PostgreSQL sorts its uuid by.
  // SQL Server sorts a uniqueidentifier by its byte groups, the last six
  // bytes first; its text is the upper-case form, which orders as the
  // lower-case one does. Both are paged in the order of their text, which
  // no index holds: each page sorts the rows after the last key read.
  const bool mysql = dialect_.id() == Dialect::Id::kMySQL;
  if (!mysql && dialect_.id() != Dialect::Id::kSQLServer) return;
  const char* text_ordered_type = mysql ? "UUID" : "UNIQUEIDENTIFIER";
  base::MutexLock lock(text_ordered_mu_);
  auto& names = text_ordered_[table];
  if (whole_table) names.clear();
  for (const auto& c : columns) {
    const std::string name = schema::NormalizeName(c.name);
    auto it = std::find(names.begin(), names.end(), name);
    const bool text_ordered = base::EqualFold(base::TrimSpace(c.database_type), text_ordered_type);
    if (text_ordered && it == names.end()) names.push_back(name);
    if (!text_ordered && it != names.end()) names.erase(it);
  }
}

std::vector<SQLClient::KeyTerm> SQLClient::KeyTerms(const std::string& table, const Strings& keys,
                                                    const std::vector<bool>& fold_case) {
  std::vector<KeyTerm> out(keys.size(), KeyTerm::kColumn);
  for (size_t i = 0; i < keys.size() && i < fold_case.size(); ++i) {
    if (fold_case[i]) out[i] = KeyTerm::kFoldedText;
  }
  if (dialect_.id() != Dialect::Id::kMySQL && dialect_.id() != Dialect::Id::kSQLServer) return out;
  base::MutexLock lock(text_ordered_mu_);
  auto it = text_ordered_.find(table);
  if (it == text_ordered_.end()) return out;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Its text has one case already.
    if (std::find(it->second.begin(), it->second.end(), schema::NormalizeName(keys[i])) !=
        it->second.end()) {
      out[i] = KeyTerm::kText;
    }
  }
  return out;
}

Result<std::vector<Row>> Client::FetchRowsMatching(const Context& ctx, const std::string& table,
                                                   const Strings& columns, const Strings& keys,
                                                   const Strings& match_columns,
                                                   std::span<const std::vector<Value>> tuples) {
  (void)ctx, (void)table, (void)columns, (void)keys, (void)match_columns, (void)tuples;
  return Fail("reading rows by column values is not supported by this client");
}

Result<std::vector<Row>> SQLClient::FetchRowsMatching(const Context& ctx, const std::string& table,
                                                      const Strings& columns, const Strings& keys,
                                                      const Strings& match_columns,
                                                      std::span<const std::vector<Value>> tuples) {
  KO_TRY(ValidateName(table, "table"));
  if (columns.empty()) return Fail("at least one column is required");
  if (match_columns.empty()) return Fail("at least one match column is required");
  KO_TRY(ValidateNames(columns, "column"));
  KO_TRY(ValidateNames(keys, "key"));
  KO_TRY(ValidateNames(match_columns, "column"));

  // A tuple with a NULL part can match no row under "=": it is not sent.
  std::vector<const std::vector<Value>*> wanted;
  for (const auto& t : tuples) {
    if (t.size() != match_columns.size()) {
      return Fail(fmt::format("match tuple arity {} does not match {} match columns", t.size(),
                              match_columns.size()));
    }
    bool has_null = false;
    for (const auto& v : t) has_null = has_null || v.is_null();
    if (!has_null) wanted.push_back(&t);
  }
  std::vector<Row> out;
  // SQL Server takes at most 2100 parameters per statement.
  const size_t per_query = std::max<size_t>(1, 2000 / match_columns.size());
  const std::string head = "SELECT " + JoinQuotedIdentifiers(columns) + " FROM " +
                           QuoteIdentifierPath(table) + " WHERE ";
  for (size_t start = 0; start < wanted.size(); start += per_query) {
    const size_t end = std::min(wanted.size(), start + per_query);
    std::string sql = head;
    std::vector<Value> args;
    args.reserve((end - start) * match_columns.size());
    for (size_t i = start; i < end; ++i) {
      if (i > start) sql += " OR ";
      sql += '(';
      sql += KeyEqualityClause(match_columns, static_cast<int>(args.size()) + 1);
      sql += ')';
      args.insert(args.end(), wanted[i]->begin(), wanted[i]->end());
    }
    KO_TRY(auto rows, pool_->Query(ctx, sql, args));
    KO_TRY(AppendRows(ctx, *rows, keys, out));
  }
  return out;
}


Result<std::vector<Row>> Client::FetchRowsByKeys(const Context& ctx, const std::string& table,
                                                 const Strings& columns, const Strings& keys,
                                                 std::span<const std::vector<Value>> key_tuples,
                                                 const std::vector<bool>& fold_case) {
  (void)ctx, (void)table, (void)columns, (void)keys, (void)key_tuples, (void)fold_case;
  return Fail("reading rows by key is not supported by this client");
}

Result<std::vector<Row>> SQLClient::FetchRowsByKeys(const Context& ctx, const std::string& table,
                                                    const Strings& columns, const Strings& keys,
                                                    std::span<const std::vector<Value>> key_tuples,
                                                    const std::vector<bool>& fold_case) {
  KO_TRY(ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  if (columns.empty()) return Fail("at least one column is required");
  KO_TRY(ValidateNames(keys, "key"));
  KO_TRY(ValidateNames(columns, "column"));
  for (const auto& t : key_tuples) {
    if (t.size() != keys.size()) {
      return Fail(fmt::format("key arity {} does not match {} configured key columns", t.size(),
                              keys.size()));
    }
  }
  // A folded part is matched as it is ordered, by its text with ASCII
  // letters lower-cased, so that "ABC" finds the row a UUID "abc" pairs with.
  std::vector<KeyTerm> match(keys.size(), KeyTerm::kColumn);
  for (size_t i = 0; i < keys.size() && i < fold_case.size(); ++i) {
    if (fold_case[i]) match[i] = KeyTerm::kFoldedText;
  }
  auto bound = [&](const Value& v, size_t part) {
    return match[part] == KeyTerm::kFoldedText ? FoldedKeyValue(v) : v;
  };
  const std::string order = OrderByClause(keys, KeyTerms(table, keys, fold_case));
  // SQL Server takes at most 2100 parameters per statement, the others
  // 65535.
  const size_t cap = dialect_.id() == Dialect::Id::kSQLServer ? 2000 : 30000;
  const size_t per_query = std::max<size_t>(1, cap / keys.size());
  const std::string head = "SELECT " + JoinQuotedIdentifiers(columns) + " FROM " +
                           QuoteIdentifierPath(table) + " WHERE ";
  std::vector<Row> out;
  for (size_t start = 0; start < key_tuples.size(); start += per_query) {
    const size_t end = std::min(key_tuples.size(), start + per_query);
    std::string sql = head;
    std::vector<Value> args;
    args.reserve((end - start) * keys.size());
    if (keys.size() == 1) {
      sql += KeyOrderTerm(keys[0], match[0]);
      sql += " IN (";
      for (size_t i = start; i < end; ++i) {
        if (i > start) sql += ", ";
        args.push_back(bound(key_tuples[i][0], 0));
        sql += Placeholder(static_cast<int>(args.size()));
      }
      sql += ')';
    } else {
      for (size_t i = start; i < end; ++i) {
        sql += i > start ? " OR (" : "(";
        sql += KeyEqualityClause(keys, static_cast<int>(args.size()) + 1, match);
        sql += ')';
        for (size_t k = 0; k < keys.size(); ++k) args.push_back(bound(key_tuples[i][k], k));
      }
    }
    sql += " ORDER BY ";
    sql += order;
    KO_TRY(auto rows, pool_->Query(ctx, sql, args));
    KO_TRY(AppendRows(ctx, *rows, keys, out));
  }
  return out;
}

}  // namespace kelpotter::datasource
