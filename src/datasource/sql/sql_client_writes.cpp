// Single-row writes of SQLClient, and the list-order apply of a mutation
// batch that every database shares.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "datasource/sql/row_wise_apply.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"
#include "schema/filter.h"

namespace kelpotter::datasource {

// A column missing from the row binds as a default Value instead of failing. The slot is
// overwritten in both branches because callers reuse argument vectors, and a skipped assignment
// would leave the previous row's value in place.
void AssignColumnArg(Value& slot, const Row& row, const std::string& column) {
  const Value* v = row.RawValue(column);
  if (v == nullptr) {
    slot = Value();
  } else {
    slot = *v;
  }
}

// Keeps, per column, the highest number written in first and the lowest in second: 5, 9, 3 ends as
// (9, 3). Both ends are needed because a sequence may count up or down. Values that are not
// integers, and unsigned ones above the int64 maximum, are ignored, so a column with only such
// values gets no entry.
void WrittenNumbers::Add(const std::string& column, const Value& v) {
  int64_t n = 0;
  if (v.kind() == Value::Kind::kInt) {
    n = v.as_int();
  } else if (v.kind() == Value::Kind::kUint &&
             v.as_uint() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    n = static_cast<int64_t>(v.as_uint());
  } else {
    return;
  }
  auto [it, fresh] = bounds_.try_emplace(column, n, n);
  // A new entry already holds n as both bounds; only a repeated column needs the comparison below.
  if (fresh) return;
  it->second.first = std::max(it->second.first, n);
  it->second.second = std::min(it->second.second, n);
}

namespace {

// The sequences found by the table's quoted name and each column's own, with
// the numbers written: a sequence that has handed out a number is moved to
// the target when it stands below it; one that has not (a new sequence, or
// one restarted) is asked for that next number, which it gets back when it
// lies beyond the target.
constexpr char kAdvanceSequences[] =
    "WITH c AS (SELECT pg_catalog.pg_get_serial_sequence($1, u.col)::regclass AS seq, u.hi, u.lo "
    "FROM unnest($2::text[], $3::int8[], $4::int8[]) AS u(col, hi, lo)), "
    "p AS (SELECT c.seq, q.seqincrement > 0 AS up, CASE WHEN q.seqincrement > 0 "
    "THEN LEAST(c.hi, q.seqmax) ELSE GREATEST(c.lo, q.seqmin) END AS target, "
    "pg_catalog.pg_sequence_last_value(c.seq) AS last "
    "FROM c JOIN pg_catalog.pg_sequence q ON q.seqrelid = c.seq) "
    "SELECT CASE WHEN p.last IS NOT NULL THEN CASE WHEN (p.up AND p.last < p.target) OR "
    "(NOT p.up AND p.last > p.target) THEN pg_catalog.setval(p.seq, p.target, true) END "
    "ELSE (SELECT CASE WHEN (p.up AND v.n > p.target) OR (NOT p.up AND v.n < p.target) "
    "THEN pg_catalog.setval(p.seq, v.n, false) ELSE pg_catalog.setval(p.seq, p.target, true) END "
    "FROM (SELECT pg_catalog.nextval(p.seq) AS n OFFSET 0) v) END FROM p";

}  // namespace

std::string_view AdvanceSequencesStatement() { return kAdvanceSequences; }

// Does nothing on other dialects or when no integers were written. Otherwise one statement handles
// every column at once. For an ascending sequence that last gave 5, a written high of 9 sets it to
// 9 as already used, so with a step of 1 the next value is 10; one that stands at 12 is left
// alone. Columns that own no sequence drop out in the join with pg_sequence.
Result<void> AdvanceOwnedSequences(const SQLClient& client, const Context& ctx, SqlExec& exec,
                                   const std::string& table, const WrittenNumbers& written) {
  if (client.dialect() != Dialect::Postgres() || written.empty()) return {};
  // Column names are checked identifiers: nothing in them needs quoting
  // inside an array's text, but they are quoted all the same.
  std::string columns = "{", highs = "{", lows = "{";
  // Builds three parallel array literals that unnest pairs by position, so each pass must append
  // exactly one element to all three. Bounds id (9, 3) and n (4, 4) give {"id","n"}, {9,4} and
  // {3,4}.
  for (const auto& [column, bound] : written.bounds()) {
    if (columns.size() > 1) {
      columns += ',';
      highs += ',';
      lows += ',';
    }
    columns += "\"" + column + "\"";
    highs += std::to_string(bound.first);
    lows += std::to_string(bound.second);
  }
  columns += '}';
  highs += '}';
  lows += '}';
  // The order follows $1 to $4 in the statement: table, columns, highs, lows. The table goes in as
  // quoted text because pg_get_serial_sequence parses that argument as an identifier.
  const Value args[] = {Value::Text(client.QuoteIdentifierPath(table)), Value::Text(columns),
                        Value::Text(highs), Value::Text(lows)};
  KO_TRY(exec.ExecContext(ctx, kAdvanceSequences, args));
  return {};
}

namespace {

void AssignKeyArg(Value& slot, const Value& v) { slot = v; }

std::string InsertText(const SQLClient& client, const std::string& table, const Strings& columns) {
  // A row written back keeps its identity value (the override form).
  return fmt::format("INSERT INTO {} ({}) {}VALUES ({})", client.QuoteIdentifierPath(table),
                     client.JoinQuotedIdentifiers(columns), client.dialect().InsertOverride(),
                     PlaceholderList(client, columns.size()));
}

// SET takes the first markers and the key clause continues after them: with two columns, SET uses
// markers 1 and 2 and the keys start at 3. Arguments must therefore be bound as column values
// first, then key values.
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

// An empty column list is refused here, before InsertText would produce an insert with nothing
// between its parentheses.
Result<std::string> InsertStatement(const SQLClient& client, const std::string& table,
                                    const Strings& columns) {
  if (columns.empty()) return Fail("insert requires at least one column");
  return InsertText(client, table, columns);
}

// Fails on an empty column list, which would leave SET with no assignments. BuildUpdateRow treats
// the same case as nothing to do, so the two paths differ on purpose of their callers' contracts.
Result<std::string> UpdateStatement(const SQLClient& client, const std::string& table,
                                    const Strings& keys, const Strings& columns) {
  if (columns.empty()) return Fail("update requires at least one non-key column");
  return UpdateText(client, table, keys, columns);
}

}  // namespace

// Markers are numbered from 1, so n = 3 yields markers 1, 2 and 3 separated by commas, and n = 0
// yields an empty string.
std::string PlaceholderList(const SQLClient& client, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += client.Placeholder(static_cast<int>(i + 1));
  }
  return out;
}

