// Single-row writes and mutation batches of SQLClient.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "datasource/row_writers.h"
#include "datasource/sql_client.h"
#include "datasource/sql_client_internal.h"
#include "schema/filter.h"

namespace kelpotter::datasource {

void AssignColumnArg(Value& slot, const Row& row, const std::string& column) {
  const Value* v = row.RawValue(column);
  if (v == nullptr) {
    slot = Value();
  } else {
    slot = *v;
  }
}

namespace {

void AssignKeyArg(Value& slot, const Value& v) { slot = v; }

std::string PlaceholderList(const SQLClient& client, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += client.Placeholder(static_cast<int>(i + 1));
  }
  return out;
}

std::string InsertText(const SQLClient& client, const std::string& table, const Strings& columns) {
  // A row written back keeps its identity value (the override form).
  return fmt::format("INSERT INTO {} ({}) {}VALUES ({})", client.QuoteIdentifierPath(table),
                     client.JoinQuotedIdentifiers(columns), client.dialect().InsertOverride(),
                     PlaceholderList(client, columns.size()));
}

std::string UpdateText(const SQLClient& client, const std::string& table, const Strings& keys,
                       const Strings& columns) {
  std::string set;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) set += ", ";
    set += client.QuoteIdentifierPath(columns[i]);
    set += " = ";
    set += client.Placeholder(static_cast<int>(i + 1));
  }
  return fmt::format("UPDATE {} SET {} WHERE {}", client.QuoteIdentifierPath(table), set,
                     client.KeyEqualityClause(keys, static_cast<int>(columns.size()) + 1));
}

std::string DeleteText(const SQLClient& client, const std::string& table, const Strings& keys) {
  return fmt::format("DELETE FROM {} WHERE {}", client.QuoteIdentifierPath(table),
                     client.KeyEqualityClause(keys, 1));
}

Result<std::string> InsertStatement(const SQLClient& client, const std::string& table,
                                    const Strings& columns) {
  if (columns.empty()) return Fail("insert requires at least one column");
  return InsertText(client, table, columns);
}

Result<std::string> UpdateStatement(const SQLClient& client, const std::string& table,
                                    const Strings& keys, const Strings& columns) {
  if (columns.empty()) return Fail("update requires at least one non-key column");
  return UpdateText(client, table, keys, columns);
}

// Text columns whose equality follows a collation: under a case-insensitive
// or PAD SPACE collation "a" equals "A" and "x " equals "x", so a key or a
// value is compared by its bytes as well.
bool IsCollatedText(Dialect::Id dialect, const std::string& type) {
  static const char* const kMySQL[] = {"CHAR", "VARCHAR", "TEXT", "TINYTEXT", "MEDIUMTEXT",
                                       "LONGTEXT", "ENUM", "SET", "JSON"};
  // char(n) is left out: its comparison ignores trailing blanks by
  // definition, and its text form drops them.
  static const char* const kPostgres[] = {"TEXT", "VARCHAR", "CITEXT", "NAME"};
  auto in = [&](const auto& list) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](const char* t) { return type == t; });
  };
  switch (dialect) {
    case Dialect::Id::kMySQL: return in(kMySQL);
    case Dialect::Id::kPostgres: return in(kPostgres);
    case Dialect::Id::kSQLServer: break;
  }
  return false;
}

// Key types that MySQL looks up through the key's index when the value
// comes from a joined table's column, whatever type that column took: a
// number. A text key would be compared under both sides' collations, which
// need not agree, and a temporal or BIT key not through the index at all;
// such updates stay row by row.
bool JoinsByIndex(std::string type) {
  if (type.starts_with("UNSIGNED ")) type.erase(0, 9);
  static const char* const kTypes[] = {"TINYINT", "SMALLINT", "MEDIUMINT", "INT", "BIGINT",
                                       "DECIMAL"};
  return std::any_of(std::begin(kTypes), std::end(kTypes),
                     [&](const char* t) { return type == t; });
}

// The one text of a key value that is a plain number ("007.50" and "7.5"
// both give "7.5", "-0" gives "0"), or nothing for any other value.
std::optional<std::string> NumberText(const Value& v) {
  std::string_view s;
  switch (v.kind()) {
    case Value::Kind::kInt: return std::to_string(v.as_int());
    case Value::Kind::kUint: return std::to_string(v.as_uint());
    case Value::Kind::kText: s = v.as_text(); break;
    case Value::Kind::kOther: s = v.as_other(); break;
    default: return std::nullopt;
  }
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  while (!whole.empty() && whole[0] == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out = negative && !(whole.empty() && fraction.empty()) ? "-" : "";
  out += whole.empty() ? "0" : whole;
  if (!fraction.empty()) {
    out += '.';
    out += fraction;
  }
  return out;
}

// Whether two values are the same value of the same kind: what writing b
// over a cell that holds a leaves as it is. Floats by their bits, so that
// -0 and 0 (equal as numbers) are not taken for one another; a NaN is
// then the same as itself.
bool Identical(const Value* a, const Value* b) {
  static const Value kNull;
  const Value& x = a == nullptr ? kNull : *a;
  const Value& y = b == nullptr ? kNull : *b;
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Value::Kind::kFloat32:
      return std::bit_cast<uint32_t>(x.as_float32()) == std::bit_cast<uint32_t>(y.as_float32());
    case Value::Kind::kFloat64:
      return std::bit_cast<uint64_t>(x.as_float64()) == std::bit_cast<uint64_t>(y.as_float64());
    default: return x == y;
  }
}

// PostgreSQL types without an equality operator (or with one that compares
// areas), compared by their text form.
bool ComparesAsText(const std::string& type) {
  static const char* const kTypes[] = {"JSON", "XML", "POINT", "LINE", "LSEG",
                                       "BOX", "PATH", "POLYGON", "CIRCLE"};
  return std::any_of(std::begin(kTypes), std::end(kTypes),
                     [&](const char* t) { return type == t; });
}

}  // namespace

RowMatch BuildRowMatch(const SQLClient& client, const Strings& keys, const Strings& image,
                       const ColumnTypes& types, int first, std::string_view derived) {
  RowMatch out;
  const Dialect::Id dialect = client.dialect().id();
  int n = first;
  auto marker = [&](int source) {
    if (!derived.empty()) {
      return source >= 0 ? fmt::format("{}.ko_k{}", derived, source)
                         : fmt::format("{}.ko_b{}", derived, -source - 1);
    }
    out.sources.push_back(source);
    return client.Placeholder(n++);
  };
  auto type_of = [&](const std::string& column) {
    auto it = types.find(schema::NormalizeName(column));
    return it == types.end() ? std::string() : it->second;
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string q = client.QuoteIdentifierPath(keys[i]);
    const int source = static_cast<int>(i);
    if (i > 0) out.sql += " AND ";
    // MySQL compares BIT with a byte string as a number, which strict mode
    // refuses: its bytes are compared instead.
    if (dialect == Dialect::Id::kMySQL && type_of(keys[i]) == "BIT") {
      out.sql += fmt::format("CAST({} AS BINARY) = {}", q, marker(source));
      continue;
    }
    // The plain equality stays first, for the key's index.
    out.sql += fmt::format("{} = {}", q, marker(source));
    if (!IsCollatedText(dialect, type_of(keys[i]))) continue;
    if (dialect == Dialect::Id::kMySQL) {
      out.sql += fmt::format(" AND CAST(CONVERT({} USING utf8mb4) AS BINARY) = CAST({} AS BINARY)",
                             q, marker(source));
    } else {
      out.sql += fmt::format(" AND {}::text COLLATE \"C\" = {}::text", q, marker(source));
    }
  }
  for (size_t j = 0; j < image.size(); ++j) {
    const std::string q = client.QuoteIdentifierPath(image[j]);
    const std::string type = type_of(image[j]);
    const int source = -static_cast<int>(j) - 1;
    out.sql += " AND ";
    if (dialect == Dialect::Id::kMySQL) {
      if (IsCollatedText(dialect, type)) {
        out.sql += fmt::format("CAST(CONVERT({} USING utf8mb4) AS BINARY) <=> CAST({} AS BINARY)",
                               q, marker(source));
      } else if (type == "BIT") {
        out.sql += fmt::format("CAST({} AS BINARY) <=> {}", q, marker(source));
      } else {
        out.sql += fmt::format("{} <=> {}", q, marker(source));
      }
    } else if (dialect == Dialect::Id::kPostgres) {
      if (IsCollatedText(dialect, type)) {
        out.sql += fmt::format("{}::text COLLATE \"C\" IS NOT DISTINCT FROM {}::text", q,
                               marker(source));
      } else if (ComparesAsText(type)) {
        out.sql += fmt::format("{}::text IS NOT DISTINCT FROM {}::text", q, marker(source));
      } else {
        out.sql += fmt::format("{} IS NOT DISTINCT FROM {}", q, marker(source));
      }
    } else {
      const std::string a = marker(source), b = marker(source);
      out.sql += fmt::format("({} = {} OR ({} IS NULL AND {} IS NULL))", q, a, q, b);
    }
  }
  return out;
}

