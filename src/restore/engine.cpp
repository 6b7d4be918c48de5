#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <variant>
#include <map>
#include <set>
#include <unordered_map>

#include "backup/sql.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "datasource/sql/dialect.h"
#include "restore/internal.h"
#include "restore/restore.h"

namespace kelpotter::restore {
namespace {

using datasource::Client;
using datasource::RestoreExecutor;
using datasource::Row;
using datasource::RowShape;
using datasource::Strings;
using datasource::Value;
using internal::BackupRecord;


template <typename... Args>
void Report(const ProgressFunc& progress, std::string_view format, Args&&... args) {
  if (!progress) return;
  const base::FormatArg list[] = {base::FormatArg(std::forward<Args>(args))...,
                                  base::FormatArg(false)};
  progress(format, std::span<const base::FormatArg>(list, sizeof...(Args)));
}

// Every line of the file, trimmed, to fn with its number (from 1); reading
// errors after the lines before them were handled.
template <typename Fn>
kelpotter::Result<void> ForEachLine(const std::string& path, Fn&& fn) {
  internal::LineReader reader(backup::kMaxLineBytes);
  if (auto opened = reader.Open(path); !opened) {
    return FailWrap("open restore input", std::move(opened).error());
  }
  for (int64_t number = 1;; ++number) {
    auto line = reader.Next();
    if (!line) return FailWrap("read restore input", std::move(line).error());
    if (!*line) return {};
    KO_TRY(fn(number, base::TrimSpace(**line)));
  }
}

kelpotter::Result<internal::BackupRecord> DecodeLine(int64_t number, std::string_view line) {
  auto record = internal::ParseBackupRecord(line);
  if (!record) {
    return FailWrap(fmt::format("decode restore record: line {}", number),
                    std::move(record).error());
  }
  return record;
}

bool IsCommitMark(const internal::BackupRecord& r) {
  return base::TrimLower(r.Kind) == backup::kKindCommitted;
}

bool IsCommittingMark(const internal::BackupRecord& r) {
  return base::TrimLower(r.Kind) == backup::kKindCommitting;
}

bool IsStatementLine(std::string_view line) { return !line.empty() && !line.starts_with("--"); }

// Bytes that no undo statement of this program holds: a NUL (which ends
// a PostgreSQL statement where it stands, so that the rest of a WHERE
// clause would be lost), bytes that are not UTF-8, and the control
// characters each dialect's literals write as escapes. A file system that
// crashed leaves zero-filled regions; a line holding one must not run.
kelpotter::Result<void> CheckStatementBytes(int64_t number, std::string_view line,
                                            const datasource::Dialect& dialect) {
  auto refused = [&](size_t at) -> bool {
    const auto c = static_cast<unsigned char>(line[at]);
    if (c == 0 || c == '\r' || c == '\n') return true;
    if (c >= 0x20 && c != 0x7f) return false;
    if (dialect == datasource::Dialect::MySQL()) return c == '\t' || c == 0x1a;
    if (dialect == datasource::Dialect::SQLServer()) return c != '\t';
    return true;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    if (refused(i)) {
      return Fail(fmt::format("restore line {} holds the byte 0x{:02x} at offset {}, which no "
                              "statement of a backup holds; nothing was run",
                              number, static_cast<unsigned char>(line[i]), i));
    }
  }
  if (!base::ValidUTF8(line)) {
    return Fail(fmt::format("restore line {} is not valid UTF-8; nothing was run", number));
  }
  return {};
}

// What the whole file says before anything of it runs: whether it carries
// commit marks, where the last one stands, and what follows it. Records
// after the last commit mark belong to a batch that did not reach its
// mark: one that never started to commit (no mark that it was about to),
// or one caught between its COMMIT and its mark, which the table alone can
// tell; that is decided before anything runs (Decide).
struct Survey {
  bool marked = false;
  int64_t last_mark = 0;   // line number
  int64_t committed = -1;  // the batches its last commit mark counts
  // Whether the records carry their after-images: files written before
  // that hold none, and their records after the last mark are left alone.
  std::optional<bool> checked;
  // The records after the last commit mark: how many, whether their batch
  // was marked as about to commit, and their after-images.
  int64_t pending = 0;
  bool committing = false;
  std::vector<BackupRecord> checks;
  // Whether the file's lines carry checksums: those written before them
  // carry none, and then none of their lines may.
  std::optional<bool> summed;
  bool undo_pending = false;  // decided from the table: they are in it
  bool decided = false;       // Decide has said what it found
  bool Replays(int64_t number) const { return !marked || number <= last_mark || undo_pending; }