// Builds the condition that finds a row by its key and by the earlier values of the image columns,
// and records in sources which value belongs to each marker, in marker order. Key i is recorded as
// i and image column j as -j - 1, so one int tells both apart: image columns 0 and 1 become -1 and
// -2. Fill later decodes this.
RowMatch BuildRowMatch(const SQLClient& client, const Strings& keys, const Strings& image,
                       const ColumnTypes& types, int first, std::string_view derived) {
  RowMatch out;
  const Dialect& dialect = client.dialect();
  int n = first;
  // Passed to the dialect as a callback, so however often a condition asks for a marker, the
  // numbering and sources stay in step.
  auto marker = [&](int source) {
    // With a derived table name the values come from its columns instead of bound arguments:
    // source 1 becomes ko_k1 and source -2 becomes ko_b1. No marker number is used and sources
    // stays empty.
    if (!derived.empty()) {
      return source >= 0 ? fmt::format("{}.ko_k{}", derived, source)
                         : fmt::format("{}.ko_b{}", derived, -source - 1);
    }
    out.sources.push_back(source);
    return client.Placeholder(n++);
  };
  // Looks up the normalized name, the same form Run uses when it fills the types. A column not
  // found there gets an empty type string.
  auto type_of = [&](const std::string& column) {
    auto it = types.find(schema::NormalizeName(column));
    return it == types.end() ? std::string() : it->second;
  };
  for (size_t i = 0; i < keys.size(); ++i) {
    const int source = static_cast<int>(i);
    if (i > 0) out.sql += " AND ";
    out.sql += dialect.KeyCondition(client.QuoteIdentifierPath(keys[i]), type_of(keys[i]),
                                    [&] { return marker(source); });
  }
  // Each image condition begins with AND, so at least one key condition must come before it.
  // ApplyMutations ensures this by refusing updates and deletes without keys.
  for (size_t j = 0; j < image.size(); ++j) {
    const int source = -static_cast<int>(j) - 1;
    out.sql += " AND ";
    out.sql += dialect.ImageCondition(client.QuoteIdentifierPath(image[j]), type_of(image[j]),
                                      [&] { return marker(source); });
  }
  return out;
}

