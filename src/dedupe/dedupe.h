// The dedupe engine: scans one table in key order and, for every key that
// more than one row shares, splits its rows into sets of identical rows
// (identical over every column that is not ignored). It counts and samples
// the duplicate groups (sets of two or more identical rows) and the
// conflicting key groups (keys whose rows are not all identical). With
// Apply it checks the delete limit and has the removal hand every row that
// it is about to delete to the backup callback, inside the removal's
// transaction and before anything is removed; rows that differ in a
// compared column are never removed.
//
// Run keeps nothing between calls. It calls its callbacks on the caller's
// thread, synchronously (the backup records in key order); its key-ordered
// scan reads its next page on a thread of its own meanwhile (as in diff.h),
// joined before Run returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "datasource/client.h"
#include "diff/diff.h"

namespace kelpotter::dedupe {

using ProgressFunc = diff::ProgressFunc;

// One row about to be removed: the backup package's record with Mode
// "dedupe", Kind "delete", the row's key text, every column of the row
// (ignored ones included) as Before, and Reason "identical_duplicate".
using BackupRecord = backup::Record;

// Receives one record per row that the removal then deletes, before
// anything is removed; an error stops the run with nothing removed.
using BackupWriter = std::function<kelpotter::Result<void>(const BackupRecord&)>;

// Called once, after the last backup record and before any row is removed:
// the records must be durable when it returns. An error removes nothing.
using BackupSync = std::function<kelpotter::Result<void>()>;

struct Options {
  std::string Table;
  std::string Key;  // comma-separated, as the user wrote it
  // Key as its validated record parsed it, in key order; when empty, Run
  // parses Key itself.
  std::vector<std::string> KeyColumns;
  std::vector<std::string> IgnoreColumns;
  std::string Where;
  int64_t BatchSize = 0;    // rows per page read; 1000 when not positive
  int64_t SampleLimit = 0;  // samples kept per list; none when not positive
  int64_t MaxDeletes = 0;   // with Apply; not positive: no limit
  bool Apply = false;
  dedupe::BackupWriter BackupWriter;  // may be empty
  dedupe::BackupSync BackupSync;      // may be empty; used only with BackupWriter
  ProgressFunc Progress;              // may be empty: silent
};

struct CountSummary {
  int64_t Rows = 0;  // rows of the table under the filter
};

struct Summary {
  int64_t DuplicateGroups = 0;       // sets of two or more identical rows
  int64_t ConflictingKeyGroups = 0;  // keys whose rows are not all identical
  int64_t DuplicateRows = 0;         // rows beyond the first of every set
  int64_t AppliedDeletedRows = 0;    // rows the removal deleted; 0 without Apply
};

struct DuplicateGroupSample {
  std::string Key;
  int64_t Occurrences = 0;
  int64_t DeletableRows = 0;
  diff::ValueMap Values;  // compared column -> display text of the set's first row
};

struct ConflictingGroupSample {
  std::string Key;
  int64_t DistinctRows = 0;
  int64_t TotalRows = 0;
  std::vector<diff::ValueMap> Representative;  // up to three distinct rows
};

struct Samples {
  std::vector<DuplicateGroupSample> DuplicateGroups;
  std::vector<ConflictingGroupSample> ConflictingKeyGroups;
};

struct Result {
  std::string Table;
  std::string Key;
  std::vector<std::string> IgnoredColumns;
  std::string Where;
  std::string Driver;
  bool Apply = false;
  base::Instant StartedAt;
  base::Instant CompletedAt;
  CountSummary Counts;
  dedupe::Summary Summary;
  dedupe::Samples Samples;
};

class Engine {
 public:
  kelpotter::Result<dedupe::Result> Run(const Context& ctx, datasource::Client& client,
                                        const Options& options) const;
};

// The JSON form of the report: members in record order, empty optional
// members left out, "samples" always written, maps with sorted keys.
base::json::Json ToJson(const DuplicateGroupSample& sample);
base::json::Json ToJson(const ConflictingGroupSample& sample);
base::json::Json ToJson(const Result& result);

}  // namespace kelpotter::dedupe
