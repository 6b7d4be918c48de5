// The sync engine: brings the left (target) table in line with the right
// (source) table. Sync reads both descriptions, requires them to match,
// counts both sides and merges the two key-ordered row streams, planning an
// insert for every key only the right holds, an update for every key whose
// compared columns differ and a delete for every key only the left holds.
// Without Apply it only reports the plan. With Apply the plan is written in
// batches of WriteBatchSize mutations, each one transaction: every record
// of a batch goes to the backup callback first, then the batch is applied.
// A failure leaves the batches committed before it written, and the error
// says how many and what they held.
//
// With InsertOnly and a blank key, rows are matched by their whole contents
// instead and only inserts are planned.
//
// With a row filter, the left is brought in line for every key that either
// side's filter selects: a key (or, without a key, a row) that only one
// side's filtered read holds is looked up on the other side without the
// filter before it is planned, and becomes an update or an unchanged row
// when that side holds it. Without a filter nothing is looked up.
//
// Sync keeps nothing between calls. Threads: it merges, plans and writes
// on the caller's thread and calls its callbacks (progress, backup) there,
// synchronously in stream order. With a key, each side's row stream reads
// its next page (FetchRows, CountRowsForKey) on a thread of its own while
// the merge goes on, so the left client serves a page read ahead while the
// caller's thread writes a batch through it (FetchRowsMatching,
// ApplyMutations); the two calls hold different connections, and the read
// never sees a batch that is not yet committed (see client.h). The look-ups
// of a filtered sync (FetchRowsByKeys) ask both clients at once, the right
// one on a thread of its own that is joined before the plan goes on. Every
// such thread is joined before Sync returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/printf.h"
#include "base/timefmt.h"
#include "backup/backup.h"
#include "config/rules.h"
#include "datasource/client.h"
#include "datasource/value.h"
#include "diff/diff.h"
#include "diff/schema_diff.h"

namespace kelpotter::syncer {

// A progress message as a format (see progress_texts.h) and its arguments.
using ProgressFunc = diff::ProgressFunc;

// Typed database values by column name, as the left table stores them
// ("before") or as they are written ("after").
using ValueMap = backup::Values;

// One planned change, handed to the backup callback before the batch that
// holds it is applied: the backup package's record, filled as follows.
//   Mode "sync"; Table the left table as given; Kind "insert", "update" or
//   "delete"; Key the key text, the left row's for a delete, the right
//   row's otherwise; KeyColumns the key columns as the left table names
//   them, so that a restore finds them among the names of Before and After;
//   Before for a delete every column of the left row, for an update its key
//   and compared columns; After for an insert and an update the right row's
//   values, named as the left table names its columns.
// A left row that an insert's replace-on-conflict delete will remove is
// handed over too, as a "delete" of the whole row, after the batch's own
// records.
using BackupRecord = backup::Record;

// Receives one record per change; an error stops the sync before the
// batch is applied.
using BackupWriter = std::function<kelpotter::Result<void>(BackupRecord)>;

// Where a write batch stands, for the backup: every record of it has been
// handed over and it is about to be applied (kApplying: the records must be
// made durable now), it has committed (kCommitted), or its transaction was
// rolled back (kRolledBack: the apply failed with a known outcome).
// `committed` is the number of batches committed so far. An error stops
// the sync: at kApplying before the batch is applied, at kCommitted after
// it; at kRolledBack it is added to the apply's own failure.
enum class BatchStage { kApplying, kCommitted, kRolledBack };
using BackupBatchFunc = std::function<kelpotter::Result<void>(BatchStage, int64_t committed)>;

// KeyColumns empty only together with InsertOnly.
struct Options : diff::PairOptions {
  // Columns on which an insert first deletes the left rows holding the new
  // row's values.
  std::vector<std::string> ReplaceOnConflict;
  int64_t WriteBatchSize = 0;  // mutations per write batch; below 1: one each
  bool Apply = false;
  bool DeleteMissing = false;
  bool InsertOnly = false;
  // With Apply: the most inserts and updates, and deletes, that the run may
  // plan (0: no limit). Deletes count every key only the left holds, as
  // ToDelete does, also without DeleteMissing. The run stops before the
  // batch whose planning crossed a limit: nothing of that batch is written,
  // the batches before it stay written, and the error says so.
  int64_t MaxWrites = 0;
  int64_t MaxDeletes = 0;
  syncer::BackupWriter BackupWriter;  // may be empty
  BackupBatchFunc BackupBatch;        // may be empty
};

using TypeMismatch = diff::TypeMismatch;
using SchemaCheck = diff::SchemaCheck;

struct CountCheck {
  int64_t Left = 0;
  int64_t Right = 0;
};

struct Summary {
  int64_t Unchanged = 0;
  int64_t ToInsert = 0;
  int64_t ToUpdate = 0;
  int64_t ToDelete = 0;  // every left-only key, whether deleted or not
  // What the committed batches held. An update whose row an earlier
  // replace-on-conflict delete had removed is written as an insert and
  // counted as one.
  int64_t AppliedInserts = 0;
  int64_t AppliedUpdates = 0;
  int64_t AppliedDeletes = 0;
  // Planned values the left column would not store as they are; in the
  // JSON report only when there are some.
  int64_t Inexact = 0;
};

// A row of a sample: its key text and the display texts of its key and
// compared columns.
using RowSample = diff::RowSample;

struct UpdateSample {
  std::string Key;  // the right row's key text
  std::vector<std::string> MismatchedColumns;
  diff::ValueMap Left;
  diff::ValueMap Right;
};

// A right value that the left column would store as another value (a
// number rounded to the column's scale or float width, a moment cut to its
// fraction digits, a text cut to its length): the plan names it, and an
// apply run writes no batch that holds one.
struct InexactValue {
  std::string Key;     // the right row's key text
  std::string Column;  // as the left table names it
  std::string Value;   // the value as messages show it
  std::string Type;    // the left column's declared type
  std::string Why;     // what the column would keep of it