  kelpotter::Result<void> Damaged(int64_t number, std::string_view what) const {
    return Fail(fmt::format("restore line {}: {}; the file is damaged, nothing was run", number,
                            what));
  }
  // A line (JSON Lines) or a check line's JSON and its statement (SQL):
  // its checksum, when the file's lines carry them, must be the one of its
  // bytes.
  kelpotter::Result<void> Sum(int64_t number, std::string_view object,
                              std::string_view statement = {}) {
    auto split = backup::SplitSum(object);
    if (!summed) summed = split.has_value();
    if (*summed != split.has_value()) {
      return Damaged(number, split ? "a checksum where the file's lines carry none"
                                   : "a line without the checksum that the file's lines carry");
    }
    if (!split) return {};
    std::string covered = std::move(split->covered);
    if (!statement.empty()) {
      covered.push_back('\n');
      covered += statement;
    }
    if (backup::LineSum(covered) != split->sum) {
      return Damaged(number, statement.empty()
                                 ? "its bytes do not match its checksum (the line was changed)"
                                 : "the statement and its check line do not match their "
                                   "checksum (a line was changed)");
    }
    return {};
  }
  kelpotter::Result<void> CommitMark(int64_t number, int64_t batches) {
    const int64_t due = committed + 1;
    if (batches != due) {
      return Damaged(number, fmt::format("a commit mark of {} batches where {} is due", batches,
                                         due));
    }
    if (committed < 0 && pending > 0) {
      return Damaged(number, "records before the file's first mark");
    }
    // A file that marks its batches as about to commit marks every one.
    if (checked.value_or(false) && batches > 0 && !committing) {
      return Damaged(number, fmt::format("batch {} committed without the mark that it was "
                                         "about to",
                                         batches));
    }
    marked = true;
    last_mark = number;
    committed = batches;
    pending = 0;
    committing = false;
    checks.clear();
    return {};
  }
  kelpotter::Result<void> CommittingMark(int64_t number, int64_t batch, int64_t records) {
    if (committed < 0 || batch != committed + 1 || committing) {
      return Damaged(number, fmt::format("a mark that batch {} is about to commit where batch {} "
                                         "is due",
                                         batch, committed + 1));
    }
    if (records != pending) {
      return Damaged(number, fmt::format("batch {} holds {} record(s), its mark says {}", batch,
                                         pending, records));
    }
    committing = true;
    return {};
  }
  kelpotter::Result<void> Record(int64_t number, const BackupRecord& r) {
    if (committing) {
      return Damaged(number, fmt::format("a record after the mark that batch {} is about to "
                                         "commit",
                                         committed + 1));
    }
    if (!checked) checked = r.HasCheck;
    if (*checked != r.HasCheck) {
      return Damaged(number, r.HasCheck ? "an after-image where the file's records carry none"
                                        : "a record without the after-image that the file's "
                                          "records carry");
    }
    ++pending;
    if (r.HasCheck && marked) {
      BackupRecord image;
      image.Table = r.Table;
      image.CheckExpect = r.CheckExpect;
      image.CheckWhere = r.CheckWhere;
      checks.push_back(std::move(image));
    }
    return {};
  }
};

// Whether the pending batch is in the table: each record's after-image is
// counted. All there: it committed, and it is undone with the rest; none:
// it was rolled back, and it is skipped; anything else is refused.
kelpotter::Result<void> Decide(const Context& ctx, Client& client, const Options& o,
                               Survey& survey) {
  if (!survey.marked || survey.pending == 0 || !survey.checked.value_or(false)) return {};
  const int64_t batch = survey.committed + 1;
  std::map<std::pair<std::string, std::string>, int64_t> group;  // dedupe twins per after-image
  for (const auto& c : survey.checks) {
    if (c.CheckExpect == backup::kExpectOne) ++group[{c.Table, c.CheckWhere}];
  }
  std::map<std::pair<std::string, std::string>, int64_t> counted;
  int64_t there = 0, absent = 0, neither = 0;
  for (const auto& c : survey.checks) {
    auto key = std::make_pair(c.Table, c.CheckWhere);
    auto it = counted.find(key);
    if (it == counted.end()) {
      auto n = client.RowCount(ctx, c.Table, c.CheckWhere);
      if (!n) {
        return FailWrap(fmt::format("look in table {} for batch {} of the backup", c.Table, batch),
                        std::move(n).error());
      }
      it = counted.emplace(key, *n).first;
    }
    const int64_t rows = it->second;
    if (c.CheckExpect == backup::kExpectPresent) {
      ++(rows >= 1 ? there : absent);
    } else if (c.CheckExpect == backup::kExpectAbsent) {
      ++(rows == 0 ? there : absent);
    } else if (rows == 1) {
      ++there;
    } else if (rows == 1 + group[key]) {
      ++absent;
    } else {
      ++neither;
    }
  }
  const int64_t records = static_cast<int64_t>(survey.checks.size());
  survey.decided = true;
  if (neither > 0 || (there > 0 && absent > 0)) {
    return Fail(fmt::format("batch {} of the backup is in the table only in part: {} of its {} "
                            "record(s) are, {} are not{}; restore cannot tell what to undo, "
                            "nothing was run",
                            batch, there, records, absent,
                            neither > 0 ? fmt::format(", {} match neither", neither) : ""));
  }
  if (there == 0) {
    Report(o.Progress,
           survey.committing
               ? "batch %d was about to commit when its run ended, and none of its %d record(s) "
                 "is in the table: it was rolled back and is skipped"
               : "batch %d never started to commit, and none of its %d record(s) is in the "
                 "table: it is skipped",
           batch, records);
    return {};
  }
  if (!survey.committing) {
    return Fail(fmt::format("the backup ends inside batch {} before it was about to commit, yet "
                            "all {} of its record(s) are in the table: lines of the file are "
                            "lost; nothing was run",
                            batch, records));
  }
  survey.undo_pending = true;
  Report(o.Progress,
         "batch %d was about to commit when its run ended, and all %d of its record(s) are in "
         "the table: it committed and is undone with the rest",
         batch, records);
  return {};
}

void CountPlanned(Summary& s, std::string_view action) {
  ++s.Records;
  ++s.PlannedStatements;
  if (action == "insert") ++s.PlannedInserts;
  if (action == "update") ++s.PlannedUpdates;
  if (action == "delete") ++s.PlannedDeletes;
}

void CountApplied(Summary& s, std::string_view action) {
  ++s.AppliedStatements;
  if (action == "insert") ++s.AppliedInserts;
  if (action == "update") ++s.AppliedUpdates;
  if (action == "delete") ++s.AppliedDeletes;
}

void AddSample(restore::Result& r, int64_t limit, Sample s) {
  if (limit > 0 && static_cast<int64_t>(r.Samples.size()) < limit) {
    r.Samples.push_back(std::move(s));
  }
}

bool ReportsProgress(int64_t records) { return records == 1 || records % 100 == 0; }

std::string ClassifyStatement(std::string_view line) {
  if (backup::IsKeepIdentityInsert(line)) return "insert";
  size_t end = 0;
  while (end < line.size()) {
    size_t n = 1;
    if (base::IsWhiteSpace(base::DecodeRune(line, end, &n))) break;
    end += n;
  }
  std::string word = base::ToUpper(line.substr(0, end));
  if (word == "DELETE") return "delete";
  if (word == "INSERT") return "insert";
  if (word == "UPDATE") return "update";
  return "statement";
}

struct RunState {
  const Context& ctx;
  Client& client;
  const Options& options;
  restore::Result& result;
  Survey survey;
};

void ReportSkipped(const Options& o, int64_t skipped, std::string_view what) {
  if (skipped == 0) return;
  Report(o.Progress,
         what == "statement"
             ? "skipped %d statement(s) after the last committed batch: that batch was rolled back"
             : "skipped %d record(s) after the last committed batch: that batch was rolled back",
         skipped);
}

kelpotter::Result<void> RunSQL(RunState& run, RestoreExecutor& exec) {
  Report(run.options.Progress, "reading SQL restore file");
  Summary& s = run.result.Summary;
  int64_t skipped = 0;
  KO_TRY(ForEachLine(run.options.InputFile,
                     [&](int64_t number, std::string_view line) -> kelpotter::Result<void> {
    if (!IsStatementLine(line)) return {};
    if (!run.survey.Replays(number)) {
      ++skipped;
      return {};
    }
    // The script's own session setup runs first but is no undo step.
    if (datasource::Dialect::IsSessionStatement(line)) {
      if (!run.options.Apply) return {};
      if (auto done = exec.ExecStatement(run.ctx, std::string(line)); !done) {
        return FailWrap("execute restore statement", std::move(done).error());
      }
      return {};
    }
    std::string action = ClassifyStatement(line);
    CountPlanned(s, action);
    AddSample(run.result, run.options.SampleLimit,
              Sample{.Action = action, .Table = {}, .Key = {}, .Statement = std::string(line)});
    if (!run.options.Apply) return {};
    if (auto done = exec.ExecStatement(run.ctx, std::string(line)); !done) {
      return FailWrap("execute restore statement", std::move(done).error());
    }
    CountApplied(s, action);
    if (ReportsProgress(s.Records)) {
      Report(run.options.Progress, "restoring SQL statements: %d applied", s.AppliedStatements);
    }
    return {};
  }));
  if (!run.survey.decided) ReportSkipped(run.options, skipped, "statement");
  Report(run.options.Progress, "restore finished: %d statement(s)", s.PlannedStatements);
  return {};
}

// The action that undoes a record.
kelpotter::Result<std::string> ClassifyBackupAction(const BackupRecord& r) {
  std::string mode = base::TrimLower(r.Mode);
  if (mode == "sync") {
    std::string kind = base::TrimLower(r.Kind);
    if (kind == "delete") return std::string("insert");
    if (kind == "insert") return std::string("delete");
    if (kind == "update") return std::string("update");
  } else if (mode == "dedupe") {
    if (base::TrimLower(r.Kind) == "delete") return std::string("insert");
  }
  return Fail(fmt::format("unsupported restore record mode={} kind={}", base::Quote(r.Mode),
                          base::Quote(r.Kind)));
}

using ColumnSet = std::set<std::string, std::less<>>;

class SchemaCache {
 public:
  SchemaCache(const Context& ctx, Client& client) : ctx_(ctx), client_(client) {}