// Writes the values for the markers starting at index at, leaving earlier arguments as they are
// and trimming leftovers behind. With at = 2 and sources {0, -1, -2}, args[2] gets key[0], and
// args[3] and args[4] get the before values of image columns 0 and 1. The image list must be the
// one given to BuildRowMatch, or the indexes name other columns.
void RowMatch::Fill(std::vector<Value>& args, size_t at, std::span<const Value> key,
                    const Row& before, const Strings& image) const {
  args.resize(at + sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const int source = sources[i];
    Value& slot = args[at + i];
    if (source >= 0) {
      // The index is not checked here; callers compare the key's arity with the key columns
      // beforehand.
      slot = key[static_cast<size_t>(source)];
      continue;
    }
    const Value* v = before.RawValue(image[static_cast<size_t>(-source - 1)]);
    // A column absent from the before row is bound as a default Value, the same rule as
    // AssignColumnArg.
    slot = v == nullptr ? Value() : *v;
  }
}

// Separates two failures. The batch statements match on before values as well as the key, so zero
// rows means the planned row is gone or different, and a new run can plan again. Any other count
// is reported with its number.
Error WrongRowCountError(const Mutation& m, int64_t affected) {
  const std::string named = fmt::format("{} of key {}", MutationKindName(m.Kind),
                                        base::Quote(MutationDebugKey(m)));
  if (affected == 0) {
    return Error(fmt::format("{}: row changed since it was read; run the sync again", named));
  }
  return Error(fmt::format("{} matched {} rows; a write must change exactly the row it planned",
                           named, affected));
}

// Picks the most telling key text for messages: a delete has only its before row to offer, while
// inserts and updates prefer the new row and fall back to the old one. When those are blank, or
// the kind is unknown, the key values are formatted and joined with commas.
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

// Larger batches report less often. The result is never zero, which matters because ReportApplied
// uses it as a divisor.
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

// Names are validated before any of them reaches the SQL text. The arguments are filled in the
// same order as the columns, which is the order of the markers InsertText writes.
Result<BuiltWrite> BuildInsertRow(const SQLClient& client, const std::string& table,
                                  const Strings& columns, const Row& row, bool keep_identity) {
  KO_TRY(client.ValidateName(table, "table"));
  if (columns.empty()) return Fail("insert requires at least one column");
  BuiltWrite out;
  out.args.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    KO_TRY(client.ValidateName(columns[i], "column"));
    AssignColumnArg(out.args[i], row, columns[i]);
  }
  out.text = InsertText(client, table, columns);
  if (keep_identity) {
    // On SQL Server the call runs in sp_executesql's own scope, whose end
    // also turns IDENTITY_INSERT off should the insert fail.
    out.text = client.dialect().KeepingIdentity(client.QuoteIdentifierPath(table), out.text);
  }
  return out;
}

// On Postgres an explicitly written number does not move the column's sequence, so a later default
// could collide with it. The follow-up statement prevents that, and its failure is returned as
// this call's failure.
Result<void> InsertRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& columns, const Row& row,
                           bool keep_identity) {
  KO_TRY(BuiltWrite w, BuildInsertRow(client, table, columns, row, keep_identity));
  KO_TRY(exec.ExecContext(ctx, w.text, w.args));
  if (client.dialect() == Dialect::Postgres()) {
    WrittenNumbers written;
    // Each argument stands at its column's index, so the pairs can be read straight from the built
    // statement.
    for (size_t i = 0; i < columns.size(); ++i) written.Add(columns[i], w.args[i]);
    KO_TRY(AdvanceOwnedSequences(client, ctx, exec, table, written));
  }
  return {};
}