  bool operator==(const InexactValue&) const = default;
};

// The rows of another table (or of the left table itself) that a foreign
// key referencing the left table would change when the plan's deletes or
// key updates are written: an apply run refuses before its first write
// while any such row exists.
struct CascadedRows {
  std::string Constraint;
  std::string ChildTable;  // schema-qualified
  std::string Event;       // "delete" or "update"
  std::string Action;      // "CASCADE", "SET NULL" or "SET DEFAULT"
  int64_t Rows = 0;

  bool operator==(const CascadedRows&) const = default;
};

struct Samples {
  std::vector<RowSample> Insert;
  std::vector<RowSample> Delete;
  std::vector<UpdateSample> Update;
};

struct Result : diff::ReportHeader {
  std::vector<std::string> ReplaceOnConflict;
  bool Apply = false;
  bool DeleteMissing = false;
  SchemaCheck Schema;
  CountCheck Counts;
  syncer::Summary Summary;
  syncer::Samples Samples;
  // The first kInexactNamed of them, in plan order, whatever SampleLimit
  // says: each is a value the sync refuses to write.
  std::vector<InexactValue> Inexact;
  // One entry per foreign key and event that the plan's writes reach, in
  // the catalogue's order.
  std::vector<CascadedRows> Cascades;
};
inline constexpr size_t kInexactNamed = 100;

// The refusal of a plan whose inserts and updates exceed max_writes, or
// whose deletes exceed max_deletes (0: no limit; a plan equal to a limit
// passes; the write limit is looked at first); none when it keeps both.
std::optional<Error> ApplyLimitExceeded(const Summary& plan, int64_t max_writes,
                                        int64_t max_deletes);

class Engine {
 public:
  kelpotter::Result<syncer::Result> Sync(const Context& ctx, datasource::Client& left,
                                         datasource::Client& right, const Options& options) const;
};

// The schema check of a sync: the comparison of the two descriptions and
// the compared columns (left names, left schema order).
struct SyncSchema {
  SchemaCheck Check;
  diff::SchemaComparison Comparison;
};
kelpotter::Result<SyncSchema> ValidateSyncSchema(const std::vector<datasource::ColumnInfo>& left,
                                                 const std::vector<datasource::ColumnInfo>& right,
                                                 const std::vector<std::string>& key_columns,
                                                 const std::vector<std::string>& ignored_columns,
                                                 bool strict_types);

// The JSON form of the report: members in record order, empty optional
// members left out, maps with sorted keys.
base::json::Json ToJson(const SchemaCheck& check);
base::json::Json ToJson(const UpdateSample& sample);
base::json::Json ToJson(const InexactValue& value);
base::json::Json ToJson(const CascadedRows& rows);
base::json::Json ToJson(const Result& result);

}  // namespace kelpotter::syncer
