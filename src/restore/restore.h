// The restore engine: replays a backup file of a sync or a dedupe on one
// datasource. A JSON Lines file of backup records is turned record by record
// into the inverse operation (a deleted row is inserted again, an inserted
// row is deleted, an updated row gets its old values back); an undo SQL
// script is run statement by statement as it stands. Without Apply it only
// reads, counts and samples; with Apply and Transaction every operation
// runs in one transaction that commits whole or not at all.
//
// Before anything runs, every record is checked once into the step that
// replays it: its names against the table's catalogue, its values against
// the column types, its stored check against the one its values give, and
// the row against what the backup says: as its run left it (undone), as it
// was before (already restored: skipped), or changed since (named; an
// applying run refuses). No SQL text of the file is run but an undo
// script's own statements; every lookup is built from validated values.
//
// The engine keeps nothing between calls and runs on the caller's thread;
// Progress is called synchronously.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "config/kinds.h"
#include "datasource/client.h"
#include "base/printf.h"

namespace kelpotter::restore {

// A progress message as a format and its arguments; absent means silent.
using ProgressFunc =
    std::function<void(std::string_view format, std::span<const base::FormatArg> args)>;

struct Options {
  std::string InputFile;    // opened exactly as written
  std::optional<config::BackupFormat> InputFormat;  // absent: chosen from the file name
  int64_t SampleLimit = 0;  // not positive: no samples
  bool Transaction = false;
  bool VerifyOnly = false;
  bool Apply = false;
  ProgressFunc Progress;
};

struct Summary {
  int64_t Records = 0;
  int64_t PlannedStatements = 0;
  int64_t PlannedInserts = 0;
  int64_t PlannedUpdates = 0;
  int64_t PlannedDeletes = 0;
  int64_t AppliedStatements = 0;
  int64_t AppliedInserts = 0;
  int64_t AppliedUpdates = 0;
  int64_t AppliedDeletes = 0;
  // Records whose undo the table holds already (an earlier restore of the
  // same file got that far): skipped, neither planned nor applied.
  int64_t AlreadyRestored = 0;
  // Records whose row changed since the backup's run: neither as the run
  // left it nor as it was before. An applying run refuses them.
  int64_t ChangedRows = 0;
};

// A row that changed since the backup's run: what the table holds where
// the backup expected the row as its run left it. Column is empty when the
// row as a whole is there or missing against the backup.
struct ChangedRow {
  std::string Table;
  std::string Key;
  std::string Column;
  std::string TableValue;
  std::string Expected;
};

// One planned operation: a JSON Lines record gives its table and key, an
// SQL line its statement.
struct Sample {
  std::string Action;  // "insert", "update", "delete" or, for SQL, "statement"
  std::string Table;
  std::string Key;
  std::string Statement;
};

struct Result {
  std::string Driver;
  std::string InputFile;
  std::string InputFormat;  // "sql" or "jsonl", as chosen
  bool VerifyOnly = false;
  bool Verified = false;  // set on every run that completes
  bool Apply = false;
  base::Instant StartedAt;
  base::Instant CompletedAt;
  restore::Summary Summary;
  std::vector<Sample> Samples;
  std::vector<ChangedRow> Changed;  // at most kMaxChangedRows of them
};

// The most changed rows a result names; Summary.ChangedRows counts them all.
inline constexpr size_t kMaxChangedRows = 100;

class Engine {
 public:
  kelpotter::Result<restore::Result> Run(const Context& ctx, datasource::Client& client,
                              const Options& options) const;
};

// The option when it names one, else SQL for a file whose name ends in
// ".sql" (any case), else JSON Lines.
config::BackupFormat NormalizedInputFormat(const std::string& file,
                                           std::optional<config::BackupFormat> format);

// The JSON form: members in field order, samples and changed rows left out
// when empty and a sample's empty table, key and statement left out.
base::json::Json ToJson(const Sample& s);
base::json::Json ToJson(const ChangedRow& c);
base::json::Json ToJson(const Result& r);

}  // namespace kelpotter::restore