// An empty optional means there is no column to set and no statement to send; it is a success, not
// an error. The table and key names are still validated in that case. The row is found by key
// alone, without the before values that RowWiseApply compares.
Result<std::optional<BuiltWrite>> BuildUpdateRow(const SQLClient& client,
                                                 const std::string& table,
                                                 const Strings& columns, const Strings& keys,
                                                 const Row& row) {
  KO_TRY(client.ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  KO_TRY(client.ValidateNames(keys, "key"));
  BuiltWrite out;
  out.args.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    KO_TRY(client.ValidateName(columns[i], "column"));
    AssignColumnArg(out.args[i], row, columns[i]);
  }
  // Nothing to set: the key values are not even looked at.
  if (columns.empty()) return std::optional<BuiltWrite>();
  // Key values are matched to key columns by position, so a differing count would read past the
  // end or leave a marker without its value.
  if (row.KeyRaw.size() != keys.size()) {
    return Fail(fmt::format("row key arity {} does not match {} configured key columns",
                            row.KeyRaw.size(), keys.size()));
  }
  // Keys follow the column values, as UpdateText numbers them: two columns and one key give three
  // arguments, with the key at index 2 for marker 3.
  out.args.resize(columns.size() + keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    AssignKeyArg(out.args[columns.size() + i], row.KeyRaw[i]);
  }
  out.text = UpdateText(client, table, keys, columns);
  return std::optional<BuiltWrite>(std::move(out));
}

// Sends nothing when BuildUpdateRow finds no columns to set. The affected row count is not looked
// at, so a key that matches no row still returns success.
Result<void> UpdateRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& columns, const Strings& keys,
                           const Row& row) {
  KO_TRY(auto w, BuildUpdateRow(client, table, columns, keys, row));
  if (w) KO_TRY(exec.ExecContext(ctx, w->text, w->args));
  return {};
}

// Refuses an empty key list, so the delete always has a key column to restrict it, and requires
// one value per key column because they are bound by position.
Result<BuiltWrite> BuildDeleteRow(const SQLClient& client, const std::string& table,
                                  const Strings& keys, std::span<const Value> values) {
  KO_TRY(client.ValidateName(table, "table"));
  if (keys.empty()) return Fail("at least one key column is required");
  KO_TRY(client.ValidateNames(keys, "key"));
  if (values.size() != keys.size()) {
    return Fail(fmt::format("delete key arity {} does not match {} configured key columns",
                            values.size(), keys.size()));
  }
  return BuiltWrite{DeleteText(client, table, keys), std::vector<Value>(values.begin(), values.end())};
}

Result<void> DeleteRowExec(const SQLClient& client, const Context& ctx, SqlExec& exec,
                           const std::string& table, const Strings& keys,
                           std::span<const Value> values) {
  KO_TRY(BuiltWrite w, BuildDeleteRow(client, table, keys, values));
  KO_TRY(exec.ExecContext(ctx, w.text, w.args));
  return {};
}

// The pool is wrapped as a SqlExec, the same interface TxExec gives to a transaction, so the
// helper functions above serve both uses. The three methods below work the same way.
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


RowWiseApply::RowWiseApply(SQLClient& client, const std::string& table, const Strings& keys,
                           const Strings& insert_columns, const Strings& update_columns,
                           const Strings& replace_on_conflict)
    : client_(client),
      table_(table),
      keys_(keys),
      insert_columns_(insert_columns),
      update_columns_(update_columns),
      replace_on_conflict_(replace_on_conflict) {}

RowWiseApply::~RowWiseApply() = default;