  // The table's column names, trimmed and lower-cased; read once per table
  // text as written.
  kelpotter::Result<const ColumnSet*> Columns(const std::string& table) {
    if (auto it = tables_.find(table); it != tables_.end()) return &it->second;
    KO_TRY(auto columns, client_.Schema(ctx_, table));
    ColumnSet out;
    for (const auto& c : columns) out.insert(base::TrimLower(c.Name));
    return &tables_.emplace(table, std::move(out)).first->second;
  }

 private:
  const Context& ctx_;
  Client& client_;
  std::unordered_map<std::string, ColumnSet> tables_;
};

// The computed and always-identity columns of each table a run writes, read
// once per table text as written.
class GeneratedCache {
 public:
  GeneratedCache(const Context& ctx, Client& client) : ctx_(ctx), client_(client) {}

  kelpotter::Result<const std::vector<datasource::GeneratedColumn>*> Of(const std::string& table) {
    if (auto it = tables_.find(table); it != tables_.end()) return &it->second;
    auto read = client_.GeneratedColumns(ctx_, table);
    if (!read) {
      return FailWrap(fmt::format("read generated columns of table {}", table),
                      std::move(read).error());
    }
    return &tables_.emplace(table, std::move(*read)).first->second;
  }

 private:
  const Context& ctx_;
  Client& client_;
  std::unordered_map<std::string, std::vector<datasource::GeneratedColumn>> tables_;
};

bool IsKeyColumn(const BackupRecord& r, std::string_view lower) {
  return std::any_of(r.KeyColumns.begin(), r.KeyColumns.end(),
                     [&](const std::string& k) { return base::TrimLower(k) == lower; });
}

// What the database fills itself is not written back: a computed column is
// computed again from the row, and an identity that is no key column can
// never have been changed by an update. (Backups of this program leave
// them out already; older ones still hold them.)
void DropGenerated(std::string_view action, const std::vector<datasource::GeneratedColumn>& gen,
                   BackupRecord& r) {
  if (action == "delete") return;
  std::erase_if(r.Before, [&](const auto& entry) {
    const std::string lower = base::TrimLower(entry.first);
    return std::any_of(gen.begin(), gen.end(), [&](const datasource::GeneratedColumn& g) {
      if (base::TrimLower(g.Name) != lower) return false;
      return g.Computed || (action == "update" && g.IdentityAlways && !IsKeyColumn(r, lower));
    });
  });
}

Error VerifyError(const BackupRecord& r, std::string what) {
  return Error(fmt::format("verify restore record for table {}: {}", r.Table, what));
}

template <typename Columns, typename Names>
kelpotter::Result<void> EnsureColumnsExist(const BackupRecord& r, const Columns& columns,
                                const Names& names) {
  for (const auto& entry : names) {
    const std::string& name = [&]() -> const std::string& {
      if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, std::string>) {
        return entry;
      } else {
        return entry.first;
      }
    }();
    if (!columns.contains(base::TrimLower(name))) {
      return Fail(VerifyError(r, fmt::format("column {} does not exist", base::Quote(name))));
    }
  }
  return {};
}

// Whether an insert writes a value of an always-identity column, which SQL
// Server takes only in its keep-identity form.
bool WritesIdentity(std::string_view action, const std::vector<datasource::GeneratedColumn>& gen,
                    const BackupRecord& r) {
  if (action != "insert") return false;
  for (const auto& g : gen) {
    if (!g.IdentityAlways) continue;
    const std::string lower = base::TrimLower(g.Name);
    for (const auto& [name, _] : r.Before) {
      if (base::TrimLower(name) == lower) return true;
    }
  }
  return false;
}

kelpotter::Result<void> ValidateBackupRecord(SchemaCache& cache, std::string_view action,
                                             const BackupRecord& r) {
  auto columns = cache.Columns(r.Table);
  if (!columns) {
    return FailWrap(fmt::format("verify restore record for table {}", r.Table),
                    std::move(columns).error());
  }
  const auto& set = **columns;
  if (action == "delete") {
    if (r.After.empty()) return Fail(VerifyError(r, "missing after values"));
    KO_TRY(EnsureColumnsExist(r, set, r.KeyColumns));
    return EnsureColumnsExist(r, set, r.After);
  }
  if (action == "insert") return EnsureColumnsExist(r, set, r.Before);
  if (r.KeyColumns.empty()) return Fail(VerifyError(r, "missing key columns"));
  KO_TRY(EnsureColumnsExist(r, set, r.KeyColumns));
  return EnsureColumnsExist(r, set, r.Before);
}

Row MakeRow(const backup::Values& values, Strings* names) {
  names->clear();
  names->reserve(values.size());
  for (const auto& [name, _] : values) names->push_back(name);
  Row row(std::make_shared<RowShape>(*names));
  size_t i = 0;
  for (const auto& [_, value] : values) row.SetCell(i++, value, std::string(), std::string());
  return row;
}

// The key values under exactly the key columns' names; the first missing
// column otherwise.
std::variant<std::vector<Value>, std::string> KeyValues(const Strings& keys,
                                                        const backup::Values& values) {
  std::vector<Value> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto it = values.find(k);
    if (it == values.end()) return k;
    out.push_back(it->second);
  }
  return out;
}

