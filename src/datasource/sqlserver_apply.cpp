/*
 * Applies inserts, updates and deletes to a SQL Server table in one transaction, by bulk-copying
 * each kind into a temporary table and running set-based statements that join it to the target.
 * Apply reads the column types, splits the mutations by kind and opens the transaction; RunInTx
 * then takes inserts, updates and deletes in that order, each through ApplyKind. Values pass
 * through CoerceBulkCopyArg on their way to the staging table, and a failed copy has its error
 * tied to a column and row. One Progress object counts staged rows across the three kinds. A
 * failure before the commit rolls everything back.
 */
#include "datasource/sqlserver_apply.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "datasource/row_writers.h"
#include "normalize/normalize.h"

namespace kelpotter::datasource {
namespace sqlserver_apply {
namespace {

// Compares exactly, so `t` must already be trimmed and in upper case, as CoerceBulkCopyArg passes
// it. A name with a length, such as "VARBINARY(50)", doesn't match.
bool IsBinaryDatabaseType(std::string_view t) {
  return t == "IMAGE" || t == "BINARY" || t == "TIMESTAMP" || t == "VARBINARY" ||
         t == "ROWVERSION";
}

// The name of a value's kind in conversion messages.
const char* KindTypeName(const Value& v) {
  // No default case, so compilers can warn when a new kind lacks a name; the return after the
  // switch covers values outside the enum.
  switch (v.kind()) {
    case Value::Kind::kNull: return "nil";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int64";
    case Value::Kind::kUint: return "uint64";
    case Value::Kind::kFloat32: return "float32";
    case Value::Kind::kFloat64: return "float64";
    case Value::Kind::kText: return "string";
    case Value::Kind::kBytes: return "[]byte";
    case Value::Kind::kInstant: return "time.Time";
    case Value::Kind::kOther: return "other";
  }
  return "other";
}

// Plain ASCII ranges keep the result independent of the locale. Bytes of non-ASCII characters
// count as word boundaries.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

// Matches the word `word` (ASCII, any case) at pos.
bool WordAt(std::string_view s, size_t pos, std::string_view word) {
  // Checked before the loop so that s[pos + i] stays in range. What stands before or after the
  // match is not examined; callers that need whole words check that themselves.
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = s[pos + i];
    // Only the message side is folded, so `word` has to be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

size_t SkipSpaces(std::string_view s, size_t pos) {
  while (pos < s.size() && IsSpaceByte(s[pos])) ++pos;
  return pos;
}

// The first "colid <n>" standing as words in the message: the number, or -1.
int64_t FindColid(std::string_view msg) {
  // "... for colid 3." gives 3. "mycolid 3", "colid3" and "colid 3x" don't count as the phrase,
  // and the search goes on behind them.
  for (size_t pos = 0; pos + 5 <= msg.size(); ++pos) {
    if (pos > 0 && IsWordByte(msg[pos - 1])) continue;
    if (!WordAt(msg, pos, "colid")) continue;
    size_t p = pos + 5;
    size_t digits = SkipSpaces(msg, p);
    if (digits == p) continue;
    size_t end = digits;
    while (end < msg.size() && IsDigitByte(msg[end])) ++end;
    if (end == digits) continue;
    if (end < msg.size() && IsWordByte(msg[end])) continue;
    std::string_view num = msg.substr(digits, end - digits);
    // At most nine digits are converted, so the sum below can't overflow. A longer number ends the
    // search instead of moving on to a later match.
    if (num.size() > 9) return -1;  // far beyond any column count
    int64_t n = 0;
    for (char c : num) n = n * 10 + (c - '0');
    return n;
  }
  return -1;
}

// Length of a "for colid <n>" phrase (with an optional full stop) at pos, or
// 0; leading white space is the caller's.
size_t ColidPhraseAt(std::string_view s, size_t pos) {
  if (!WordAt(s, pos, "for")) return 0;
  size_t p = pos + 3;
  size_t q = SkipSpaces(s, p);
  // `q == p` means there was no white space, so "forcolid 3" isn't a phrase. The same test below
  // demands a space before the digits.
  if (q == p || !WordAt(s, q, "colid")) return 0;
  p = q + 5;
  q = SkipSpaces(s, p);
  if (q == p || q >= s.size() || !IsDigitByte(s[q])) return 0;
  while (q < s.size() && IsDigitByte(s[q])) ++q;
  if (q < s.size() && s[q] == '.') ++q;
  // Measured from `pos`, so the caller can add it to the place where "for" starts.
  return q - pos;
}

// The message without its "for colid N" phrases, trimmed.
std::string SanitizeBulkCopyMessage(std::string_view msg) {
  // "bad length for colid 2. Retry" becomes "bad length Retry": the space before "for" goes with
  // the phrase, the one after the full stop stays.
  std::string out;
  out.reserve(msg.size());
  size_t i = 0;
  while (i < msg.size()) {
    // A phrase match starts with optional white space, then "for".
    size_t start = SkipSpaces(msg, i);
    size_t n = ColidPhraseAt(msg, start);
    if (n > 0) {
      i = start + n;
      continue;
    }
    // Without a match one byte is copied and not the whole run of spaces, so white space that
    // doesn't lead to a phrase is kept.
    out.push_back(msg[i]);
    ++i;
  }
  return std::string(base::TrimSpace(out));
}

// Fills `out` with one value per column, in the order of `columns`, which has to be the order
// given to the bulk copy. The keys of `types` are lower-case names, hence the ToLower at the
// lookup.
Result<void> BuildTypedColumnArgs(const Strings& columns, const ColumnTypeMap& types,
                                  const Row& row, std::vector<Value>& out) {
  out.clear();
  for (const auto& column : columns) {
    // A column the row doesn't hold is staged as NULL. A column of unknown type gets an empty type
    // name, for which CoerceBulkCopyArg just turns bytes into text.
    const Value* raw = row.RawValue(column);
    auto it = types.find(base::ToLower(column));
    std::string_view type = it == types.end() ? std::string_view() : std::string_view(it->second);
    auto coerced = CoerceBulkCopyArg(raw ? *raw : Value::Null(), type);
    if (!coerced) return FailWrap(fmt::format("column {}", column), coerced.error());
    out.push_back(std::move(*coerced));
  }
  return {};
}

// Pairs keys[i] with columns[i] by position and doesn't check the lengths; MutationColumnArgs does
// so before the call.
Result<void> BuildTypedKeyArgs(const Strings& columns, std::span<const Value> keys,
                               const ColumnTypeMap& types, std::vector<Value>& out) {
  out.clear();
  for (size_t i = 0; i < columns.size(); ++i) {
    auto it = types.find(base::ToLower(columns[i]));
    std::string_view type = it == types.end() ? std::string_view() : std::string_view(it->second);
    auto coerced = CoerceBulkCopyArg(keys[i], type);
    if (!coerced) return FailWrap(fmt::format("key column {}", columns[i]), coerced.error());
    out.push_back(std::move(*coerced));
  }
  return {};
}

// A delete is staged from its key values, since its staging table holds the key columns alone;
// inserts and updates are staged from the row, looked up by column name.
Result<void> MutationColumnArgs(const Strings& columns, const ColumnTypeMap& types,
                                const Mutation& m, std::vector<Value>& out) {
  switch (m.Kind) {
    case MutationKind::kDelete:
      // With two staged columns and one key value, BuildTypedKeyArgs would read past the end of
      // the span.
      if (m.KeyValue.size() != columns.size()) {
        return Fail(fmt::format("delete key arity {} does not match {} staged columns",
                                m.KeyValue.size(), columns.size()));
      }
      return BuildTypedKeyArgs(columns, m.KeyValue, types, out);
    case MutationKind::kInsert:
    case MutationKind::kUpdate:
      return BuildTypedColumnArgs(columns, types, m.Row, out);
  }
  return Fail(fmt::format("unsupported mutation kind {}", base::Quote(MutationKindName(m.Kind))));
}

// `fn` is a reference, so the caller's function must outlive this object. `staged` runs on from
// one kind to the next and is compared with `total`, the number of mutations of all kinds.
struct Progress {
  const MutationProgressFunc& fn;
  int64_t total;
  int64_t staged = 0;
  void Report(int64_t done, std::string_view phase) const {
    if (fn) fn(done, total, phase);
  }
};

// Streams one kind's mutations into the staging table. `batch` must not be empty, because the
// error path after Finish takes its last element.
Result<void> BulkCopyMutations(Tx& tx, const Context& ctx, const std::string& temp,
                               const Strings& columns, std::span<const Mutation* const> batch,
                               const ColumnTypeMap& types, std::string_view phase,
                               Progress& progress) {
  BulkCopyOptions options;
  // The staging table inherits the key's IDENTITY property; without this the
  // server would number the staged keys afresh and the set-based statements
  // would touch the wrong rows.
  options.keep_identity = true;
  // The whole batch is announced as one, not split into smaller ones.
  options.rows_per_batch = static_cast<int64_t>(batch.size());
  KO_TRY(auto copy, tx.conn().BeginBulkCopy(ctx, temp, columns, options));

  const int64_t interval = MutationProgressInterval(progress.total);
  std::vector<Value> args;
  args.reserve(columns.size());
  for (const Mutation* m : batch) {
    // `args` is reused from row to row; the builders clear it before they fill it.
    KO_TRY(MutationColumnArgs(columns, types, *m, args));
    auto added = copy->AddRow(args);
    if (!added) return std::unexpected(DecorateBulkCopyError(added.error(), columns, *m));
    ++progress.staged;
    // With an interval of 100, 150 inserts and 100 updates, the reports come at 100 during the
    // inserts and at 200 and 250 during the updates. The second test gives the final count when
    // the total isn't a multiple of the interval.
    if (progress.staged % interval == 0 || progress.staged == progress.total) {
      progress.Report(progress.staged, phase);
    }
  }
  auto finished = copy->Finish();
  // An error from Finish belongs to no particular AddRow call. The last mutation supplies the row
  // in the message, which need not be the row that caused it.
  if (!finished) {
    return std::unexpected(DecorateBulkCopyError(finished.error(), columns, *batch.back()));
  }
  return {};
}

// SELECT TOP 0 ... INTO creates a table with the column names and types of the target and no rows.
// A table whose name starts with "#" belongs to the session, so the copy and the statements that
// follow have to use the same `tx`.
Result<void> CreateTempTableLike(Tx& tx, const Context& ctx, const SQLClient& client,
                                 const std::string& temp, const std::string& table,
                                 const Strings& columns) {
  if (columns.empty()) return Fail("at least one column is required");
  KO_TRY(tx.Exec(ctx, fmt::format("SELECT TOP 0 {} INTO {} FROM {}",
                                  client.JoinQuotedIdentifiers(columns), QuoteTempTable(temp),
                                  client.QuoteIdentifierPath(table))));
  return {};
}

// One kind's round: create the staging table, stage its rows, run the
// set-based statements, drop the table.
Result<void> ApplyKind(Tx& tx, const Context& ctx, const SQLClient& client,
                       const std::string& table, std::string_view kind, const Strings& columns,
                       std::span<const Mutation* const> batch, const ColumnTypeMap& types,
                       std::string_view set_phase, std::string_view staging_phase,
                       Progress& progress,
                       const std::function<std::vector<std::string>(const std::string&)>& statements,
                       int64_t* last_affected = nullptr) {
  progress.Report(progress.staged, set_phase);
  const std::string temp = TempTableName(kind);
  KO_TRY(CreateTempTableLike(tx, ctx, client, temp, table, columns));
  if (!batch.empty()) {
    KO_TRY(BulkCopyMutations(tx, ctx, temp, columns, batch, types, staging_phase, progress));
  }
  // The statements run in the order given. `last_affected` is overwritten each time and so ends
  // with the count of the last one, which the update round relies on.
  for (const auto& sql : statements(QuoteTempTable(temp))) {
    KO_TRY(int64_t affected, tx.Exec(ctx, sql));
    if (last_affected) *last_affected = affected;
  }
  // Drops the table within the transaction, so the session doesn't carry it on after the commit.
  // An earlier failure skips this, and the rollback undoes the table's creation.
  KO_TRY(tx.Exec(ctx, "DROP TABLE " + QuoteTempTable(temp)));
  return {};
}

Result<void> RunInTx(Tx& tx, const Context& ctx, const SQLClient& client, const std::string& table,
                     const Strings& keys, const Strings& insert_columns,
                     const Strings& update_columns, const Strings& replace_on_conflict,
                     std::span<const Mutation* const> inserts,
                     std::span<const Mutation* const> updates,
                     std::span<const Mutation* const> deletes, const ColumnTypeMap& types,
                     Progress& progress) {
  const std::string target = client.QuoteIdentifierPath(table);
  if (!inserts.empty()) {
    KO_TRY(ApplyKind(tx, ctx, client, table, "ins", insert_columns, inserts, types, "set_insert",
                     "staging_insert", progress, [&](const std::string& stage) {
                       std::vector<std::string> out;
                       // The delete has to run before the insert: it removes the target rows whose
                       // `replace_on_conflict` columns equal those of a staged row, which would
                       // otherwise collide with the new ones.
                       if (!replace_on_conflict.empty()) {
                         out.push_back(fmt::format(
                             "DELETE target FROM {} AS target INNER JOIN {} AS stage ON {}",
                             target, stage,
                             JoinEqualityClause(client, "target", "stage", replace_on_conflict)));
                       }
                       const std::string cols = client.JoinQuotedIdentifiers(insert_columns);
                       // The same column list serves INSERT and SELECT, so each value lands in the
                       // column it was staged from.
                       out.push_back(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", target,
                                                 cols, cols, stage));
                       return out;
                     }));
  }
  if (!updates.empty()) {
    // Keys come first, to join on, then the columns to assign. The two lists must not share a
    // column, because SELECT INTO refuses a repeated column name.
    Strings staged = keys;
    staged.insert(staged.end(), update_columns.begin(), update_columns.end());
    // The inserts above may have removed, by their replace-on-conflict
    // delete, rows that these updates were meant for: staged rows whose key
    // no longer exists are inserted instead of being lost. That needs every
    // insert column among the staged ones.
    const bool insert_missing =
        !replace_on_conflict.empty() && !insert_columns.empty() &&
        std::all_of(insert_columns.begin(), insert_columns.end(), [&](const std::string& c) {
          // Names are compared exactly, letter case included. With key {id}, updates {name} and
          // inserts {id, name, qty}, qty isn't staged and the extra insert is left out; with
          // updates {name, qty} it runs.
          return std::find(staged.begin(), staged.end(), c) != staged.end();
        });
    int64_t inserted = 0;
    KO_TRY(ApplyKind(
        tx, ctx, client, table, "upd", staged, updates, types, "set_update", "staging_update",
        progress,
        [&](const std::string& stage) {
          std::vector<std::string> out{fmt::format(
              "UPDATE target SET {} FROM {} AS target INNER JOIN {} AS stage ON {}",
              UpdateAssignmentClause(client, "target", "stage", update_columns), target, stage,
              JoinEqualityClause(client, "target", "stage", keys))};
          // Runs after the UPDATE and is the last statement of the round, so ApplyKind's
          // `last_affected` holds the number of rows inserted here.
          if (insert_missing) {
            const std::string cols = client.JoinQuotedIdentifiers(insert_columns);
            out.push_back(fmt::format(
                "INSERT INTO {} ({}) SELECT {} FROM {} AS stage WHERE NOT EXISTS (SELECT 1 FROM "
                "{} AS target WHERE {})",
                target, cols, cols, stage, target,
                JoinEqualityClause(client, "target", "stage", keys)));
          }
          return out;
        },
        insert_missing ? &inserted : nullptr));
    // The first argument is the number of rows put back, not a position within the total as in the
    // other reports.
    if (inserted > 0) progress.Report(inserted, kPhaseUpdatesInserted);
  }
  // Deletes come last, so a key that is both written and deleted in one call ends up absent.
  if (!deletes.empty()) {
    KO_TRY(ApplyKind(tx, ctx, client, table, "del", keys, deletes, types, "set_delete",
                     "staging_delete", progress, [&](const std::string& stage) {
                       return std::vector<std::string>{fmt::format(
                           "DELETE target FROM {} AS target INNER JOIN {} AS stage ON {}", target,
                           stage, JoinEqualityClause(client, "target", "stage", keys))};
                     }));
  }
  return {};
}

Result<void> Apply(SQLClient& client, const Context& ctx, const std::string& table,
                   const Strings& keys, const Strings& insert_columns,
                   const Strings& update_columns, const Strings& replace_on_conflict,
                   std::span<const Mutation> mutations, const ColumnTypeReader& read_types,
                   const MutationProgressFunc& progress_fn) {
  Progress progress{progress_fn, static_cast<int64_t>(mutations.size())};
  progress.Report(0, "starting");
  // The types are read before the transaction begins, so a failing read leaves nothing to roll
  // back and the transaction doesn't span the lookup.
  KO_TRY(const ColumnTypeMap types, read_types());

  // The pointers refer to the caller's mutations, which must stay in place until the end. Order is
  // kept within a kind but not between kinds: an update listed before an insert still runs after
  // it.
  std::vector<const Mutation*> inserts, updates, deletes;
  for (const auto& m : mutations) {
    switch (m.Kind) {
      case MutationKind::kInsert: inserts.push_back(&m); break;
      case MutationKind::kUpdate: updates.push_back(&m); break;
      case MutationKind::kDelete: deletes.push_back(&m); break;
      default:
        // Refused before the transaction is opened, so no part of the set has been applied yet.
        return Fail(
            fmt::format("unsupported mutation kind {}", base::Quote(MutationKindName(m.Kind))));
    }
  }

  KO_TRY(auto tx, client.pool().Begin(ctx));
  auto applied = RunInTx(*tx, ctx, client, table, keys, insert_columns, update_columns,
                         replace_on_conflict, inserts, updates, deletes, types, progress);
  // The rollback's own result is dropped so that the caller gets the error that stopped the work.
  if (!applied) {
    (void)tx->Rollback(ctx);
    return applied;
  }
  progress.Report(progress.total, "committing");
  // A failed commit is returned to the caller, and "done" is then not reported.
  KO_TRY(tx->Commit(ctx));
  progress.Report(progress.total, "done");
  return {};
}

}  // namespace

// Entry point for callers that bring their own `read_types`; ApplyMutationsSQLServer supplies one
// based on the client's schema.
Result<void> ApplyStaged(SQLClient& client, const Context& ctx, const std::string& table,
                         const Strings& keys, const Strings& insert_columns,
                         const Strings& update_columns, const Strings& replace_on_conflict,
                         std::span<const Mutation> mutations, const ColumnTypeReader& read_types,
                         const MutationProgressFunc& progress) {
  return Apply(client, ctx, table, keys, insert_columns, update_columns, replace_on_conflict,
               mutations, read_types, progress);
}

// Gives names such as "#ko_ins_1709294400123456789". The "#" keeps the table private to its
// session, so two connections reading the same clock value don't collide, and `kind` keeps the
// rounds of one transaction apart.
std::string TempTableName(std::string_view kind) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("#ko_{}_{}", kind, ns);
}

// A closing bracket is doubled so that it can't end the quoted name early: "a]b" becomes "[a]]b]".
std::string QuoteTempTable(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    if (c == ']') out += "]]";
    else out.push_back(c);
  }
  out.push_back(']');
  return out;
}