void RowMatch::Fill(std::vector<Value>& args, size_t at, std::span<const Value> key,
                    const Row& before, const Strings& image) const {
  args.resize(at + sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const int source = sources[i];
    Value& slot = args[at + i];
    if (source >= 0) {
      slot = key[static_cast<size_t>(source)];
      continue;
    }
    const Value* v = before.RawValue(image[static_cast<size_t>(-source - 1)]);
    slot = v == nullptr ? Value() : *v;
  }
}

Error WrongRowCountError(const Mutation& m, int64_t affected) {
  const std::string named = fmt::format("{} of key {}", MutationKindName(m.Kind),
                                        base::Quote(MutationDebugKey(m)));
  if (affected == 0) {
    return Error(fmt::format("{}: row changed since it was read; run the sync again", named));
  }
  return Error(fmt::format("{} matched {} rows; a write must change exactly the row it planned",
                           named, affected));
}

std::string MutationDebugKey(const Mutation& m) {
  auto not_blank = [](const std::string& s) { return !base::TrimSpace(s).empty(); };
  if (m.Kind == MutationKind::kDelete) {
    if (not_blank(m.Before.Key)) return m.Before.Key;
  } else if (m.Kind == MutationKind::kInsert || m.Kind == MutationKind::kUpdate) {
    if (not_blank(m.Row.Key)) return m.Row.Key;
    if (not_blank(m.Before.Key)) return m.Before.Key;
  }
  std::string out;
  for (size_t i = 0; i < m.KeyValue.size(); ++i) {
    if (i > 0) out += ", ";
    out += FormatQueryValue(m.KeyValue[i]);
  }
  return out;
}

int64_t MutationProgressInterval(int64_t total) {
  if (total <= 0) return 1;
  if (total <= 100) return 10;
  if (total <= 500) return 25;
  if (total <= 1000) return 50;
  if (total <= 5000) return 100;
  return 250;
}

std::string ColumnEqualityClause(const SQLClient& client, const Strings& columns, int start) {
  return client.KeyEqualityClause(columns, start);
}

Result<void> InsertRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& columns, const Row& row,
                           bool keep_identity) {
  KO_TRY(client.ValidateName(table, "table"));
  if (columns.empty()) return Fail("insert requires at least one column");
  std::vector<Value> args(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    KO_TRY(client.ValidateName(columns[i], "column"));
    AssignColumnArg(args[i], row, columns[i]);
  }
  std::string text = InsertText(client, table, columns);
  if (keep_identity) {
    // On SQL Server the call runs in sp_executesql's own scope, whose end
    // also turns IDENTITY_INSERT off should the insert fail.
    text = client.dialect().KeepingIdentity(client.QuoteIdentifierPath(table), text);
  }
  KO_TRY(exec.ExecContext(ctx, text, args));
  return {};
}