Strings NonKeyColumns(const backup::Values& values, const Strings& keys) {
  std::set<std::string, std::less<>> key_set;
  for (const auto& k : keys) key_set.insert(base::TrimLower(k));
  Strings out;
  for (const auto& [name, _] : values) {
    if (!key_set.contains(base::TrimLower(name))) out.push_back(name);
  }
  return out;
}

Error ActionError(std::string_view action, const std::string& table, Error cause) {
  if (action == "insert") return Wrap(fmt::format("restore insert into {}", table), cause);
  if (action == "delete") return Wrap(fmt::format("restore delete from {}", table), cause);
  return Wrap(fmt::format("restore update on {}", table), cause);
}

// What running the record needs before it reaches the database: the values
// its action reads, its key values, and names that can stand in SQL. The
// failures are those that running it would report.
kelpotter::Result<void> CheckRecord(std::string_view action, const BackupRecord& r) {
  const backup::Values* values = &r.Before;
  if (action == "insert" && r.Before.empty()) {
    return Fail(fmt::format("restore insert for table {} is missing before values", r.Table));
  }
  if (action == "delete") {
    if (r.After.empty()) {
      return Fail(fmt::format("restore delete for table {} is missing after values", r.Table));
    }
    values = &r.After;
  }
  if (action == "update") {
    if (r.KeyColumns.empty()) {
      return Fail(fmt::format("restore update for table {} is missing key columns", r.Table));
    }
    if (r.Before.empty()) {
      return Fail(fmt::format("restore update for table {} is missing before values", r.Table));
    }
    auto keys = KeyValues(r.KeyColumns, r.Before);
    if (std::holds_alternative<std::string>(keys) && !r.After.empty()) {
      keys = KeyValues(r.KeyColumns, r.After);
    }
    if (auto* missing = std::get_if<std::string>(&keys)) {
      return FailWrap(fmt::format("restore update for table {}", r.Table),
                      Error(fmt::format("missing key column {}", base::Quote(*missing))));
    }
  }
  auto named = [&]() -> kelpotter::Result<void> {
    KO_TRY(config::ValidateIdentifierPath(r.Table, "table"));
    for (const auto& [name, _] : *values) KO_TRY(config::ValidateIdentifierPath(name, "column"));
    if (action != "insert") {
      for (const auto& k : r.KeyColumns) KO_TRY(config::ValidateIdentifierPath(k, "key"));
    }
    return {};
  }();
  if (!named) return Fail(ActionError(action, r.Table, std::move(named).error()));
  return {};
}

