/*
 * Applies a list of row mutations to one SQL Server table as set-based statements inside a single
 * transaction. Mutations are split by kind and run as inserts, then updates, then deletes. For
 * each kind present, a session temp table is created from the target's column types, filled by
 * bulk copy, joined to the target, and dropped. Before an update or delete runs, a locking query
 * compares the staged keys and before-images with the target, so a row that changed since it was
 * read stops the work. Statement counts must then add up to the rows staged, and any failure on
 * the way rolls everything back. One progress counter runs through all the kinds, so the staging
 * figures climb towards the total number of mutations.
 */
#include "datasource/sqlserver/apply.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "datasource/sql/row_writers.h"
#include "datasource/sql/sql_client_internal.h"
#include "normalize/normalize.h"

namespace kelpotter::datasource::sqlserver {
namespace {

// Expects the name already trimmed and in upper case, as CoerceBulkCopyArg passes it. TIMESTAMP
// belongs here because in SQL Server it is a synonym of ROWVERSION, an eight-byte binary value and
// not a time.
bool IsBinaryDatabaseType(std::string_view t) {
  return t == "IMAGE" || t == "BINARY" || t == "TIMESTAMP" || t == "VARBINARY" ||
         t == "ROWVERSION";
}

// The name of a value's kind in conversion messages.
const char* KindTypeName(const Value& v) {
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

// Decides word boundaries for FindColid: a letter, digit or underscore touching either end of the
// phrase rules the match out.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool IsDigitByte(char c) { return c >= '0' && c <= '9'; }

// Matches the word `word` (ASCII, any case) at pos.
bool WordAt(std::string_view s, size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = s[pos + i];
    // Only the message is folded to lower case, so the word passed in must be lower case already.
    // Nothing here looks at the characters around the match; a caller that needs whole words
    // checks them itself.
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
  for (size_t pos = 0; pos + 5 <= msg.size(); ++pos) {
    // A candidate that fails one of these tests only moves the scan on. In "xcolid 4, colid 7" the
    // first is refused for the x before it and the result is 7; "colid7" fails for want of a
    // space, and "colid 7a" for the letter after the number.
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
    if (num.size() > 9) return -1;  // far beyond any column count
    // At most nine digits get this far, so the sum stays well inside 64 bits.
    int64_t n = 0;
    for (char c : num) n = n * 10 + (c - '0');
    return n;
  }
  return -1;
}

// Length of a "for colid <n>" phrase (with an optional full stop) at pos, or
// 0; leading white space is the caller's.
size_t ColidPhraseAt(std::string_view s, size_t pos) {
  // For "for colid 12." the parts are 3 + 1 + 5 + 1 + 2 + 1 characters, so the result is 13. Both
  // gaps need at least one space, and at least one digit must follow, or the answer is 0 and the
  // caller keeps the text.
  if (!WordAt(s, pos, "for")) return 0;
  size_t p = pos + 3;
  size_t q = SkipSpaces(s, p);
  if (q == p || !WordAt(s, q, "colid")) return 0;
  p = q + 5;
  q = SkipSpaces(s, p);
  if (q == p || q >= s.size() || !IsDigitByte(s[q])) return 0;
  while (q < s.size() && IsDigitByte(s[q])) ++q;
  if (q < s.size() && s[q] == '.') ++q;
  return q - pos;
}

// The message without its "for colid N" phrases, trimmed.
std::string SanitizeBulkCopyMessage(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  size_t i = 0;
  while (i < msg.size()) {
    // A phrase match starts with optional white space, then "for".
    size_t start = SkipSpaces(msg, i);
    // Spaces are looked past but not consumed unless a phrase follows, so ordinary spacing
    // survives. "Invalid length for colid 3." loses everything from the space before "for" and
    // comes out as "Invalid length".
    size_t n = ColidPhraseAt(msg, start);
    if (n > 0) {
      i = start + n;
      continue;
    }
    out.push_back(msg[i]);
    ++i;
  }
  return std::string(base::TrimSpace(out));
}

// Where a staged column's value comes from.
struct StagedColumn {
  // kRow reads the mutation's new row, kBefore its before-image and kKey its key tuple by
  // position. kOrdinal reads nothing from the mutation and stages its index in the batch.
  enum class From { kRow, kBefore, kKey, kOrdinal };
  std::string name;    // the staging table's column
  std::string source;  // the target's column it copies (its type and its name in messages)
  From from = From::kRow;
  size_t key = 0;  // kKey: the position in the mutation's KeyValue
};

// Keeps the order of the columns, which must also be the order of the values given to AddRow.
Strings StagedNames(const std::vector<StagedColumn>& columns) {
  Strings out;
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

// Runs parallel to StagedNames, so a column number in a server message finds the target's own name
// here, even when the stage holds that column under a before-image alias.
Strings SourceNames(const std::vector<StagedColumn>& columns) {
  Strings out;
  for (const auto& c : columns) out.push_back(c.source);
  return out;
}

// Looks the column up by its lower-case name, so the map's keys must be lower case. The view
// points into the map and must not outlive it. An unknown column gives an empty type, for which
// CoerceBulkCopyArg only turns bytes into text.
std::string_view TypeOf(const ColumnTypeMap& types, const std::string& column) {
  auto it = types.find(base::ToLower(column));
  return it == types.end() ? std::string_view() : std::string_view(it->second);
}

// The values staged for one mutation, each converted to its column's type.
Result<void> MutationColumnArgs(const std::vector<StagedColumn>& columns,
                                const ColumnTypeMap& types, const Mutation& m, size_t ordinal,
                                std::vector<Value>& out) {
  if (m.Kind != MutationKind::kDelete && m.Kind != MutationKind::kInsert &&
      m.Kind != MutationKind::kUpdate) {
    return Fail(
        fmt::format("unsupported mutation kind {}", base::Quote(MutationKindName(m.Kind))));
  }
  // The key tuple is read by position further down, so its length has to equal the number of key
  // columns before any element is touched.
  if (m.Kind == MutationKind::kDelete) {
    const size_t keys = static_cast<size_t>(std::count_if(
        columns.begin(), columns.end(),
        [](const StagedColumn& c) { return c.from == StagedColumn::From::kKey; }));
    if (m.KeyValue.size() != keys) {
      return Fail(fmt::format("delete key arity {} does not match {} staged columns",
                              m.KeyValue.size(), keys));
    }
  }
  // The caller reuses one vector for the whole batch; clearing it keeps the previous mutation's
  // values out of this row.
  out.clear();
  for (const auto& c : columns) {
    const Value* raw = nullptr;
    switch (c.from) {
      case StagedColumn::From::kOrdinal:
        out.push_back(Value::Int(static_cast<int64_t>(ordinal)));
        // Continues the loop over the columns, not the switch, so the ordinal skips the type
        // conversion below.
        continue;
      case StagedColumn::From::kRow: raw = m.Row.RawValue(c.source); break;
      case StagedColumn::From::kBefore: raw = m.Before.RawValue(c.source); break;
      case StagedColumn::From::kKey: raw = &m.KeyValue[c.key]; break;
    }
    // A column the row or before-image doesn't hold gives a null pointer and is staged as NULL.
    auto coerced = CoerceBulkCopyArg(raw ? *raw : Value::Null(), TypeOf(types, c.source));
    if (!coerced) {
      const bool key = c.from == StagedColumn::From::kKey;
      return FailWrap(fmt::format("{} {}", key ? "key column" : "column", c.source),
                      coerced.error());
    }
    out.push_back(std::move(*coerced));
  }
  return {};
}

// Shared by all the kinds of one run: staged is never reset between them, while total is the full
// mutation count. The callback is held by reference and must outlive this object; an empty one
// makes Report do nothing.
struct Progress {
  const MutationProgressFunc& fn;
  int64_t total;
  int64_t staged = 0;
  void Report(int64_t done, std::string_view phase) const {
    if (fn) fn(done, total, phase);
  }
};

// Streams the batch into an existing stage, one row per mutation in batch order. The index i
// becomes the staged ordinal, which ApplyKind later uses to find the mutation again. The batch
// must not be empty, because a failure at the end is described with its last element.
Result<void> BulkCopyMutations(Tx& tx, const Context& ctx, const std::string& temp,
                               const std::vector<StagedColumn>& columns,
                               std::span<const Mutation* const> batch, const ColumnTypeMap& types,
                               bool stage_has_identity, std::string_view phase,
                               Progress& progress) {
  BulkCopyOptions options;
  // A staging table that inherited the key's IDENTITY property must keep
  // the staged keys, or the server would number them afresh and the
  // set-based statements would touch the wrong rows.
  options.keep_identity = stage_has_identity;
  options.rows_per_batch = static_cast<int64_t>(batch.size());
  const Strings names = StagedNames(columns);
  const Strings sources = SourceNames(columns);
  KO_TRY(auto copy, tx.conn().BeginBulkCopy(ctx, temp, names, options));

  const int64_t interval = MutationProgressInterval(progress.total);
  std::vector<Value> args;
  args.reserve(columns.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const Mutation* m = batch[i];
    KO_TRY(MutationColumnArgs(columns, types, *m, i, args));
    auto added = copy->AddRow(args);
    if (!added) return std::unexpected(DecorateBulkCopyError(added.error(), sources, *m));
    ++progress.staged;
    // Reports at each multiple of the interval and once more at the very end. With 250 mutations
    // and an interval of 100, that is at 100, 200 and 250.
    if (progress.staged % interval == 0 || progress.staged == progress.total) {
      progress.Report(progress.staged, phase);
    }
  }
  // The server may refuse rows only when the copy is closed, so this result needs the same check
  // and decoration as a single row's.
  auto finished = copy->Finish();
  if (!finished) {
    return std::unexpected(DecorateBulkCopyError(finished.error(), sources, *batch.back()));
  }
  return {};
}

// The staging table's select list: each column as the target types it, a
// before-image column under its own name, the ordinal as an INT.
std::string StageSelectList(const SQLClient& client, const std::vector<StagedColumn>& columns) {
  // For a key id, the before-image of name and the ordinal, the list reads id, name AS
  // ko_before_1, CAST(0 AS INT) AS ko_row, with the names quoted.
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    if (c.from == StagedColumn::From::kOrdinal) {
      out += "CAST(0 AS INT) AS " + client.QuoteIdentifierPath(c.name);
    } else if (c.name != c.source) {
      out += client.QuoteIdentifierPath(c.source) + " AS " + client.QuoteIdentifierPath(c.name);
    } else {
      out += client.QuoteIdentifierPath(c.source);
    }
  }
  return out;
}

Result<void> CreateTempTableLike(Tx& tx, const Context& ctx, const SQLClient& client,
                                 const std::string& temp, const std::string& table,
                                 const std::vector<StagedColumn>& columns) {
  if (columns.empty()) return Fail("at least one column is required");
  // TOP 0 copies no rows, yet SELECT INTO still creates the table with the types of the selected
  // columns, so staged values are held in the same types as the target's.
  KO_TRY(tx.Exec(ctx, fmt::format("SELECT TOP 0 {} INTO {} FROM {}",
                                  StageSelectList(client, columns), QuoteTempTable(temp),
                                  client.QuoteIdentifierPath(table))));
  return {};
}

// The same name is used when the stage is created and when the check query reads it back.
constexpr const char* kOrdinalColumn = "ko_row";

// Numbers from 1, so the first image column becomes ko_before_1. An update stage holds a column's
// new and old value side by side, and the alias keeps the two names apart.
std::string BeforeImageColumn(size_t i) { return fmt::format("ko_before_{}", i + 1); }

std::vector<StagedColumn> RowColumns(const Strings& columns) {
  std::vector<StagedColumn> out;
  for (const auto& c : columns) out.push_back({c, c, StagedColumn::From::kRow, 0});
  return out;
}

// The before-image of the image columns and the mutation's place in its
// kind's list, which the check below reports back.
void AddImageAndOrdinal(std::vector<StagedColumn>& out, const Strings& image) {
  // Position i ties an alias to its column. The match clause in RunInTx builds its aliases from
  // the same list in the same order, and the two must stay in step.
  for (size_t i = 0; i < image.size(); ++i) {
    out.push_back({BeforeImageColumn(i), image[i], StagedColumn::From::kBefore, 0});
  }
  out.push_back({kOrdinalColumn, kOrdinalColumn, StagedColumn::From::kOrdinal, 0});
}

// The staged form of one kind's rows: its columns, its set-based statements,
// and how many target rows they must change in all.
struct KindPlan {
  // kind goes into the temp table's name. set_phase is reported once before the stage is created,
  // staging_phase while rows are being copied.
  std::string_view kind, set_phase, staging_phase;
  std::vector<StagedColumn> columns;
  // Run before the statements, from the stage's quoted name; a row it
  // returns (ordinal, matches) names the mutation whose row is not there as
  // it was read.
  std::function<std::string(const std::string&)> make_check = {};
  struct Statement {
    std::string sql;
    // Its count goes into the total that must equal the rows staged.
    bool counted = true;
    // Sent on its own should the statement fail: it turns IDENTITY_INSERT
    // off again.
    std::string identity_off = {};
  };
  // Builds the statements from the stage's quoted name; they run in the order returned, after the
  // check has passed.
  std::function<std::vector<Statement>(const std::string&)> make = {};
};

// As SELECT INTO makes it: a stage has an identity column when it copies
// the target's identity column once, under any name.
bool StageHasIdentity(const std::vector<StagedColumn>& columns, const std::string& identity) {
  if (identity.empty()) return false;
  // An update keyed on identity column id and changing name copies id once, so the stage inherits
  // the property. If id were also among the updated columns, it would be copied a second time as a
  // before-image, and SELECT INTO would then drop the property.
  return std::count_if(columns.begin(), columns.end(), [&](const StagedColumn& c) {
           return c.from != StagedColumn::From::kOrdinal && base::EqualFold(c.source, identity);
         }) == 1;
}

// Runs one kind from start to end: create the stage, fill it, check it, run the statements,
// compare the counts, drop it. The check must come before the statements, since they change the
// very values it compares. last_affected receives the count of the last statement run.
Result<void> ApplyKind(Tx& tx, const Context& ctx, const SQLClient& client,
                       const std::string& table, const KindPlan& plan,
                       std::span<const Mutation* const> batch, const ColumnTypeMap& types,
                       const std::string& identity, Progress& progress,
                       int64_t* last_affected = nullptr) {
  progress.Report(progress.staged, plan.set_phase);
  const std::string temp = TempTableName(plan.kind);
  const std::string stage = QuoteTempTable(temp);
  KO_TRY(CreateTempTableLike(tx, ctx, client, temp, table, plan.columns));
  if (!batch.empty()) {
    KO_TRY(BulkCopyMutations(tx, ctx, temp, plan.columns, batch, types,
                             StageHasIdentity(plan.columns, identity), plan.staging_phase,
                             progress));
  }
  if (plan.make_check) {
    KO_TRY(auto rows, tx.Query(ctx, plan.make_check(stage)));
    // No row means that every staged mutation found what it expected. A row stops the kind before
    // any of its statements has run.
    KO_TRY(bool found, rows->Next());
    if (found) {
      const auto row = rows->Current();
      KO_TRY(int64_t ordinal, ReadInt64(row[0]));
      KO_TRY(int64_t matched, ReadInt64(row[1]));
      // The ordinal comes back from the server and is about to index the batch, so its range is
      // tested first.
      if (ordinal < 0 || ordinal >= static_cast<int64_t>(batch.size())) {
        return Fail(fmt::format("staged row {} is not in the batch", ordinal));
      }
      return std::unexpected(WrongRowCountError(*batch[static_cast<size_t>(ordinal)], matched));
    }
    // The result set is closed before the next statement is sent on the same transaction.
    KO_TRY(rows->Close());
  }
  int64_t total = 0;
  for (const auto& statement : plan.make(stage)) {
    auto affected = tx.Exec(ctx, statement.sql);
    if (!affected) {
      // A statement that ends the batch on the server never reaches the
      // OFF after it, and the setting outlives the transaction on the
      // session, which goes back to the pool.
      if (!statement.identity_off.empty()) (void)tx.Exec(ctx, statement.identity_off);
      return std::unexpected(std::move(affected).error());
    }
    if (statement.counted) total += *affected;
    if (last_affected) *last_affected = *affected;
  }
  // The check above holds the rows it counted until the commit, so the
  // statements change exactly those; anything else is someone else's
  // write that got through.
  if (!batch.empty() && total != static_cast<int64_t>(batch.size())) {
    return Fail(fmt::format("{} of {} rows from key {} changed {} rows: a row changed since it was "
                            "read; run the sync again",
                            MutationKindName(batch.front()->Kind), batch.size(),
                            base::Quote(MutationDebugKey(*batch.front())), total));
  }
  // Reached only on success. After an error the rollback in Apply undoes the creation of the stage
  // too, as it belongs to the same transaction.
  KO_TRY(tx.Exec(ctx, "DROP TABLE " + stage));
  return {};
}

// Builds one plan for each kind that has mutations and hands it to ApplyKind. Inserts go first,
// and their replace-on-conflict delete can remove rows the updates still refer to, which is why
// the update plan has a fallback insert. The lambdas capture locals by reference, so a plan must
// not outlive this call.
Result<void> RunInTx(Tx& tx, const Context& ctx, const SQLClient& client, const std::string& table,
                     const Strings& keys, const Strings& insert_columns,
                     const Strings& update_columns, const Strings& replace_on_conflict,
                     std::span<const Mutation* const> inserts,
                     std::span<const Mutation* const> updates,
                     std::span<const Mutation* const> deletes, const ColumnTypeMap& types,
                     const std::string& identity, Progress& progress) {
  const std::string target = client.QuoteIdentifierPath(table);
  // The server takes a value for an identity column only while the session
  // holds IDENTITY_INSERT on for the table, and for one table at a time.
  const bool names_identity =
      !identity.empty() &&
      std::any_of(insert_columns.begin(), insert_columns.end(),
                  [&](const std::string& c) { return base::EqualFold(c, identity); });
  // Wraps an insert in ON and OFF in one batch when it names the identity column, and hands back
  // the OFF by itself for ApplyKind to send after a failure. Other inserts pass through unchanged.
  auto identity_insert = [&](std::string insert) -> KindPlan::Statement {
    if (!names_identity) return {std::move(insert)};
    const std::string off = "SET IDENTITY_INSERT " + target + " OFF";
    return {fmt::format("SET IDENTITY_INSERT {} ON; {}; {}", target, insert, off), true, off};
  };
  if (!inserts.empty()) {
    KindPlan plan{"ins", "set_insert", "staging_insert", RowColumns(insert_columns)};
    plan.make = [&](const std::string& stage) {
      std::vector<KindPlan::Statement> out;
      if (!replace_on_conflict.empty()) {
        // Clears the rows that would collide before the insert runs. It compares with the columns'
        // ordinary equality, so under a case-insensitive collation "ABC" also removes "abc". How
        // many rows it removes can't be known beforehand, so it stays out of the counted total.
        out.push_back({fmt::format("DELETE target FROM {} AS target INNER JOIN {} AS stage ON {}",
                                   target, stage,
                                   JoinEqualityClause(client, "target", "stage",
                                                      replace_on_conflict)),
                       false});
      }
      const std::string cols = client.JoinQuotedIdentifiers(insert_columns);
      out.push_back(identity_insert(
          fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", target, cols, cols, stage)));
      return out;
    };
    KO_TRY(ApplyKind(tx, ctx, client, table, plan, inserts, types, identity, progress));
  }
  // Key alone, without before-images: it tells a row that is gone from one that is still there
  // with other values.
  const std::string exact_key = StagedRowMatchClause(client, keys, {}, {}, types);
  // Key and before-image together: a target row matches only while every column to be updated
  // still holds the value that was read.
  const std::string match = StagedRowMatchClause(
      client, keys, update_columns, [&] {
        Strings aliases;
        for (size_t i = 0; i < update_columns.size(); ++i) aliases.push_back(BeforeImageColumn(i));
        return aliases;
      }(), types);
  // COUNT without GROUP BY yields a row even when nothing matches, so a staged row with no partner
  // shows up with n = 0 and isn't lost from the join. A count above 1 is reported in both modes.
  auto check = [&](const std::string& stage, bool absent_is_missing) {
    // UPDLOCK and HOLDLOCK keep every counted row, and the key ranges
    // around them, as counted until the transaction ends.
    std::string sql = fmt::format(
        "SELECT TOP 1 stage.[{0}], ko_check.[n] FROM {1} AS stage CROSS APPLY (SELECT COUNT(*) AS "
        "[n] FROM {2} AS target WITH (UPDLOCK, HOLDLOCK) WHERE {3}) AS ko_check WHERE ",
        kOrdinalColumn, stage, target, match);
    if (absent_is_missing) {
      // Zero matches are accepted here only if the key itself is gone, because the later insert
      // will put that row back. If the key is still there, its values have changed, and the
      // mutation is reported.
      sql += fmt::format(
          "ko_check.[n] > 1 OR (ko_check.[n] = 0 AND EXISTS (SELECT 1 FROM {} AS target WHERE "
          "{}))",
          target, exact_key);
    } else {
      sql += "ko_check.[n] <> 1";
    }
    // TOP 1 in ordinal order makes the mutation named in the error the earliest failing one in the
    // batch.
    return sql + fmt::format(" ORDER BY stage.[{}]", kOrdinalColumn);
  };
  if (!updates.empty()) {
    // Keys and new values are both read from the mutation's new row.
    Strings staged = keys;
    staged.insert(staged.end(), update_columns.begin(), update_columns.end());
    // The inserts above may have removed, by their replace-on-conflict
    // delete, rows that these updates were meant for: staged rows whose key
    // no longer exists are inserted instead of being lost. That needs every
    // insert column among the staged ones.
    const bool insert_missing =
        !replace_on_conflict.empty() && !insert_columns.empty() &&
        std::all_of(insert_columns.begin(), insert_columns.end(), [&](const std::string& c) {
          return std::find(staged.begin(), staged.end(), c) != staged.end();
        });
    KindPlan plan{"upd", "set_update", "staging_update", RowColumns(staged)};
    AddImageAndOrdinal(plan.columns, update_columns);
    plan.make_check = [&](const std::string& stage) { return check(stage, insert_missing); };
    plan.make = [&](const std::string& stage) {
      // This has to run before the fallback insert, which looks for keys that are absent. With
      // five updates of which two rows were removed earlier, UPDATE changes three and INSERT adds
      // two; the sum of five meets the count ApplyKind demands.
      std::vector<KindPlan::Statement> out{
          {fmt::format("UPDATE target SET {} FROM {} AS target INNER JOIN {} AS stage ON {}",
                       UpdateAssignmentClause(client, "target", "stage", update_columns), target,
                       stage, match)}};
      if (insert_missing) {
        const std::string cols = client.JoinQuotedIdentifiers(insert_columns);
        out.push_back(identity_insert(fmt::format(
            "INSERT INTO {} ({}) SELECT {} FROM {} AS stage WHERE NOT EXISTS (SELECT 1 FROM "
            "{} AS target WHERE {})",
            target, cols, cols, stage, target, exact_key)));
      }
      return out;
    };
    // Receives the fallback insert's count, as that is the plan's last statement. Without a
    // fallback no pointer is passed, because the last count would then be the UPDATE's.
    int64_t inserted = 0;
    KO_TRY(ApplyKind(tx, ctx, client, table, plan, updates, types, identity, progress,
                     insert_missing ? &inserted : nullptr));
    if (inserted > 0) progress.Report(inserted, kPhaseUpdatesInserted);
  }
  if (!deletes.empty()) {
    KindPlan plan{"del", "set_delete", "staging_delete", {}};
    for (size_t i = 0; i < keys.size(); ++i) {
      // A delete takes its key from KeyValue, with i as the position in it, so KeyValue must
      // follow the order of keys.
      plan.columns.push_back({keys[i], keys[i], StagedColumn::From::kKey, i});
    }
    AddImageAndOrdinal(plan.columns, update_columns);
    // Nothing puts a missing row back for a delete, so exactly one match is required.
    plan.make_check = [&](const std::string& stage) { return check(stage, false); };
    plan.make = [&](const std::string& stage) {
      return std::vector<KindPlan::Statement>{
          {fmt::format("DELETE target FROM {} AS target INNER JOIN {} AS stage ON {}", target,
                       stage, match)}};
    };
    KO_TRY(ApplyKind(tx, ctx, client, table, plan, deletes, types, identity, progress));
  }
  return {};
}

// Reads the column types, sorts the mutations by kind and owns the transaction around RunInTx. An
// unsupported kind is refused before the transaction begins. The three lists hold pointers into
// mutations, which has to stay alive and unmoved until the end.
Result<void> Apply(SQLClient& client, const Context& ctx, const std::string& table,
                   const Strings& keys, const Strings& insert_columns,
                   const Strings& update_columns, const Strings& replace_on_conflict,
                   std::span<const Mutation> mutations, const ColumnTypeReader& read_types,
                   const MutationProgressFunc& progress_fn, const BatchCheck& check = {}) {
  Progress progress{progress_fn, static_cast<int64_t>(mutations.size())};
  progress.Report(0, "starting");
  KO_TRY(const TargetColumns target, read_types());
  const ColumnTypeMap& types = target.types;

  std::vector<const Mutation*> inserts, updates, deletes;
  for (const auto& m : mutations) {
    switch (m.Kind) {
      case MutationKind::kInsert: inserts.push_back(&m); break;
      case MutationKind::kUpdate: updates.push_back(&m); break;
      case MutationKind::kDelete: deletes.push_back(&m); break;
      default:
        return Fail(
            fmt::format("unsupported mutation kind {}", base::Quote(MutationKindName(m.Kind))));
    }
  }

  KO_TRY(auto tx, client.pool().Begin(ctx));
  auto applied = RunInTx(*tx, ctx, client, table, keys, insert_columns, update_columns,
                         replace_on_conflict, inserts, updates, deletes, types, target.identity,
                         progress);
  // The optional check reads through the open transaction, so it sees the uncommitted changes, and
  // its failure undoes them like any other.
  if (applied && check) applied = check(client.ReaderIn(ctx, *tx, table, keys));
  if (!applied) {
    (void)tx->Rollback(ctx);
    return applied;
  }
  progress.Report(progress.total, "committing");
  KO_TRY(tx->Commit(ctx));
  // Sent only after the commit has succeeded; the full total alone doesn't mean the data is
  // stored, as "committing" reports it too.
  progress.Report(progress.total, "done");
  return {};
}

}  // namespace

Result<void> ApplyStaged(SQLClient& client, const Context& ctx, const std::string& table,
                         const Strings& keys, const Strings& insert_columns,
                         const Strings& update_columns, const Strings& replace_on_conflict,
                         std::span<const Mutation> mutations, const ColumnTypeReader& read_types,
                         const MutationProgressFunc& progress) {
  return Apply(client, ctx, table, keys, insert_columns, update_columns, replace_on_conflict,
               mutations, read_types, progress);
}

// The leading # makes the table local to the session, and the clock reading sets successive names
// apart. For kind ins the result is #ko_ins_ followed by nanoseconds since the epoch.
std::string TempTableName(std::string_view kind) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return fmt::format("#ko_{}_{}", kind, ns);
}

std::string QuoteTempTable(std::string_view name) {
  std::string out = "[";
  for (char c : name) {
    // Inside brackets a closing bracket is written twice, so a]b becomes [a]]b]. An opening
    // bracket needs no escape.
    if (c == ']') out += "]]";
    else out.push_back(c);
  }
  out.push_back(']');
  return out;
}

namespace {
// Pairs each column with itself on both sides: for a and b with the separator ", " it gives
// target.a = stage.a, target.b = stage.b, the columns quoted. The two aliases are inserted
// unquoted, and an empty list gives an empty string.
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

std::string UpdateAssignmentClause(const SQLClient& client, std::string_view target,
                                   std::string_view stage, const Strings& columns) {
  return PairClause(client, target, stage, columns, ", ");
}

std::string JoinEqualityClause(const SQLClient& client, std::string_view target,
                               std::string_view stage, const Strings& columns) {
  return PairClause(client, target, stage, columns, " AND ");
}

namespace {
// Types whose equality does not compare every byte: text under its
// collation (case, accents, trailing blanks), binary strings with their
// trailing zero bytes ignored, and the large types without an equality.
bool ComparedByBytes(std::string_view type) {
  static const char* const kTypes[] = {"CHAR",  "VARCHAR", "NCHAR", "NVARCHAR", "TEXT",
                                       "NTEXT", "XML",     "SYSNAME", "BINARY", "VARBINARY",
                                       "IMAGE"};
  // The comparison is exact, so the type must arrive trimmed and in upper case, as
  // StagedRowMatchClause prepares it.
  return std::any_of(std::begin(kTypes), std::end(kTypes),
                     [&](const char* t) { return type == t; });
}

std::string SameBytes(const std::string& a, const std::string& b) {
  // The cast makes "a" and "A" differ whatever the collation. SQL Server still treats 0x01 and
  // 0x0100 as equal, since it pads with zeros; their DATALENGTH of 1 and 2 tells them apart.
  return fmt::format(
      "CAST({0} AS VARBINARY(MAX)) = CAST({1} AS VARBINARY(MAX)) AND DATALENGTH({0}) = "
      "DATALENGTH({1})",
      a, b);
}
}  // namespace

std::string StagedRowMatchClause(const SQLClient& client, const Strings& keys,
                                 const Strings& image, const Strings& image_aliases,
                                 const ColumnTypeMap& types) {
  // Normalizes the type name for ComparedByBytes. An unknown column gives an empty type and so
  // gets the plain equality.
  auto type_of = [&](const std::string& column) {
    auto it = types.find(base::ToLower(column));
    return it == types.end() ? std::string() : base::ToUpper(base::TrimSpace(it->second));
  };
  // At least one key is needed, because every image term begins with AND. Key terms have no NULL
  // branch, so a NULL key matches nothing.
  std::string out;
  for (const auto& k : keys) {
    const std::string q = client.QuoteIdentifierPath(k);
    const std::string t = "target." + q, s = "stage." + q;
    if (!out.empty()) out += " AND ";
    // The plain equality stays first, for the key's index.
    out += fmt::format("{} = {}", t, s);
    if (ComparedByBytes(type_of(k))) out += " AND " + SameBytes(t, s);
  }
  for (size_t i = 0; i < image.size() && i < image_aliases.size(); ++i) {
    const std::string t = "target." + client.QuoteIdentifierPath(image[i]);
    const std::string s = "stage." + client.QuoteIdentifierPath(image_aliases[i]);
    const std::string same =
        ComparedByBytes(type_of(image[i])) ? "(" + SameBytes(t, s) + ")" : t + " = " + s;
    // Equality with NULL is never true in SQL, so a column that was NULL when read and still is
    // needs the second branch to count as unchanged. NULL on one side only remains a mismatch.
    out += fmt::format(" AND ({} OR ({} IS NULL AND {} IS NULL))", same, t, s);
  }
  return out;
}

bool IsTemporalDatabaseType(std::string_view database_type) {
  const std::string t = base::ToUpper(base::TrimSpace(database_type));
  return t == "DATE" || t == "TIME" || t == "DATETIME" || t == "DATETIME2" ||
         t == "SMALLDATETIME" || t == "DATETIMEOFFSET";
}

// Fits a value to what bulk copy expects for the column. Binary columns take bytes, text or NULL
// and refuse the rest; elsewhere bytes become text, and text for a date or time column is parsed.
// Numbers, booleans and NULL pass through for the other types.
Result<Value> CoerceBulkCopyArg(const Value& v, std::string_view database_type) {
  const std::string t = base::ToUpper(base::TrimSpace(database_type));
  if (IsBinaryDatabaseType(t)) {
    switch (v.kind()) {
      case Value::Kind::kNull:
      case Value::Kind::kBytes: return v;
      case Value::Kind::kText: return Value::FromBytes(v.as_text());
      default: return Fail(fmt::format("unable to convert {} to binary", KindTypeName(v)));
    }
  }
  if (v.kind() == Value::Kind::kBytes) {
    Value text = Value::Text(v.as_bytes());
    // Recurses once at most, since the value is text by now. This way a date that was delivered as
    // bytes is still parsed below.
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
  return v;
}

// Puts the column and row in front of a bulk copy error and keeps its kind. With staged columns id
// and name, "Invalid length for colid 2." turns into "column name, row ...: Invalid length". With
// neither a column nor a key to name, the error is returned as it was.
Error DecorateBulkCopyError(const Error& err, const Strings& staged_columns, const Mutation& m) {
  std::string message = err.Message();
  std::vector<std::string> parts;
  const int64_t colid = FindColid(message);
  // Server column numbers start at 1, hence the minus one below. A number outside the list leaves
  // the message whole, so its colid is still there to read.
  if (colid >= 1 && colid <= static_cast<int64_t>(staged_columns.size())) {
    parts.push_back("column " + staged_columns[static_cast<size_t>(colid - 1)]);
    message = SanitizeBulkCopyMessage(message);
  }
  std::string key = MutationDebugKey(m);
  if (!key.empty()) parts.push_back("row " + key);
  if (parts.empty()) return err;
  return Error(fmt::format("{}: {}", base::Join(parts, ", "), message), err.Kind());
}

Result<void> ApplyMutationsSQLServer(SQLClient& client, const Context& ctx,
                                     const std::string& table, const Strings& keys,
                                     const Strings& insert_columns,
                                     const Strings& update_columns,
                                     const Strings& replace_on_conflict,
                                     std::span<const Mutation> mutations,
                                     const MutationProgressFunc& progress,
                                     const BatchCheck& check) {
  // Called by Apply before the transaction begins, so both lookups finish first and an error in
  // either ends the run with nothing to roll back.
  auto read_types = [&]() -> Result<TargetColumns> {
    KO_TRY(auto columns, client.Schema(ctx, table));
    TargetColumns target;
    // Keys are stored in lower case because TypeOf and StagedRowMatchClause look names up that
    // way.
    for (const auto& c : columns) target.types[base::ToLower(c.Name)] = c.DatabaseType;
    KO_TRY(auto generated, client.GeneratedColumns(ctx, table));
    for (const auto& g : generated) {
      // This name decides whether inserts are wrapped in IDENTITY_INSERT and whether the bulk copy
      // keeps identity values; left empty, neither happens.
      if (g.IdentityAlways) target.identity = g.Name;
    }
    return target;
  };
  return Apply(client, ctx, table, keys, insert_columns, update_columns,
                                replace_on_conflict, mutations, read_types, progress, check);
}

}  // namespace kelpotter::datasource::sqlserver