// Applies the whole batch in one transaction: changes, sequence moves and the caller's check
// either commit together or are rolled back. The order matters: the schema is read before the
// transaction begins, statements are released before it ends, and the check runs last so that it
// sees the final state.
Result<void> RowWiseApply::Run(const Context& ctx, std::span<const Mutation> mutations,
                               const MutationProgressFunc& progress, const BatchCheck& check) {
  const auto total = static_cast<int64_t>(mutations.size());
  if (progress) progress(0, total, "starting");
  const bool locates = std::any_of(mutations.begin(), mutations.end(), [](const Mutation& m) {
    return m.Kind != MutationKind::kInsert;
  });
  // Column types are needed only to build conditions that locate rows. A batch of inserts alone
  // skips the schema read.
  if (locates) {
    KO_TRY(auto schema, client_.Schema(ctx, table_));
    for (const auto& c : schema) types_.insert_or_assign(schema::NormalizeName(c.Name), c.DatabaseType);
    // This match serves deletes, whose markers start at 1. Updates build their own in Build,
    // because their SET markers come first.
    match_ = BuildRowMatch(client_, keys_, update_columns_, types_, 1);
  }
  LearnTable(ctx);
  KO_TRY(auto tx, client_.pool().Begin(ctx));
  // The result is kept rather than returned at once. From here to the rollback below nothing may
  // return early, or the statements and the transaction would miss their orderly end.
  auto applied = ApplyAll(ctx, *tx, mutations, progress);
  // Statements end before the transaction does, on every way out.
  EndStatements();
  delete_stmt_.reset();
  insert_stmt_.reset();
  update_stmt_.reset();
  exists_stmt_.reset();
  // In the batch's own transaction: the numbers it wrote and the
  // sequences moved past them commit together.
  if (applied && client_.dialect() == Dialect::Postgres()) {
    WrittenNumbers written;
    for (const Mutation& m : mutations) {
      if (m.Kind == MutationKind::kDelete) continue;
      // An update may be written as an insert, key included.
      auto add = [&](const Strings& columns) {
        for (const auto& column : columns) {
          // Columns the row does not carry are skipped, since they contribute no number.
          if (const Value* v = m.Row.RawValue(column)) written.Add(column, *v);
        }
      };
      if (m.Kind == MutationKind::kInsert) {
        add(insert_columns_);
      } else {
        add(update_columns_);
        add(keys_);
      }
    }
    TxExec exec(*tx);
    applied = AdvanceOwnedSequences(client_, ctx, exec, table_, written);
  }
  // The reader works inside the open transaction, so the check sees the batch's uncommitted rows
  // and can still stop them by failing.
  if (applied && check) applied = check(client_.ReaderIn(ctx, *tx, table_, keys_));
  if (!applied) {
    (void)tx->Rollback(ctx);
    return applied;
  }
  if (progress) progress(total, total, "committing");
  if (auto committed = tx->Commit(ctx); !committed) {
    (void)tx->Rollback(ctx);
    return committed;
  }
  // Sent only after the commit succeeded; until then the phase is "committing", although the count
  // already equals the total.
  if (progress) progress(total, total, "done");
  return {};
}

std::string RowWiseApply::Named(const Mutation& m) {
  return fmt::format("{} of key {}", MutationKindName(m.Kind), base::Quote(MutationDebugKey(m)));
}

Result<void> RowWiseApply::ExpectOne(const Mutation& m, int64_t affected) {
  if (affected == 1) return {};
  return std::unexpected(WrongRowCountError(m, affected));
}

// Takes an inclusive range so that several mutations applied together can be reported in one call.
// With a total of 300 the interval is 25, so a range from 20 to 60 reports 25 and 50. The last
// mutation is reported even when it is no multiple of the interval.
void RowWiseApply::ReportApplied(const MutationProgressFunc& progress, int64_t from, int64_t to,
                                 int64_t total) {
  if (!progress) return;
  const int64_t interval = MutationProgressInterval(total);
  for (int64_t i = from; i <= to; ++i) {
    if (i % interval == 0 || i == total) progress(i, total, "applying");
  }
}

// Turns database warnings into a failure, which makes Run roll the batch back. It is called
// directly after a statement, before another one uses the connection.
Result<void> RowWiseApply::CheckWarnings(const Context& ctx, Tx& tx, const std::string& what) {
  if (!warns_) return {};
  KO_TRY(std::string warnings, tx.conn().Warnings(ctx));
  if (warnings.empty()) return {};
  return Fail(fmt::format("{} returned warnings: {}", what, warnings));
}