kelpotter::Result<void> ApplyBackupRecord(const Context& ctx, RestoreExecutor& exec,
                                          const std::string& driver, std::string_view action,
                                          const BackupRecord& r, bool keep_identity) {
  Strings names;
  if (action == "insert") {
    if (r.Before.empty()) {
      return Fail(fmt::format("restore insert for table {} is missing before values", r.Table));
    }
    Row row = MakeRow(r.Before, &names);
    auto done = keep_identity ? exec.InsertRowKeepingIdentity(ctx, r.Table, names, row)
                              : exec.InsertRow(ctx, r.Table, names, row);
    if (!done) {
      return FailWrap(fmt::format("restore insert into {}", r.Table), std::move(done).error());
    }
    return {};
  }
  if (action == "delete") {
    if (r.After.empty()) {
      return Fail(fmt::format("restore delete for table {} is missing after values", r.Table));
    }
    kelpotter::Result<void> done;
    auto keys = r.KeyColumns.empty() ? std::variant<std::vector<Value>, std::string>(std::string())
                                     : KeyValues(r.KeyColumns, r.After);
    if (auto* values = std::get_if<std::vector<Value>>(&keys)) {
      done = exec.DeleteRow(ctx, r.Table, r.KeyColumns, *values);
    } else {
      // Without a usable key only one of several identical rows may go: the
      // undone insert added one row, and its twins were there before.
      auto statement =
          backup::DeleteOneRowStatement(datasource::Dialect::ForDriver(driver), r.Table, r.After);
      if (statement) {
        done = exec.ExecStatement(ctx, *statement);
      } else {
        done = Fail(std::move(statement).error());
      }
    }
    if (!done) {
      return FailWrap(fmt::format("restore delete from {}", r.Table), std::move(done).error());
    }
    return {};
  }
  if (r.KeyColumns.empty()) {
    return Fail(fmt::format("restore update for table {} is missing key columns", r.Table));
  }
  if (r.Before.empty()) {
    return Fail(fmt::format("restore update for table {} is missing before values", r.Table));
  }
  auto keys = KeyValues(r.KeyColumns, r.Before);
  if (std::holds_alternative<std::string>(keys) && !r.After.empty()) {
    keys = KeyValues(r.KeyColumns, r.After);
  }
  if (auto* missing = std::get_if<std::string>(&keys)) {
    return FailWrap(fmt::format("restore update for table {}", r.Table),
                    Error(fmt::format("missing key column {}", base::Quote(*missing))));
  }
  Row row = MakeRow(r.Before, &names);
  row.KeyRaw = std::move(std::get<std::vector<Value>>(keys));
  if (auto done = exec.UpdateRow(ctx, r.Table, NonKeyColumns(r.Before, r.KeyColumns),
                                 r.KeyColumns, row);
      !done) {
    return FailWrap(fmt::format("restore update on {}", r.Table), std::move(done).error());
  }
  return {};
}