namespace {
// For columns {id, name} and " AND " this gives "target.[id] = stage.[id] AND target.[name] =
// stage.[name]" where the client quotes with brackets. No columns give an empty string, which is
// neither a valid SET list nor a valid ON condition.
std::string PairClause(const SQLClient& client, std::string_view target, std::string_view stage,
                       const Strings& columns, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += sep;
    const std::string q = client.QuoteIdentifierPath(columns[i]);
    out += fmt::format("{}.{} = {}.{}", target, q, stage, q);
  }
  return out;
}
}  // namespace

// The target stands on the left of each pair, so the staged values flow into it.
std::string UpdateAssignmentClause(const SQLClient& client, std::string_view target,
                                   std::string_view stage, const Strings& columns) {
  return PairClause(client, target, stage, columns, ", ");
}

// Plain equality: a NULL in a joined column matches nothing, not even another NULL.
std::string JoinEqualityClause(const SQLClient& client, std::string_view target,
                               std::string_view stage, const Strings& columns) {
  return PairClause(client, target, stage, columns, " AND ");
}

// Trims and upper-cases for itself, so raw schema names can be passed. Names that carry a
// precision, such as "DATETIME2(7)", don't match.
bool IsTemporalDatabaseType(std::string_view database_type) {
  const std::string t = base::ToUpper(base::TrimSpace(database_type));
  return t == "DATE" || t == "TIME" || t == "DATETIME" || t == "DATETIME2" ||
         t == "SMALLDATETIME" || t == "DATETIMEOFFSET";
}