Result<void> RowWiseApply::ApplyAll(const Context& ctx, Tx& tx,
                                    std::span<const Mutation> mutations,
                                    const MutationProgressFunc& progress) {
  return ApplyInListOrder(ctx, tx, mutations, progress);
}

Result<void> RowWiseApply::ApplyInListOrder(const Context& ctx, Tx& tx,
                                            std::span<const Mutation> mutations,
                                            const MutationProgressFunc& progress) {
  const auto total = static_cast<int64_t>(mutations.size());
  for (size_t k = 0; k < mutations.size(); ++k) {
    // ApplyFrom may take a run of mutations starting at k and returns how many it applied; zero
    // leaves mutation k to the switch below. It receives progress because the continue skips this
    // loop's own report.
    KO_TRY(size_t taken, ApplyFrom(ctx, tx, mutations, k, progress));
    if (taken > 0) {
      // The loop's increment adds the last step: at k = 4 with three taken, k becomes 6 here and 7
      // on the next pass.
      k += taken - 1;
      continue;
    }
    const Mutation& m = mutations[k];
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
        // For an unknown kind Build prepares nothing and returns an error, so taking error() here
        // is valid and the message is worded in one place.
        return std::unexpected(Build(ctx, tx, m.Kind, m, args_).error());
    }
    const auto i = static_cast<int64_t>(k + 1);
    ReportApplied(progress, i, i, total);
  }
  // In this phase the first number is the count of updates written as inserts, not a position in
  // the list.
  if (progress && updates_inserted_ > 0) progress(updates_inserted_, total, kPhaseUpdatesInserted);
  return {};
}

Result<void> RowWiseApply::ApplyDelete(const Context& ctx, Tx& tx, const Mutation& m) {
  KO_TRY(Stmt * stmt, Build(ctx, tx, MutationKind::kDelete, m, args_));
  KO_TRY(int64_t removed, stmt->Exec(ctx, args_));
  KO_TRY(CheckWarnings(ctx, tx, Named(m)));
  return ExpectOne(m, removed);
}

// Besides plain inserts, ApplyUpdate uses this for a row that has vanished, so the
// replace-on-conflict delete also runs there.
Result<void> RowWiseApply::ApplyInsert(const Context& ctx, Tx& tx, const Mutation& m) {
  if (!replace_on_conflict_.empty()) {
    // Sent anew for every insert, unprepared: it clears the rows that
    // hold this row's values in the replace-on-conflict columns.
    if (replace_sql_.empty()) {
      replace_sql_ = fmt::format("DELETE FROM {} WHERE {}", client_.QuoteIdentifierPath(table_),
                                 ColumnEqualityClause(client_, replace_on_conflict_, 1));
    }
    // The shared args_ holds the delete's values only until Build below resizes and refills it for
    // the insert.
    args_.resize(replace_on_conflict_.size());
    for (size_t i = 0; i < replace_on_conflict_.size(); ++i) {
      AssignColumnArg(args_[i], m.Row, replace_on_conflict_[i]);
    }
    KO_TRY(tx.Exec(ctx, replace_sql_, args_));
  }
  KO_TRY(Stmt * stmt, Build(ctx, tx, MutationKind::kInsert, m, args_));
  KO_TRY(stmt->Exec(ctx, args_));
  // Says "insert" outright, because m may be an update being written as an insert and Named would
  // call it an update.
  KO_TRY(CheckWarnings(ctx, tx,
                       fmt::format("insert of key {}", base::Quote(MutationDebugKey(m)))));
  return {};
}

// Looks for the row by key only, without before values, so a row whose other columns changed is
// still found. That is how ApplyUpdate tells a changed row from a missing one. Build has already
// checked the key's arity by the time this is called.
Result<bool> RowWiseApply::KeyExists(const Context& ctx, Tx& tx, const Mutation& m) {
  if (!exists_stmt_) {
    key_match_ = BuildRowMatch(client_, keys_, {}, types_, 1);
    KO_TRY(exists_stmt_, tx.Prepare(ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE {}",
                                                     client_.QuoteIdentifierPath(table_),
                                                     key_match_.sql)));
  }
  std::vector<Value> args;
  // With an empty image all sources are key indexes, so the before row passed here is never read.
  key_match_.Fill(args, 0, m.Row.KeyRaw, m.Before, {});
  KO_TRY(auto rows, exists_stmt_->Query(ctx, args));
  KO_TRY(auto row, QueryOneRow(std::move(rows)));
  KO_TRY(int64_t n, ReadInt64(row.at(0)));
  return n > 0;
}