kelpotter::Result<void> RunJSONL(RunState& run, RestoreExecutor& exec) {
  const Options& o = run.options;
  Report(o.Progress, "reading JSONL restore backup");
  std::optional<SchemaCache> verify_cache;
  if (o.VerifyOnly) {
    verify_cache.emplace(run.ctx, run.client);
    Report(o.Progress, "verifying JSONL restore records against datasource schema");
  }
  const std::string driver = run.client.Driver();
  Summary& s = run.result.Summary;
  int64_t skipped = 0;
  GeneratedCache generated(run.ctx, run.client);
  KO_TRY(ForEachLine(o.InputFile,
                     [&](int64_t number, std::string_view line) -> kelpotter::Result<void> {
    if (line.empty()) return {};
    if (!run.survey.Replays(number)) {
      ++skipped;
      return {};
    }
    KO_TRY(auto record, DecodeLine(number, line));
    if (IsCommitMark(record) || IsCommittingMark(record)) return {};
    KO_TRY(std::string action, ClassifyBackupAction(record));
    if (verify_cache) {
      KO_TRY(ValidateBackupRecord(*verify_cache, action, record));
    }
    // Verify-only reads the generated columns as the apply does, so that a
    // table it cannot read them from fails both alike.
    bool keep_identity = false;
    if (verify_cache || o.Apply) {
      KO_TRY(auto* gen, generated.Of(record.Table));
      DropGenerated(action, *gen, record);
      keep_identity = WritesIdentity(action, *gen, record);
    }
    CountPlanned(s, action);
    AddSample(run.result, o.SampleLimit,
              Sample{.Action = action, .Table = record.Table, .Key = record.Key, .Statement = {}});
    if (!o.Apply) return {};
    KO_TRY(ApplyBackupRecord(run.ctx, exec, driver, action, record, keep_identity));
    CountApplied(s, action);
    if (ReportsProgress(s.Records)) {
      Report(o.Progress, "restoring backup records: %d applied", s.AppliedStatements);
    }
    return {};
  }));
  if (!run.survey.decided) ReportSkipped(o, skipped, "record");
  Report(o.Progress, "restore finished: %d record(s)", s.Records);
  return {};
}