// The checks depend on their order: binary columns come first so that their bytes stay bytes, then
// other bytes become text, and that text may still be parsed as a date.
Result<Value> CoerceBulkCopyArg(const Value& v, std::string_view database_type) {
  const std::string t = base::ToUpper(base::TrimSpace(database_type));
  if (IsBinaryDatabaseType(t)) {
    switch (v.kind()) {
      case Value::Kind::kNull:
      case Value::Kind::kBytes: return v;
      // Text is taken byte for byte and not read as hexadecimal: "0xFF" becomes four bytes.
      case Value::Kind::kText: return Value::FromBytes(v.as_text());
      default: return Fail(fmt::format("unable to convert {} to binary", KindTypeName(v)));
    }
  }
  if (v.kind() == Value::Kind::kBytes) {
    Value text = Value::Text(v.as_bytes());
    // Recurses at most once, since the value is text by now. Bytes holding "2024-03-01" for a DATE
    // column thus get the same treatment as that text.
    return CoerceBulkCopyArg(text, t);
  }
  if (IsTemporalDatabaseType(t) && v.kind() == Value::Kind::kText) {
    if (auto instant = normalize::ParseTemporalValue(v.as_text())) {
      return Value::FromInstant(std::move(*instant));
    }
    // A time of day ("12:34:56.5") fits none of the date layouts; the server
    // reads it itself when it is staged as text.
    if (t == "TIME") return v;
    return Fail(fmt::format("unable to convert string to date: {}", base::Quote(v.as_text())));
  }
  // Whatever is left goes unchanged, including NULL and numbers meant for temporal columns; the
  // server does any further conversion.
  return v;
}