// Exactly one row must match. Zero matches are tolerated only when replace-on-conflict columns are
// set and the key is absent; the row is then inserted and counted. In every other case a count
// other than one is an error.
Result<void> RowWiseApply::ApplyUpdate(const Context& ctx, Tx& tx, const Mutation& m) {
  KO_TRY(Stmt * stmt, Build(ctx, tx, MutationKind::kUpdate, m, args_));
  KO_TRY(int64_t matched, stmt->Exec(ctx, args_));
  KO_TRY(CheckWarnings(ctx, tx, Named(m)));
  // A replace-on-conflict delete of an earlier insert may have removed
  // the row this update was meant for; writing the row as an insert keeps
  // it instead of losing it. A row still there under its key has changed
  // since it was read.
  if (matched == 0 && !replace_on_conflict_.empty()) {
    KO_TRY(bool present, KeyExists(ctx, tx, m));
    if (present) return std::unexpected(WrongRowCountError(m, 0));
    KO_TRY(ApplyInsert(ctx, tx, m));
    ++updates_inserted_;
    return {};
  }
  return ExpectOne(m, matched);
}

// Prepares one statement per kind on first use, then fills args for this mutation. The returned
// pointer is owned by the member and holds only until Run resets it, so callers must not keep it.
Result<Stmt*> RowWiseApply::Build(const Context& ctx, Tx& tx, MutationKind kind,
                                  const Mutation& m, std::vector<Value>& args) {
  switch (kind) {
    case MutationKind::kDelete:
      if (!delete_stmt_) {
        KO_TRY(delete_stmt_, tx.Prepare(ctx, fmt::format("DELETE FROM {} WHERE {}",
                                                         client_.QuoteIdentifierPath(table_),
                                                         match_.sql)));
      }
      // Guards the unchecked key index in Fill. Deletes take the key from KeyValue, while updates
      // below take it from the row's KeyRaw.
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
        // Keeps the text through the first " WHERE ", whose seven characters explain the 7, and
        // replaces the plain key test with the match on key and before values. This relies on that
        // text not occurring earlier, within a table or column name.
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
      // Starts at n, so the SET values just assigned stay in front and the match values follow, in
      // marker order.
      update_match_.Fill(args, n, m.Row.KeyRaw, m.Before, update_columns_);
      return update_stmt_.get();
    }
  }
  std::string name(MutationKindName(kind));
  // A kind without a name is shown by its number, so the message still identifies it.
  if (name.empty()) name = std::to_string(static_cast<int>(kind));
  return Fail(fmt::format("unsupported mutation kind {}", base::Quote(name)));
}

// Validates the names, then hands the batch to batch_apply_ when one is set, or else to
// RowWiseApply. Table and key names are checked even for an empty list, which then succeeds
// without opening a transaction or reporting progress.
Result<void> SQLClient::ApplyMutations(const Context& ctx, const std::string& table,
                                       const Strings& keys, const Strings& insert_columns,
                                       const Strings& update_columns,
                                       const Strings& replace_on_conflict,
                                       std::span<const Mutation> mutations,
                                       const MutationProgressFunc& progress,
                                       const BatchCheck& check) {
  KO_TRY(ValidateName(table, "table"));
  if (!keys.empty()) {
    KO_TRY(ValidateNames(keys, "key"));
  } else {
    // Without keys there is no way to locate a row, so only a batch made up entirely of inserts
    // may go on.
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
                        replace_on_conflict, mutations, progress, check);
  }
  RowWiseApply apply(*this, table, keys, insert_columns, update_columns, replace_on_conflict);
  return apply.Run(ctx, mutations, progress, check);
}

}  // namespace kelpotter::datasource