// The whole file read before the first statement runs: where its commit
// marks stand, every SQL line one statement, and, for an applying run,
// every JSON Lines record decoded and checked, so that a file that breaks
// off halfway changes nothing, with a transaction or without.
// The digits of a whole line part, or nothing.
std::optional<int64_t> Count(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

kelpotter::Result<void> SurveySQLComment(Survey& survey, std::optional<BackupRecord>& check,
                                         std::string& check_json, int64_t number,
                                         std::string_view line) {
  if (line.starts_with(backup::kSQLCheckMark)) {
    if (check) return survey.Damaged(number, "two after-image lines in a row");
    const std::string_view json = line.substr(std::string_view(backup::kSQLCheckMark).size());
    auto read = internal::ParseCheckLine(json);
    if (!read) return survey.Damaged(number, read.error().Message());
    check = std::move(*read);
    check_json = std::string(json);
    return {};
  }
  if (check) return survey.Damaged(number, "an after-image line not followed by its statement");
  if (line.starts_with(backup::kSQLCommittedMark)) {
    auto n = Count(line.substr(std::string_view(backup::kSQLCommittedMark).size()));
    if (!n) return survey.Damaged(number, "a commit mark without its count");
    return survey.CommitMark(number, *n);
  }
  if (line.starts_with(backup::kSQLCommittingMark)) {
    std::string_view rest = line.substr(std::string_view(backup::kSQLCommittingMark).size());
    size_t sep = rest.find(backup::kSQLCommittingRecords);
    std::optional<int64_t> batch, records;
    if (sep != std::string_view::npos) {
      batch = Count(rest.substr(0, sep));
      records = Count(rest.substr(sep + std::string_view(backup::kSQLCommittingRecords).size()));
    }
    if (!batch || !records) return survey.Damaged(number, "a malformed mark of a batch about to commit");
    return survey.CommittingMark(number, *batch, *records);
  }
  if (line.starts_with("-- kelp-otter")) return survey.Damaged(number, "an unknown mark");
  return {};
}

// The declared type of every column of each table a run writes, by the
// lower-cased name, read once per table text as written; empty for a
// client that reads no catalogue, and on a database whose texts are not
// checked.
class TypeCache {
 public:
  TypeCache(const Context& ctx, Client& client) : ctx_(ctx), client_(client) {
    const std::string driver = base::TrimLower(client.Driver());
    checked_ = driver == "postgres" || driver == "mysql";
  }

  kelpotter::Result<const std::map<std::string, datasource::ColumnType>*> Of(
      const std::string& table) {
    if (auto it = tables_.find(table); it != tables_.end()) return &it->second;
    std::map<std::string, datasource::ColumnType> types;
    if (checked_) {
      auto read = client_.ColumnCatalogue(ctx_, table);
      if (!read) {
        return FailWrap(fmt::format("verify restore record for table {}", table),
                        std::move(read).error());
      }
      for (auto& c : *read) {
        if (!c.Type.Base.empty()) types.emplace(base::TrimLower(c.Name), std::move(c.Type));
      }
    }
    return &tables_.emplace(table, std::move(types)).first->second;
  }

 private:
  const Context& ctx_;
  Client& client_;
  bool checked_ = false;
  std::unordered_map<std::string, std::map<std::string, datasource::ColumnType>> tables_;
};

// Every value of the record in the form this program writes for its
// column's type, so that no text the database would coerce finds a row.
kelpotter::Result<void> CheckCanonicalValue(
    const std::map<std::string, datasource::ColumnType>& columns, int64_t number,
    const std::string& name, const Value& value) {
  auto it = columns.find(base::TrimLower(name));
  if (it == columns.end()) return {};
  if (auto why = internal::NotCanonicalWhy(value, it->second)) {
    return Fail(fmt::format("restore line {}: column {}: {}; the file is damaged or was "
                            "changed, nothing was run",
                            number, base::Quote(name), *why));
  }
  return {};
}

kelpotter::Result<void> CheckCanonical(TypeCache& types, int64_t number, const BackupRecord& r) {
  KO_TRY(const auto* columns, types.Of(r.Table));
  if (columns->empty()) return {};
  for (const backup::Values* values : {&r.Before, &r.After}) {
    for (const auto& [name, value] : *values) {
      KO_TRY(CheckCanonicalValue(*columns, number, name, value));
    }
  }
  return {};
}

// The same for the values an undo DELETE or UPDATE compares and sets: a
// MySQL "WHERE `id` = '2abc'" would find row 2.
kelpotter::Result<void> CheckCanonicalStatement(TypeCache& types, int64_t number,
                                                std::string_view line,
                                                const datasource::Dialect& dialect) {
  if (dialect != datasource::Dialect::MySQL() && dialect != datasource::Dialect::Postgres()) {
    return {};
  }
  auto read = internal::ReadUndoStatementValues(line, dialect == datasource::Dialect::MySQL());
  if (!read || read->values.empty()) return {};
  KO_TRY(const auto* columns, types.Of(read->table));
  for (const auto& [name, value] : read->values) {
    KO_TRY(CheckCanonicalValue(*columns, number, name, value));
  }
  return {};
}

// The whole file read before the first statement runs: where its commit
// marks stand, every SQL line one whole statement of bytes a backup holds,
// and every JSON Lines record decoded (and checked, for an applying run),
// so that a file that breaks off halfway changes nothing, with a
// transaction or without.
kelpotter::Result<Survey> SurveyInput(const Context& ctx, Client& client, const Options& o,
                                      bool sql, const datasource::Dialect& dialect) {
  Survey survey;
  TypeCache types(ctx, client);
  std::optional<BackupRecord> check;  // SQL: the after-image of the next statement
  std::string check_json;             // and its line's JSON as written
  KO_TRY(ForEachLine(o.InputFile,
                     [&](int64_t number, std::string_view line) -> kelpotter::Result<void> {
    if (sql) {
      KO_TRY(CheckStatementBytes(number, line, dialect));
      if (line.empty()) return {};
      if (!IsStatementLine(line)) {
        return SurveySQLComment(survey, check, check_json, number, line);
      }
      if (!dialect.IsSingleStatement(line)) {
        return Fail(fmt::format(
            "restore line {} holds more than one statement; each line must be exactly one",
            number));
      }
      if (!dialect.IsWholeStatement(line)) {
        return Fail(fmt::format(
            "restore line {} is not one whole statement ending in \";\" (a line cut short or "
            "run together with another); nothing was run",
            number));
      }
      // The script's own session setup is no undo step.
      if (datasource::Dialect::IsSessionStatement(line)) return {};
      if (o.Apply || o.VerifyOnly) KO_TRY(CheckCanonicalStatement(types, number, line, dialect));
      BackupRecord record;
      if (check) {
        KO_TRY(survey.Sum(number, check_json, line));
        record = std::move(*check);
      }
      check.reset();
      return survey.Record(number, record);
    }
    if (line.empty()) return {};
    KO_TRY(survey.Sum(number, line));
    KO_TRY(auto record, DecodeLine(number, line));
    if (IsCommitMark(record)) return survey.CommitMark(number, record.Batches);
    if (IsCommittingMark(record)) {
      return survey.CommittingMark(number, record.Batch, record.Records);
    }
    KO_TRY(std::string action, ClassifyBackupAction(record));
    if (o.Apply) KO_TRY(CheckRecord(action, record));
    if (o.Apply || o.VerifyOnly) KO_TRY(CheckCanonical(types, number, record));
    return survey.Record(number, record);
  }));
  if (check) {
    return Fail("restore input ends with an after-image line without its statement; the file "
                "is damaged, nothing was run");
  }
  return survey;
}

}  // namespace