// Picks the text that names a row in error messages. A delete looks at the earlier state alone,
// while inserts and updates prefer the new row; a key of nothing but white space counts as absent.
std::string MutationDebugKey(const Mutation& m) {
  auto not_blank = [](const std::string& s) { return !base::TrimSpace(s).empty(); };
  if (m.Kind == MutationKind::kDelete) {
    if (not_blank(m.Before.Key)) return m.Before.Key;
  } else if (m.Kind == MutationKind::kInsert || m.Kind == MutationKind::kUpdate) {
    if (not_blank(m.Row.Key)) return m.Row.Key;
    if (not_blank(m.Before.Key)) return m.Before.Key;
  }
  // The fallback joins the key values with ", ". Without key values the result is empty, and
  // DecorateBulkCopyError then leaves out the row part.
  std::string out;
  for (size_t i = 0; i < m.KeyValue.size(); ++i) {
    if (i > 0) out += ", ";
    out += FormatQueryValue(m.KeyValue[i]);
  }
  return out;
}

// With staged columns {id, name}, row key 17 and "Invalid column length received from the bcp
// client for colid 2.", the result is "column name, row 17: Invalid column length received from
// the bcp client".
Error DecorateBulkCopyError(const Error& err, const Strings& staged_columns, const Mutation& m) {
  std::string message = err.Message();
  std::vector<std::string> parts;
  const int64_t colid = FindColid(message);
  // The server counts columns from 1, the vector from 0. A number outside the staged columns
  // leaves the message as it is, with its colid phrase.
  if (colid >= 1 && colid <= static_cast<int64_t>(staged_columns.size())) {
    parts.push_back("column " + staged_columns[static_cast<size_t>(colid - 1)]);
    message = SanitizeBulkCopyMessage(message);
  }
  std::string key = MutationDebugKey(m);
  if (!key.empty()) parts.push_back("row " + key);
  if (parts.empty()) return err;
  // The kind is carried over, so callers that branch on it see no difference after the rewording.
  return Error(fmt::format("{}: {}", base::Join(parts, ", "), message), err.Kind());
}

}  // namespace sqlserver_apply

Result<void> ApplyMutationsSQLServer(SQLClient& client, const Context& ctx,
                                     const std::string& table, const Strings& keys,
                                     const Strings& insert_columns,
                                     const Strings& update_columns,
                                     const Strings& replace_on_conflict,
                                     std::span<const Mutation> mutations,
                                     const MutationProgressFunc& progress) {
  auto read_types = [&]() -> Result<sqlserver_apply::ColumnTypeMap> {
    KO_TRY(auto columns, client.Schema(ctx, table));
    sqlserver_apply::ColumnTypeMap types;
    // Keys are lower-cased to match the lookups in the argument builders. The type keeps its
    // spelling, because CoerceBulkCopyArg normalizes it.
    for (const auto& c : columns) types[base::ToLower(c.Name)] = c.DatabaseType;
    return types;
  };
  return sqlserver_apply::Apply(client, ctx, table, keys, insert_columns, update_columns,
                                replace_on_conflict, mutations, read_types, progress);
}

}  // namespace kelpotter::datasource