Result<void> UpdateRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& columns, const Strings& keys,
                           const Row& row) {
  KO_TRY(client.ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  KO_TRY(client.ValidateNames(keys, "key"));
  std::vector<Value> args(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    KO_TRY(client.ValidateName(columns[i], "column"));
    AssignColumnArg(args[i], row, columns[i]);
  }
  // Nothing to set: the key values are not even looked at.
  if (columns.empty()) return {};
  if (row.KeyRaw.size() != keys.size()) {
    return Fail(fmt::format("row key arity {} does not match {} configured key columns",
                            row.KeyRaw.size(), keys.size()));
  }
  args.resize(columns.size() + keys.size());
  for (size_t i = 0; i < keys.size(); ++i) AssignKeyArg(args[columns.size() + i], row.KeyRaw[i]);
  KO_TRY(exec.ExecContext(ctx, UpdateText(client, table, keys, columns), args));
  return {};
}

Result<void> DeleteRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& keys,
                           std::span<const Value> values) {
  KO_TRY(client.ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  KO_TRY(client.ValidateNames(keys, "key"));
  if (values.size() != keys.size()) {
    return Fail(fmt::format("delete key arity {} does not match {} configured key columns",
                            values.size(), keys.size()));
  }
  KO_TRY(exec.ExecContext(ctx, DeleteText(client, table, keys), values));
  return {};
}

Result<void> SQLClient::InsertRow(const Context& ctx, const std::string& table,
                                  const Strings& columns, const Row& row) {
  PoolExec exec(*pool_);
  return InsertRowExec(*this, ctx, exec, table, columns, row);
}

Result<void> SQLClient::InsertRowKeepingIdentity(const Context& ctx, const std::string& table,
                                                 const Strings& columns, const Row& row) {
  PoolExec exec(*pool_);
  return InsertRowExec(*this, ctx, exec, table, columns, row, /*keep_identity=*/true);
}

Result<void> SQLClient::UpdateRow(const Context& ctx, const std::string& table,
                                  const Strings& columns, const Strings& keys, const Row& row) {
  PoolExec exec(*pool_);
  return UpdateRowExec(*this, ctx, exec, table, columns, keys, row);
}

Result<void> SQLClient::DeleteRow(const Context& ctx, const std::string& table, const Strings& keys,
                                  std::span<const Value> values) {
  PoolExec exec(*pool_);
  return DeleteRowExec(*this, ctx, exec, table, keys, values);
}

namespace {

// One batch applied row by row inside one transaction. Each statement shape
// is prepared once, on first use, and reused for every later row of its
// kind: the argument buffers are reused too, so a row costs one round trip
// and no new allocations beyond the values themselves.
//
// Every update and delete must change exactly the one row the plan read
// (RowMatch): a count of 0 means another session changed or removed the row
// since the read, more than one means the key matched rows the plan never
// saw. Either fails the batch, which is then rolled back whole, as does a
// write that left warnings on MySQL.
class RowWiseApply {
 public:
  RowWiseApply(SQLClient& client, const std::string& table, const Strings& keys,
               const Strings& insert_columns, const Strings& update_columns,
               const Strings& replace_on_conflict)
      : client_(client),
        table_(table),
        keys_(keys),
        insert_columns_(insert_columns),
        update_columns_(update_columns),
        replace_on_conflict_(replace_on_conflict) {
    for (size_t c = 0; c < update_columns_.size(); ++c) all_columns_.push_back(c);
  }

  Result<void> Run(const Context& ctx, std::span<const Mutation> mutations,
                   const MutationProgressFunc& progress) {
    const auto total = static_cast<int64_t>(mutations.size());
    if (progress) progress(0, total, "starting");
    const bool locates = std::any_of(mutations.begin(), mutations.end(), [](const Mutation& m) {
      return m.Kind != MutationKind::kInsert;
    });
    if (locates) {
      KO_TRY(auto schema, client_.Schema(ctx, table_));
      for (const auto& c : schema) types_.insert_or_assign(schema::NormalizeName(c.Name), c.DatabaseType);
      match_ = BuildRowMatch(client_, keys_, update_columns_, types_, 1);
      joins_ = !keys_.empty() && std::all_of(keys_.begin(), keys_.end(), [&](const std::string& k) {
        auto it = types_.find(schema::NormalizeName(k));
        return it != types_.end() && JoinsByIndex(it->second);
      });
      groups_updates_ = joins_ && !update_columns_.empty();
    }
    if (client_.dialect() != Dialect::SQLServer() && replace_on_conflict_.empty() &&
        !keys_.empty()) {
      // Without the facts a batch keeps to what needs none: list order,
      // and per-row counts for updates and deletes.
      if (auto facts = client_.TableWriteFacts(ctx, table_, keys_)) facts_ = *facts;
    }
    // PostgreSQL joins a table of values on any numeric key (order_free
    // proves it one) through the key's index.
    if (client_.dialect() == Dialect::Postgres()) {
      groups_updates_ = facts_.order_free && !update_columns_.empty();
    }
    KO_TRY(auto tx, client_.pool().Begin(ctx));
    warns_ = client_.dialect() == Dialect::MySQL();
    auto applied = ApplyAll(ctx, *tx, mutations, progress);
    // Statements end before the transaction does, on every way out.
    delete_stmt_.reset();
    insert_stmt_.reset();
    insert_groups_.clear();
    delete_groups_.clear();
    update_groups_.clear();
    update_stmt_.reset();
    exists_stmt_.reset();
    if (!applied) {
      (void)tx->Rollback(ctx);
      return applied;
    }
    if (progress) progress(total, total, "committing");
    if (auto committed = tx->Commit(ctx); !committed) {
      (void)tx->Rollback(ctx);
      return committed;
    }
    if (progress) progress(total, total, "done");
    return {};
  }

 private:
  static std::string Named(const Mutation& m) {
    return fmt::format("{} of key {}", MutationKindName(m.Kind),
                       base::Quote(MutationDebugKey(m)));
  }

  static Error Changed(const Mutation& m) { return WrongRowCountError(m, 0); }

  // Exactly one row, or the batch fails naming the key.
  static Result<void> ExpectOne(const Mutation& m, int64_t affected) {
    if (affected == 1) return {};
    return std::unexpected(WrongRowCountError(m, affected));
  }

  // The "applying" reports of mutations from..to (counted from 1) of a
  // batch of `total`: every interval-th and the last, as the rows give them
  // one by one.
  static void ReportApplied(const MutationProgressFunc& progress, int64_t from, int64_t to,
                            int64_t total) {
    if (!progress) return;
    const int64_t interval = MutationProgressInterval(total);
    for (int64_t i = from; i <= to; ++i) {
      if (i % interval == 0 || i == total) progress(i, total, "applying");
    }
  }

  Result<void> CheckWarnings(const Context& ctx, Tx& tx, const std::string& what) {
    if (!warns_) return {};
    KO_TRY(std::string warnings, tx.conn().Warnings(ctx));
    if (warnings.empty()) return {};
    return Fail(fmt::format("{} returned warnings: {}", what, warnings));
  }

  Result<void> ApplyAll(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                        const MutationProgressFunc& progress) {
    const auto total = static_cast<int64_t>(mutations.size());
    auto report = [&](int64_t from, int64_t to) { ReportApplied(progress, from, to, total); };
    if (client_.dialect() == Dialect::Postgres() && replace_on_conflict_.empty()) {
      if (facts_.order_free && OrderFree(mutations)) {
        KO_TRY(bool applied, ApplyPostgresByKind(ctx, tx, mutations));
        if (applied) {
          report(1, total);
          return {};
        }
      }
      return ApplyPipelined(ctx, tx, mutations, progress);
    }
    KO_TRY(bool grouped, CanGroup(ctx, tx));
    if (grouped && facts_.order_free && OrderFree(mutations)) {
      KO_TRY(bool applied, ApplyByKind(ctx, tx, mutations));
      if (applied) {
        report(1, total);
        return {};
      }
    }
    // MariaDB/MySQL: the writes between multi-row runs go in runs of
    // several statements per round trip.
    const bool runs = client_.dialect() == Dialect::MySQL() && replace_on_conflict_.empty();
    std::vector<size_t> pending;
    size_t pending_bytes = 0;
    auto flush = [&]() -> Result<void> {
      auto applied = ApplyRun(ctx, tx, mutations, pending, progress);
      pending.clear();
      pending_bytes = 0;
      return applied;
    };
    for (int64_t i = 1; i <= total; ++i) {
      const Mutation& m = mutations[static_cast<size_t>(i - 1)];
      if (runs && !(grouped && StartsGroup(mutations, static_cast<size_t>(i - 1))) &&
          IsWriteKind(m.Kind)) {
        pending.push_back(static_cast<size_t>(i - 1));
        for (size_t c = 0; c < m.Row.size(); ++c) pending_bytes += 2 * ValueBytes(m.Row.RawAt(c));
        for (size_t c = 0; c < m.Before.size(); ++c) {
          pending_bytes += 2 * ValueBytes(m.Before.RawAt(c));
        }
        if (pending.size() >= kRunRows || pending_bytes >= kGroupBytes) KO_TRY(flush());
        continue;
      }
      KO_TRY(flush());
      if (grouped) {
        KO_TRY(size_t run, ApplyGroup(ctx, tx, mutations, static_cast<size_t>(i - 1)));
        if (run > 0) {
          const int64_t last = i + static_cast<int64_t>(run) - 1;
          report(i, last);
          i = last;
          continue;
        }
      }
      switch (m.Kind) {
        case MutationKind::kDelete:
          KO_TRY(ApplyDelete(ctx, tx, m));
          break;
        case MutationKind::kInsert:
          KO_TRY(ApplyInsert(ctx, tx, m));
          break;
        case MutationKind::kUpdate:
          KO_TRY(ApplyUpdate(ctx, tx, m));
          break;
        default:
          return std::unexpected(Build(ctx, tx, m.Kind, m, args_).error());
      }
      report(i, i);
    }
    KO_TRY(flush());
    if (progress && updates_inserted_ > 0) progress(updates_inserted_, total, kPhaseUpdatesInserted);
    return {};
  }

  static bool IsWriteKind(MutationKind kind) {
    return kind == MutationKind::kInsert || kind == MutationKind::kUpdate ||
           kind == MutationKind::kDelete;
  }

  // Whether a multi-row run (ApplyGroup) starts at k. A run of updates or
  // deletes is checked by its total count, which proves one row for each
  // only when no key can match two rows; otherwise each statement of the
  // run is counted on its own (ApplyRun).
  bool StartsGroup(std::span<const Mutation> mutations, size_t k) const {
    if (k + 1 >= mutations.size()) return false;
    const Mutation& a = mutations[k];
    const Mutation& b = mutations[k + 1];
    if (a.Kind != b.Kind) return false;
    if (a.Kind == MutationKind::kInsert) return !insert_columns_.empty();
    if (!facts_.key_unique) return false;
    if (a.Kind == MutationKind::kUpdate) {
      // Only updates that set the same columns share a statement.
      std::string shape_a, shape_b;
      return groups_updates_ && a.Row.KeyRaw.size() == keys_.size() &&
             b.Row.KeyRaw.size() == keys_.size() &&
             ChangedColumns(a, shape_a) == ChangedColumns(b, shape_b);
    }
    if (a.Kind != MutationKind::kDelete || keys_.empty() || match_.sources.empty()) return false;
    return a.KeyValue.size() == keys_.size() && b.KeyValue.size() == keys_.size();
  }

  static constexpr size_t kRunRows = 1000;

  // The mutations at `at` as one run of statements. Any count other than
  // the one planned, a warning or an error undoes the run and replays it
  // row by row, which names the row and gives the server's own message.
  Result<void> ApplyRun(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                        const std::vector<size_t>& at, const MutationProgressFunc& progress) {
    if (at.empty()) return {};
    const auto total = static_cast<int64_t>(mutations.size());
    auto report = [&](size_t k) {
      const auto i = static_cast<int64_t>(k + 1);
      ReportApplied(progress, i, i, total);
    };
    auto replay = [&](size_t end) -> Result<void> {
      for (size_t j = 0; j < end; ++j) {
        const size_t k = at[j];
        const Mutation& m = mutations[k];
        if (m.Kind == MutationKind::kDelete) KO_TRY(ApplyDelete(ctx, tx, m));
        if (m.Kind == MutationKind::kInsert) KO_TRY(ApplyInsert(ctx, tx, m));
        if (m.Kind == MutationKind::kUpdate) KO_TRY(ApplyUpdate(ctx, tx, m));
        report(k);
      }
      return {};
    };
    if (at.size() == 1) return replay(1);
    std::vector<std::vector<Value>> args(at.size());
    std::vector<StmtRun> runs;
    runs.reserve(at.size());
    for (size_t j = 0; j < at.size(); ++j) {
      const Mutation& m = mutations[at[j]];
      auto stmt = Build(ctx, tx, m.Kind, m, args[j]);
      // Nothing of the run has been sent: the rows before it go the row
      // path, and the failure stays in its place.
      if (!stmt) {
        KO_TRY(replay(j));
        return std::unexpected(stmt.error());
      }
      runs.push_back({*stmt, args[j]});
    }
    KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_write_run"));
    auto counts = tx.conn().ExecRun(ctx, runs);
    bool exact = counts && counts->size() == at.size();
    for (size_t j = 0; exact && j < at.size(); ++j) {
      exact = mutations[at[j]].Kind == MutationKind::kInsert || (*counts)[j] == 1;
    }
    if (!exact) {
      if (!counts && !ctx.Err()) return std::unexpected(counts.error());
      if (auto undone = tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ko_write_run"); !undone) {
        return std::unexpected(counts ? undone.error() : counts.error());
      }
      return replay(at.size());
    }
    for (size_t k : at) report(k);
    return {};
  }

  // Runs of inserts and of deletes go to MariaDB/MySQL as multi-row
  // statements, one round trip per chunk. Only without replace-on-conflict
  // (its clearing delete must precede each insert) and only in a strict
  // SQL mode, where a multi-row insert rejects a bad value exactly as a
  // single-row one does instead of storing a substitute with a warning.
  Result<bool> CanGroup(const Context& ctx, Tx& tx) {
    if (client_.dialect() != Dialect::MySQL() || !replace_on_conflict_.empty()) return false;
    KO_TRY(auto rows, tx.Query(ctx, "SELECT @@SESSION.sql_mode"));
    KO_TRY(bool has, rows->Next());
    if (!has) return false;
    const Value& mode = rows->Current()[0];
    std::string text;
    if (mode.kind() == Value::Kind::kText) text = mode.as_text();
    if (mode.kind() == Value::Kind::kBytes) text = mode.as_bytes();
    KO_TRY(rows->Close());
    return text.find("STRICT_TRANS_TABLES") != std::string::npos ||
           text.find("STRICT_ALL_TABLES") != std::string::npos;
  }

  static constexpr size_t kGroupRows = 500;
  // Keeps a chunk's parameters well below the server's packet limit.
  static constexpr size_t kGroupBytes = 4 << 20;
  static constexpr size_t kMaxParams = 65535;

  static size_t ValueBytes(const Value& v) {
    if (v.kind() == Value::Kind::kText) return v.as_text().size() + 9;
    if (v.kind() == Value::Kind::kBytes) return v.as_bytes().size() + 9;
    return 16;
  }

  // MariaDB types each column of a derived table by the longest value it
  // selects there: a text of 16 KiB or more turns it into a blob column,
  // through which the server compares the text inexactly (a before-image
  // that no longer matches its row), and beside a byte string fails
  // outright. A mutation holding such a text is written by the row path.
  static constexpr size_t kDerivedTextBytes = 8192;

  static bool FitsDerivedTable(const Mutation& m) {
    auto fits = [](const Row& row) {
      for (size_t c = 0; c < row.size(); ++c) {
        const Value& v = row.RawAt(c);
        if (v.kind() == Value::Kind::kText && v.as_text().size() >= kDerivedTextBytes) {
          return false;
        }
        if (v.kind() == Value::Kind::kOther && v.as_other().size() >= kDerivedTextBytes) {
          return false;
        }
      }
      return true;
    };
    return fits(m.Row) && fits(m.Before);
  }

  size_t RowsPerChunk(size_t width) const {
    return std::max<size_t>(1, std::min(kGroupRows, kMaxParams / std::max<size_t>(1, width)));
  }

  std::string RunOf(size_t n, const Mutation& first) const {
    return fmt::format("{} of {} rows from key {}", MutationKindName(first.Kind), n,
                       base::Quote(MutationDebugKey(first)));
  }

  // The update columns a multi-row update of m sets, one character per
  // column: '1' where the new value is not Identical to the before-image.
  // Leaving out the others changes nothing the row holds (the before-image
  // is checked on every column) and spares the server storing each value
  // again. Every column is set when none differs, or when the table has a
  // column that changes by itself when its row does (changed_columns_only).
  const std::string& ChangedColumns(const Mutation& m, std::string& out) const {
    const size_t n = update_columns_.size();
    out.assign(n, '1');
    if (!facts_.changed_columns_only) return out;
    bool any = false;
    for (size_t c = 0; c < n; ++c) {
      const std::string& column = update_columns_[c];
      if (Identical(m.Row.RawValue(column), m.Before.RawValue(column))) {
        out[c] = '0';
      } else {
        any = true;
      }
    }
    if (!any) out.assign(n, '1');
    return out;
  }

  // The insert columns' values of the leading mutations of `run`, appended
  // to args, as many rows as a chunk holds; how many rows.
  size_t AppendInsertRows(std::span<const Mutation* const> run, std::vector<Value>& args) const {
    const size_t width = insert_columns_.size();
    const size_t limit = RowsPerChunk(width);
    size_t n = 0, bytes = 0;
    while (n < run.size() && n < limit && bytes < kGroupBytes) {
      const Mutation& m = *run[n];
      for (const auto& c : insert_columns_) {
        AssignColumnArg(args.emplace_back(), m.Row, c);
        bytes += ValueBytes(args.back());
      }
      ++n;
    }
    return n;
  }

  // One row of a derived table, appended to args: the new values of the
  // update columns numbered in `set`, the key, then the before-image of
  // every update column. Its size in bytes (ValueBytes).
  size_t AppendDerivedRow(const Mutation& m, std::span<const size_t> set,
                          std::span<const Value> key, std::vector<Value>& args) const {
    const size_t at = args.size();
    for (size_t c : set) AssignColumnArg(args.emplace_back(), m.Row, update_columns_[c]);
    args.insert(args.end(), key.begin(), key.end());
    for (const auto& c : update_columns_) AssignColumnArg(args.emplace_back(), m.Before, c);
    size_t bytes = 0;
    for (size_t c = at; c < args.size(); ++c) bytes += ValueBytes(args[c]);
    return bytes;
  }

  // The multi-row statement of a chunk and how many mutations, from the
  // front of its run, it writes.
  struct Chunk {
    Stmt* stmt = nullptr;
    size_t n = 0;
  };

  // The chunk for the leading mutations of `run`, all of one kind, with its
  // arguments in args_: a multi-row INSERT, a DELETE of OR-ed row matches
  // or joined with a derived table of keys and before-images, or an UPDATE
  // joined with a derived table of the rows' new values of the columns
  // they change, keys and before-images, which finds each row as the row
  // path does (RowMatch). n is 0 when fewer than min_rows fit, or when the
  // kind has no multi-row form here.
  Result<Chunk> BuildChunk(const Context& ctx, Tx& tx, std::span<const Mutation* const> run,
                           size_t min_rows) {
    if (run.empty()) return Chunk{};
    const MutationKind kind = run[0]->Kind;
    size_t n = 0, bytes = 0;
    args_.clear();
    if (kind == MutationKind::kInsert) {
      const size_t width = insert_columns_.size();
      if (width == 0) return Chunk{};
      n = AppendInsertRows(run, args_);
      if (n < min_rows) return Chunk{};
      KO_TRY(Stmt * stmt, GroupStmt(ctx, tx, insert_groups_, n, {}, [&] {
        std::string one = "(" + PlaceholderList(client_, width) + ")";
        std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ",
                                      client_.QuoteIdentifierPath(table_),
                                      client_.JoinQuotedIdentifiers(insert_columns_));
        for (size_t r = 0; r < n; ++r) {
          if (r > 0) sql += ", ";
          sql += one;
        }
        return sql;
      }));
      return Chunk{stmt, n};
    }
    if (kind == MutationKind::kDelete) {
      const size_t width =
          joins_ ? keys_.size() + update_columns_.size() : match_.sources.size();
      if (keys_.empty() || width == 0) return Chunk{};
      const size_t limit = RowsPerChunk(width);
      // A delete of the wrong arity stays on the row path and fails there.
      while (n < run.size() && n < limit && bytes < kGroupBytes &&
             run[n]->KeyValue.size() == keys_.size() && (!joins_ || FitsDerivedTable(*run[n]))) {
        const Mutation& m = *run[n];
        const size_t at = args_.size();
        if (joins_) {
          AppendDerivedRow(m, {}, m.KeyValue, args_);
        } else {
          match_.Fill(args_, at, m.KeyValue, m.Before, update_columns_);
        }
        for (size_t c = at; c < args_.size(); ++c) bytes += ValueBytes(args_[c]);
        ++n;
      }
      if (n < min_rows) return Chunk{};
      KO_TRY(Stmt * stmt, GroupStmt(ctx, tx, delete_groups_, n, {}, [&] {
        // Joined with a derived table of the keys and before-images, which
        // the server reads far faster than as many OR-ed conditions.
        if (joins_) {
          return fmt::format("DELETE {0} FROM {0} JOIN ({1}) AS ko_v ON {2}",
                             client_.QuoteIdentifierPath(table_), DerivedRows(n, 0),
                             BuildRowMatch(client_, keys_, update_columns_, types_, 1, "ko_v").sql);
        }
        // "?" markers carry no number: one text serves every row.
        std::string one = "(" + match_.sql + ")";
        std::string sql =
            fmt::format("DELETE FROM {} WHERE ", client_.QuoteIdentifierPath(table_));
        for (size_t r = 0; r < n; ++r) {
          if (r > 0) sql += " OR ";
          sql += one;
        }
        return sql;
      }));
      return Chunk{stmt, n};
    }
    if (kind != MutationKind::kUpdate || !groups_updates_) return Chunk{};
    // The chunk's rows all set the same columns, the ones its first row
    // changes; each row's before-image is checked on every update column.
    ChangedColumns(*run[0], shape_);
    set_columns_.clear();
    for (size_t c = 0; c < update_columns_.size(); ++c) {
      if (shape_[c] != '0') set_columns_.push_back(c);
    }
    const size_t set_width = set_columns_.size();
    const size_t width = set_width + keys_.size() + update_columns_.size();
    const size_t limit = RowsPerChunk(width);
    while (n < run.size() && n < limit && bytes < kGroupBytes &&
           run[n]->Row.KeyRaw.size() == keys_.size() && FitsDerivedTable(*run[n]) &&
           (n == 0 || ChangedColumns(*run[n], row_shape_) == shape_)) {
      const Mutation& m = *run[n];
      bytes += AppendDerivedRow(m, set_columns_, m.Row.KeyRaw, args_);
      ++n;
    }
    if (n < min_rows) return Chunk{};
    KO_TRY(Stmt * stmt, GroupStmt(ctx, tx, update_groups_, n, shape_, [&] {
      const std::string rows = DerivedRows(n, set_width);
      std::string set;
      for (size_t j = 0; j < set_width; ++j) {
        if (j > 0) set += ", ";
        set += fmt::format("{} = ko_v.ko_s{}",
                           client_.QuoteIdentifierPath(update_columns_[set_columns_[j]]), j);
      }
      const RowMatch joined = BuildRowMatch(client_, keys_, update_columns_, types_, 1, "ko_v");
      return fmt::format("UPDATE {} JOIN ({}) AS ko_v ON {} SET {}",
                         client_.QuoteIdentifierPath(table_), rows, joined.sql, set);
    }));
    return Chunk{stmt, n};
  }

  // The derived table "ko_v" of n rows of markers: `set` new values
  // (ko_s0, ...), then the key (ko_k0, ...), then the before-image of the
  // update columns (ko_b0, ...).
  std::string DerivedRows(size_t n, size_t set) const {
    std::string head = "SELECT ", more = "SELECT ";
    auto column = [&](std::string name) {
      if (head.size() > 7) {
        head += ", ";
        more += ", ";
      }
      head += "? AS " + name;
      more += "?";
    };
    for (size_t c = 0; c < set; ++c) column(fmt::format("ko_s{}", c));
    for (size_t k = 0; k < keys_.size(); ++k) column(fmt::format("ko_k{}", k));
    for (size_t c = 0; c < update_columns_.size(); ++c) column(fmt::format("ko_b{}", c));
    std::string rows = head;
    for (size_t r = 1; r < n; ++r) rows += " UNION ALL " + more;
    return rows;
  }

  // Runs a built chunk: the rows it wrote, or an error. A chunk joined
  // with a derived table goes as a run of one, so that the driver keeps
  // the statement prepared for the session and the next batch sends only
  // its values, and a warning fails it.
  Result<int64_t> ExecChunk(const Context& ctx, Tx& tx, MutationKind kind, const Chunk& chunk) {
    if (kind == MutationKind::kInsert || (kind == MutationKind::kDelete && !joins_)) {
      return chunk.stmt->Exec(ctx, args_);
    }
    const StmtRun run[] = {{chunk.stmt, args_}};
    KO_TRY(auto counts, tx.conn().ExecRun(ctx, run));
    if (counts.size() != 1) return Fail("a statement of the run gave no count");
    return counts[0];
  }

  // Applies the run of same-kind mutations starting at `first` as one
  // chunk and returns its length; 0 leaves the mutation to the row path.
  // An update or delete chunk that changes other than one row per
  // mutation, fails or warns is undone and replayed row by row, whose
  // checks then decide: they name the row that changed since it was read,
  // or give the server's own message for the row that fails. (A total
  // count proves each row's only where the key is unique: StartsGroup.)
  Result<size_t> ApplyGroup(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                            size_t first) {
    const MutationKind kind = mutations[first].Kind;
    run_.clear();
    for (size_t k = first; k < mutations.size() && run_.size() < kGroupRows &&
                           mutations[k].Kind == kind;
         ++k) {
      run_.push_back(&mutations[k]);
    }
    KO_TRY(Chunk chunk, BuildChunk(ctx, tx, run_, 2));
    const size_t n = chunk.n;
    if (n == 0) return size_t{0};
    const Mutation& head = mutations[first];
    if (kind == MutationKind::kInsert) {
      KO_TRY(ExecChunk(ctx, tx, kind, chunk));
      KO_TRY(CheckWarnings(ctx, tx, RunOf(n, head)));
      return n;
    }
    if (kind == MutationKind::kDelete) {
      KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_delete_run"));
      auto removed = ExecChunk(ctx, tx, kind, chunk);
      // A joined delete runs as a run of one, which fails on a warning as
      // on an error; both are replayed row by row as a wrong count is.
      if (!removed && (!joins_ || !ctx.Err())) return std::unexpected(removed.error());
      if (removed) KO_TRY(CheckWarnings(ctx, tx, RunOf(n, head)));
      if (!removed || *removed != static_cast<int64_t>(n)) {
        KO_TRY(tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ko_delete_run"));
        for (size_t r = 0; r < n; ++r) KO_TRY(ApplyDelete(ctx, tx, mutations[first + r]));
        if (!removed) return n;
        return Fail(fmt::format("{} removed {} rows", RunOf(n, head), *removed));
      }
      return n;
    }
    KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_update_run"));
    auto changed = ExecChunk(ctx, tx, kind, chunk);
    if (!changed && !ctx.Err()) return std::unexpected(changed.error());
    if (!changed || *changed != static_cast<int64_t>(n)) {
      KO_TRY(tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ko_update_run"));
      for (size_t r = 0; r < n; ++r) KO_TRY(ApplyUpdate(ctx, tx, mutations[first + r]));
    }
    return n;
  }

  // The whole batch grouped by kind, deletes, then updates, then inserts,
  // each kind in multi-row chunks (BuildChunk). Only for a batch whose
  // order cannot be seen (OrderFree): its keys are distinct, so no write
  // depends on another. True when every chunk wrote exactly one row per
  // mutation without a warning. Any surprise undoes the attempt and gives
  // false: the batch then goes in list order, which meets the failure, if
  // there is one, exactly where and as a list-order apply does.
  Result<bool> ApplyByKind(const Context& ctx, Tx& tx, std::span<const Mutation> mutations) {
    KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_by_kind"));
    auto attempt = [&]() -> Result<bool> {
      for (MutationKind kind :
           {MutationKind::kDelete, MutationKind::kUpdate, MutationKind::kInsert}) {
        run_.clear();
        for (const Mutation& m : mutations) {
          if (m.Kind == kind) run_.push_back(&m);
        }
        if (kind == MutationKind::kUpdate) GroupByChangedColumns();
        for (size_t done = 0; done < run_.size();) {
          const Mutation& next = *run_[done];
          if (kind != MutationKind::kInsert && !FitsDerivedTable(next)) {
            // Alone by the row path; the order is free, so here as well
            // as anywhere.
            KO_TRY(Stmt * stmt, Build(ctx, tx, kind, next, args_));
            KO_TRY(int64_t written, stmt->Exec(ctx, args_));
            if (written != 1) return false;
            if (warns_) {
              KO_TRY(std::string warnings, tx.conn().Warnings(ctx));
              if (!warnings.empty()) return false;
            }
            ++done;
            continue;
          }
          KO_TRY(Chunk chunk, BuildChunk(ctx, tx, std::span(run_).subspan(done), 1));
          if (chunk.n == 0) return false;
          KO_TRY(int64_t written, ExecChunk(ctx, tx, kind, chunk));
          if (written != static_cast<int64_t>(chunk.n)) return false;
          if (warns_) {
            KO_TRY(std::string warnings, tx.conn().Warnings(ctx));
            if (!warnings.empty()) return false;
          }
          done += chunk.n;
        }
      }
      return true;
    };
    return UndoUnlessApplied(ctx, tx, attempt());
  }

  // The end of a grouped attempt begun with SAVEPOINT ko_by_kind: true when
  // it wrote the batch; otherwise its writes are undone and false sends the
  // batch in list order, which meets the failure where list order does. A
  // failure once the run is cancelled is returned as it is.
  static Result<bool> UndoUnlessApplied(const Context& ctx, Tx& tx, Result<bool> applied) {
    if (applied && *applied) return true;
    if (!applied && !ctx.Err()) return std::unexpected(applied.error());
    if (auto undone = tx.Exec(ctx, "ROLLBACK TO SAVEPOINT ko_by_kind"); !undone) {
      return std::unexpected(applied ? undone.error() : applied.error());
    }
    return false;
  }

  // Orders the updates in run_ so that those setting the same columns
  // (ChangedColumns) are next to each other, and each chunk one statement.
  void GroupByChangedColumns() {
    std::vector<std::pair<std::string, const Mutation*>> shaped;
    shaped.reserve(run_.size());
    for (const Mutation* m : run_) shaped.emplace_back(ChangedColumns(*m, row_shape_), m);
    std::stable_sort(shaped.begin(), shaped.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < shaped.size(); ++i) run_[i] = shaped[i].second;
  }

  // Whether ApplyByKind may take the batch: each mutation of a kind it
  // writes in chunks, and each key a plain number, no two alike. An
  // insert's key is the value it writes into each key column.
  bool OrderFree(std::span<const Mutation> mutations) const {
    std::unordered_set<std::string> seen;
    seen.reserve(mutations.size());
    std::string id;
    for (const Mutation& m : mutations) {
      id.clear();
      auto add = [&](const Value* v) {
        if (v == nullptr) return false;
        auto text = NumberText(*v);
        if (!text) return false;
        id += *text;
        id += ',';
        return true;
      };
      switch (m.Kind) {
        case MutationKind::kInsert:
          if (insert_columns_.empty()) return false;
          for (const auto& k : keys_) {
            if (std::find(insert_columns_.begin(), insert_columns_.end(), k) ==
                    insert_columns_.end() ||
                !add(m.Row.RawValue(k))) {
              return false;
            }
          }
          break;
        case MutationKind::kUpdate:
          if (!groups_updates_ || m.Row.KeyRaw.size() != keys_.size()) return false;
          for (const auto& v : m.Row.KeyRaw) {
            if (!add(&v)) return false;
          }
          break;
        case MutationKind::kDelete:
          if (match_.sources.empty() || m.KeyValue.size() != keys_.size()) return false;
          for (const auto& v : m.KeyValue) {
            if (!add(&v)) return false;
          }
          break;
        default: return false;
      }
      if (!seen.insert(id).second) return false;
    }
    return true;
  }

  // A prepared multi-row statement: its number of rows and, for updates,
  // the columns it sets (ChangedColumns).
  struct GroupedStmt {
    size_t n = 0;
    std::string shape;
    std::unique_ptr<Stmt> stmt;
  };

  // One prepared statement per chunk length and shape, so full chunks share
  // one and only the short tail of each run needs another.
  static constexpr size_t kMaxGroupStmts = 8;

  // A kept statement (Conn::PrepareKept) outlives the batch on its
  // connection.
  template <typename MakeSQL>
  Result<Stmt*> GroupStmt(const Context& ctx, Tx& tx, std::vector<GroupedStmt>& cache, size_t n,
                          std::string_view shape, MakeSQL make, bool kept = false) {
    for (auto& g : cache) {
      if (g.n == n && g.shape == shape) return g.stmt.get();
    }
    // Tails of many lengths would pile up server-side statements.
    if (cache.size() >= kMaxGroupStmts) cache.erase(cache.begin() + 1, cache.end());
    KO_TRY(auto stmt, kept ? tx.conn().PrepareKept(ctx, make()) : tx.Prepare(ctx, make()));
    cache.push_back(GroupedStmt{n, std::string(shape), std::move(stmt)});
    return cache.back().stmt.get();
  }

  // The statement of one mutation as a write of the given kind (an update
  // may be written as an insert), prepared on the first use of its kind,
  // and its arguments in args.
  Result<Stmt*> Build(const Context& ctx, Tx& tx, MutationKind kind, const Mutation& m,
                      std::vector<Value>& args) {
    switch (kind) {
      case MutationKind::kDelete:
        if (!delete_stmt_) {
          KO_TRY(delete_stmt_, tx.Prepare(ctx, fmt::format("DELETE FROM {} WHERE {}",
                                                           client_.QuoteIdentifierPath(table_),
                                                           match_.sql)));
        }
        if (m.KeyValue.size() != keys_.size()) {
          return Fail(fmt::format("delete key arity {} does not match {} configured key columns",
                                  m.KeyValue.size(), keys_.size()));
        }
        match_.Fill(args, 0, m.KeyValue, m.Before, update_columns_);
        args.resize(match_.sources.size());
        return delete_stmt_.get();
      case MutationKind::kInsert:
        if (!insert_stmt_) {
          KO_TRY(auto sql, InsertStatement(client_, table_, insert_columns_));
          KO_TRY(insert_stmt_, tx.Prepare(ctx, sql));
        }
        args.resize(insert_columns_.size());
        for (size_t i = 0; i < insert_columns_.size(); ++i) {
          AssignColumnArg(args[i], m.Row, insert_columns_[i]);
        }
        return insert_stmt_.get();
      case MutationKind::kUpdate: {
        if (!update_stmt_) {
          KO_TRY(auto sql, UpdateStatement(client_, table_, keys_, update_columns_));
          // The SET list keeps its markers; the row is found by RowMatch.
          update_match_ = BuildRowMatch(client_, keys_, update_columns_, types_,
                                        static_cast<int>(update_columns_.size()) + 1);
          sql = sql.substr(0, sql.find(" WHERE ") + 7) + update_match_.sql;
          KO_TRY(update_stmt_, tx.Prepare(ctx, sql));
        }
        const size_t n = update_columns_.size();
        if (m.Row.KeyRaw.size() != keys_.size()) {
          return Fail(fmt::format("row key arity {} does not match {} configured key columns",
                                  m.Row.KeyRaw.size(), keys_.size()));
        }
        args.resize(n);
        for (size_t i = 0; i < n; ++i) AssignColumnArg(args[i], m.Row, update_columns_[i]);
        update_match_.Fill(args, n, m.Row.KeyRaw, m.Before, update_columns_);
        return update_stmt_.get();
      }
    }
    std::string name(MutationKindName(kind));
    if (name.empty()) name = std::to_string(static_cast<int>(kind));
    return Fail(fmt::format("unsupported mutation kind {}", base::Quote(name)));
  }

  // PostgreSQL: the statements of up to kPipelineRows mutations go to the
  // server in one pipeline, in list order, and each one's count is checked
  // when the answers come back, as the row path checks it. A mutation that
  // cannot be built fails the batch after the ones before it ran.
  static constexpr size_t kPipelineRows = 1000;

  Result<void> ApplyPipelined(const Context& ctx, Tx& tx, std::span<const Mutation> mutations,
                              const MutationProgressFunc& progress) {
    const auto total = static_cast<int64_t>(mutations.size());
    std::vector<std::vector<Value>> args(std::min(kPipelineRows, mutations.size()));
    std::vector<StmtRun> runs;
    runs.reserve(args.size());
    size_t first = 0;
    auto send = [&](size_t end) -> Result<void> {
      if (runs.empty()) return {};
      KO_TRY(auto counts, tx.conn().ExecRun(ctx, runs));
      if (counts.size() != runs.size()) return Fail("a statement of the batch gave no count");
      for (size_t k = first; k < end; ++k) {
        const Mutation& m = mutations[k];
        if (m.Kind != MutationKind::kInsert) KO_TRY(ExpectOne(m, counts[k - first]));
        const auto i = static_cast<int64_t>(k + 1);
        ReportApplied(progress, i, i, total);
      }
      runs.clear();
      first = end;
      return {};
    };
    for (size_t k = 0; k < mutations.size(); ++k) {
      auto stmt = Build(ctx, tx, mutations[k].Kind, mutations[k], args[k - first]);
      if (!stmt) {
        KO_TRY(send(k));
        return std::unexpected(stmt.error());
      }
      runs.push_back({*stmt, args[k - first]});
      if (runs.size() == args.size()) KO_TRY(send(k + 1));
    }
    return send(mutations.size());
  }

  // PostgreSQL: the batch grouped by kind as ApplyByKind groups it, each
  // chunk a multi-row statement (BuildPostgresChunk), the chunks sent in
  // pipelines of up to kPipelineRows rows. True when every chunk wrote
  // exactly one row per mutation. An error or any other count undoes the
  // attempt and gives false, and the batch goes in list order, which meets
  // the failure where and as a list-order apply does.
  Result<bool> ApplyPostgresByKind(const Context& ctx, Tx& tx,
                                   std::span<const Mutation> mutations) {
    KO_TRY(tx.Exec(ctx, "SAVEPOINT ko_by_kind"));
    auto attempt = [&]() -> Result<bool> {
      std::vector<PostgresChunk> pending;
      size_t pending_rows = 0;
      auto send = [&]() -> Result<bool> {
        if (pending.empty()) return true;
        std::vector<StmtRun> runs;
        runs.reserve(pending.size());
        for (const auto& c : pending) runs.push_back({c.stmt, c.args});
        KO_TRY(auto counts, tx.conn().ExecRun(ctx, runs));
        bool exact = counts.size() == pending.size();
        for (size_t i = 0; exact && i < pending.size(); ++i) {
          exact = counts[i] == static_cast<int64_t>(pending[i].n);
        }
        pending.clear();
        pending_rows = 0;
        return exact;
      };
      for (MutationKind kind :
           {MutationKind::kDelete, MutationKind::kUpdate, MutationKind::kInsert}) {
        run_.clear();
        for (const Mutation& m : mutations) {
          if (m.Kind == kind) run_.push_back(&m);
        }
        for (size_t done = 0; done < run_.size();) {
          // A statement still to run must not leave the cache of its
          // kind, which drops all but one of its statements when full.
          if (pending_rows >= kPipelineRows || GroupsOf(kind).size() >= kMaxGroupStmts) {
            KO_TRY(bool exact, send());
            if (!exact) return false;
          }
          KO_TRY(PostgresChunk chunk, BuildPostgresChunk(ctx, tx, std::span(run_).subspan(done)));
          if (chunk.n == 0) return false;
          done += chunk.n;
          pending_rows += chunk.n;
          pending.push_back(std::move(chunk));
        }
      }
      return send();
    };
    return UndoUnlessApplied(ctx, tx, attempt());
  }

  // A PostgreSQL multi-row statement with its own arguments and how many
  // mutations, from the front of its run, it writes.
  struct PostgresChunk {
    Stmt* stmt = nullptr;
    std::vector<Value> args;
    size_t n = 0;
  };

  std::vector<GroupedStmt>& GroupsOf(MutationKind kind) {
    if (kind == MutationKind::kDelete) return delete_groups_;
    if (kind == MutationKind::kUpdate) return update_groups_;
    return insert_groups_;
  }

  // The type a VALUES column of the given column takes: the row path's
  // marker in the same place takes it. Empty when the catalogue did not
  // name it.
  std::string PostgresCast(const std::string& column, bool image) const {
    if (image) {
      auto it = types_.find(schema::NormalizeName(column));
      const std::string type = it == types_.end() ? std::string() : it->second;
      // The row path compares these by their text: so does the image.
      if (IsCollatedText(Dialect::Id::kPostgres, type) || ComparesAsText(type)) {
        return "pg_catalog.text";
      }
    }
    auto it = facts_.cast_types.find(column);
    return it == facts_.cast_types.end() ? std::string() : it->second;
  }

  // The chunk for the leading mutations of `run`, all of one kind: a
  // multi-row INSERT, or a DELETE or UPDATE joined with a VALUES table
  // "ko_v" of typed markers, new values (ko_s0, ...), then the key
  // (ko_k0, ...), then the before-image of the update columns (ko_b0,
  // ...), on which each row is found as the row path finds it (RowMatch).
  // n is 0 when the kind has no multi-row form here.
  Result<PostgresChunk> BuildPostgresChunk(const Context& ctx, Tx& tx,
                                           std::span<const Mutation* const> run) {
    PostgresChunk chunk;
    if (run.empty()) return chunk;
    const MutationKind kind = run[0]->Kind;
    std::vector<Value>& args = chunk.args;
    size_t& n = chunk.n;
    size_t bytes = 0;
    if (kind == MutationKind::kInsert) {
      const size_t width = insert_columns_.size();
      if (width == 0) return chunk;
      // Typed as the columns are, which is the type each marker of the
      // row path's insert takes.
      std::vector<std::string> casts;
      for (const auto& c : insert_columns_) {
        casts.push_back(PostgresCast(c, false));
        if (casts.back().empty()) return chunk;
      }
      n = AppendInsertRows(run, args);
      KO_TRY(chunk.stmt, GroupStmt(ctx, tx, insert_groups_, n, {}, [&] {
        std::string sql = fmt::format("INSERT INTO {} ({}) {}VALUES ",
                                      client_.QuoteIdentifierPath(table_),
                                      client_.JoinQuotedIdentifiers(insert_columns_),
                                      client_.dialect().InsertOverride());
        for (size_t r = 0; r < n; ++r) {
          if (r > 0) sql += ", ";
          sql += "(" + PlaceholderFrom(r * width + 1, width, casts) + ")";
        }
        return sql;
      }, /*kept=*/true));
      return chunk;
    }
    if (kind != MutationKind::kDelete && (kind != MutationKind::kUpdate || !groups_updates_)) {
      return chunk;
    }
    const size_t set = kind == MutationKind::kUpdate ? update_columns_.size() : 0;
    // The VALUES columns' names and types, in marker order.
    std::vector<std::string> names, casts;
    for (size_t c = 0; c < set; ++c) {
      names.push_back(fmt::format("ko_s{}", c));
      casts.push_back(PostgresCast(update_columns_[c], false));
    }
    for (size_t k = 0; k < keys_.size(); ++k) {
      names.push_back(fmt::format("ko_k{}", k));
      casts.push_back(PostgresCast(keys_[k], false));
    }
    for (size_t c = 0; c < update_columns_.size(); ++c) {
      names.push_back(fmt::format("ko_b{}", c));
      casts.push_back(PostgresCast(update_columns_[c], true));
    }
    if (keys_.empty() || std::any_of(casts.begin(), casts.end(),
                                     [](const std::string& t) { return t.empty(); })) {
      return chunk;
    }
    const size_t width = names.size();
    const size_t limit = RowsPerChunk(width);
    // A mutation of the wrong arity stays on the row path and fails there.
    auto key_of = [&](const Mutation& m) -> std::span<const Value> {
      return kind == MutationKind::kDelete ? std::span<const Value>(m.KeyValue)
                                           : std::span<const Value>(m.Row.KeyRaw);
    };
    while (n < run.size() && n < limit && bytes < kGroupBytes &&
           key_of(*run[n]).size() == keys_.size()) {
      const Mutation& m = *run[n];
      bytes += AppendDerivedRow(m, std::span(all_columns_).first(set), key_of(m), args);
      ++n;
    }
    if (n == 0) return chunk;
    auto& cache = kind == MutationKind::kDelete ? delete_groups_ : update_groups_;
    KO_TRY(chunk.stmt, GroupStmt(ctx, tx, cache, n, {}, [&] {
      std::string rows;
      for (size_t r = 0; r < n; ++r) {
        if (r > 0) rows += ", ";
        rows += "(" + PlaceholderFrom(r * width + 1, width, casts) + ")";
      }
      const std::string values =
          fmt::format("(VALUES {}) AS ko_v({})", rows, base::Join(names, ", "));
      const std::string match =
          BuildRowMatch(client_, keys_, update_columns_, types_, 1, "ko_v").sql;
      const std::string quoted = client_.QuoteIdentifierPath(table_);
      if (kind == MutationKind::kDelete) {
        return fmt::format("DELETE FROM {} USING {} WHERE {}", quoted, values, match);
      }
      std::string assign;
      for (size_t c = 0; c < set; ++c) {
        if (c > 0) assign += ", ";
        assign += fmt::format("{} = ko_v.ko_s{}",
                              client_.QuoteIdentifierPath(update_columns_[c]), c);
      }
      return fmt::format("UPDATE {} SET {} FROM {} WHERE {}", quoted, assign, values, match);
    }, /*kept=*/true));
    return chunk;
  }

  // `count` markers from number `first`, each cast to its type in `casts`
  // when given.
  std::string PlaceholderFrom(size_t first, size_t count,
                              const std::vector<std::string>& casts) const {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += client_.Placeholder(static_cast<int>(first + i));
      if (!casts.empty()) {
        out += "::";
        out += casts[i];
      }
    }
    return out;
  }

  Result<void> ApplyDelete(const Context& ctx, Tx& tx, const Mutation& m) {
    KO_TRY(Stmt * stmt, Build(ctx, tx, MutationKind::kDelete, m, args_));
    KO_TRY(int64_t removed, stmt->Exec(ctx, args_));
    KO_TRY(CheckWarnings(ctx, tx, Named(m)));
    return ExpectOne(m, removed);
  }

  Result<void> ApplyInsert(const Context& ctx, Tx& tx, const Mutation& m) {
    if (!replace_on_conflict_.empty()) {
      // Sent anew for every insert, unprepared: it clears the rows that
      // hold this row's values in the replace-on-conflict columns.
      if (replace_sql_.empty()) {
        replace_sql_ = fmt::format("DELETE FROM {} WHERE {}", client_.QuoteIdentifierPath(table_),
                                   ColumnEqualityClause(client_, replace_on_conflict_, 1));
      }
      args_.resize(replace_on_conflict_.size());
      for (size_t i = 0; i < replace_on_conflict_.size(); ++i) {
        AssignColumnArg(args_[i], m.Row, replace_on_conflict_[i]);
      }
      KO_TRY(tx.Exec(ctx, replace_sql_, args_));
    }
    KO_TRY(Stmt * stmt, Build(ctx, tx, MutationKind::kInsert, m, args_));
    KO_TRY(stmt->Exec(ctx, args_));
    KO_TRY(CheckWarnings(ctx, tx, fmt::format("insert of key {}",
                                              base::Quote(MutationDebugKey(m)))));
    return {};
  }

  // Whether a row with the mutation's exact key is there at all.
  Result<bool> KeyExists(const Context& ctx, Tx& tx, const Mutation& m) {
    if (!exists_stmt_) {
      key_match_ = BuildRowMatch(client_, keys_, {}, types_, 1);
      KO_TRY(exists_stmt_, tx.Prepare(ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE {}",
                                                       client_.QuoteIdentifierPath(table_),
                                                       key_match_.sql)));
    }
    std::vector<Value> args;
    key_match_.Fill(args, 0, m.Row.KeyRaw, m.Before, {});
    KO_TRY(auto rows, exists_stmt_->Query(ctx, args));
    KO_TRY(auto row, QueryOneRow(std::move(rows)));
    KO_TRY(int64_t n, ReadInt64(row.at(0)));
    return n > 0;
  }

  Result<void> ApplyUpdate(const Context& ctx, Tx& tx, const Mutation& m) {
    KO_TRY(Stmt * stmt, Build(ctx, tx, MutationKind::kUpdate, m, args_));
    KO_TRY(int64_t matched, stmt->Exec(ctx, args_));
    KO_TRY(CheckWarnings(ctx, tx, Named(m)));
    // A replace-on-conflict delete of an earlier insert may have removed
    // the row this update was meant for; writing the row as an insert keeps
    // it instead of losing it. A row still there under its key has changed
    // since it was read.
    if (matched == 0 && !replace_on_conflict_.empty()) {
      KO_TRY(bool present, KeyExists(ctx, tx, m));
      if (present) return std::unexpected(Changed(m));
      KO_TRY(ApplyInsert(ctx, tx, m));
      ++updates_inserted_;
      return {};
    }
    return ExpectOne(m, matched);
  }

  SQLClient& client_;
  const std::string& table_;
  const Strings& keys_;
  const Strings& insert_columns_;
  const Strings& update_columns_;
  const Strings& replace_on_conflict_;
  ColumnTypes types_;
  RowMatch match_;         // deletes: from marker 1
  RowMatch update_match_;  // updates: after the SET list's markers
  RowMatch key_match_;     // the exact key alone
  bool warns_ = false;
  std::unique_ptr<Stmt> delete_stmt_;
  std::unique_ptr<Stmt> insert_stmt_;
  std::unique_ptr<Stmt> update_stmt_;
  std::unique_ptr<Stmt> exists_stmt_;
  std::vector<GroupedStmt> insert_groups_;
  std::vector<GroupedStmt> delete_groups_;
  std::vector<GroupedStmt> update_groups_;
  bool joins_ = false;  // the key joins a derived table through its index
  bool groups_updates_ = false;
  WriteFacts facts_;
  std::vector<const Mutation*> run_;  // the mutations of the chunk being built
  std::string shape_;                 // ChangedColumns of the chunk being built
  std::string row_shape_;             // ... and of the row being added to it
  std::vector<size_t> set_columns_;   // the update columns the chunk sets
  std::vector<size_t> all_columns_;   // 0, 1, ... for each update column
  std::string replace_sql_;
  std::vector<Value> args_;
  int64_t updates_inserted_ = 0;
};

}  // namespace

Result<void> SQLClient::ApplyMutations(const Context& ctx, const std::string& table,
                                       const Strings& keys, const Strings& insert_columns,
                                       const Strings& update_columns,
                                       const Strings& replace_on_conflict,
                                       std::span<const Mutation> mutations,
                                       const MutationProgressFunc& progress) {
  KO_TRY(ValidateName(table, "table"));
  if (!keys.empty()) {
    KO_TRY(ValidateNames(keys, "key"));
  } else {
    for (const auto& m : mutations) {
      if (m.Kind != MutationKind::kInsert) {
        return Fail("keys are required for update and delete mutations");
      }
    }
  }
  if (mutations.empty()) return {};
  KO_TRY(ValidateNames(insert_columns, "column"));
  KO_TRY(ValidateNames(update_columns, "column"));
  KO_TRY(ValidateNames(replace_on_conflict, "replace-on-conflict"));
  if (batch_apply_) {
    return batch_apply_(*this, ctx, table, keys, insert_columns, update_columns,
                        replace_on_conflict, mutations, progress);
  }
  RowWiseApply apply(*this, table, keys, insert_columns, update_columns, replace_on_conflict);
  return apply.Run(ctx, mutations, progress);
}

}  // namespace kelpotter::datasource