std::string NormalizedInputFormat(const std::string& file, const std::string& format) {
  std::string f = base::TrimLower(format);
  if (f == "sql" || f == "jsonl") return f;
  size_t dot = file.rfind('.');
  if (dot != std::string::npos && base::ToLower(base::TrimSpace(file.substr(dot))) == ".sql") {
    return "sql";
  }
  return "jsonl";
}

kelpotter::Result<restore::Result> Engine::Run(const Context& ctx, Client& client,
                                               const Options& options) const {
  restore::Result result;
  result.StartedAt = base::Now().UTC();
  result.Driver = client.Driver();
  result.InputFile = options.InputFile;
  result.InputFormat = NormalizedInputFormat(options.InputFile, options.InputFormat);
  result.VerifyOnly = options.VerifyOnly;
  result.Apply = options.Apply;

  const bool sql = result.InputFormat == "sql";
  // Verify-only checks its records against the schema as it reads them.
  KO_TRY(auto survey,
         SurveyInput(ctx, client, options, sql, datasource::Dialect::ForDriver(result.Driver)));
  KO_TRY(Decide(ctx, client, options, survey));
  RunState run{ctx, client, options, result, survey};
  auto reader = [&run, sql](RestoreExecutor& exec) {
    return sql ? RunSQL(run, exec) : RunJSONL(run, exec);
  };
  if (options.Apply && options.Transaction) {
    Report(options.Progress, "starting restore transaction");
    if (auto ran = client.RunInTransaction(ctx, reader); !ran) {
      if (!ran.error().Is(ErrorKind::kOutcomeUnknown)) {
        return std::unexpected(std::move(ran).error());
      }
      const int64_t applied = result.Summary.AppliedStatements;
      return Fail(Wrap(fmt::format("the restore transaction of {} statement{} was sent for commit "
                                   "and its answer was lost: whether it was applied is unknown; "
                                   "check the table before restoring again",
                                   applied, applied == 1 ? "" : "s"),
                       std::move(ran).error()));
    }
  } else if (auto ran = options.Apply ? client.RunInOneSession(ctx, reader) : reader(client);
             !ran) {
    // Statement by statement, each one is committed as it runs, all on the
    // one connection that ran the script's session setup (a pooled
    // connection opened later would lack its time zone and SQL mode). An
    // operator who stopped the restore, or whose restore failed, must know
    // how far it got.
    int64_t applied = result.Summary.AppliedStatements;
    if (!options.Apply || applied <= 0) return std::unexpected(std::move(ran).error());
    return Fail(Wrap(fmt::format("{} restore statement{} applied before this failure stay{} "
                                 "applied",
                                 applied, applied == 1 ? "" : "s", applied == 1 ? "s" : ""),
                     std::move(ran).error()));
  }
  result.Verified = true;
  result.CompletedAt = base::Now().UTC();
  return result;
}

}  // namespace kelpotter::restore
