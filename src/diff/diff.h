// The compare engine: whether one table holds the same rows in the left and
// the right database, and how they differ. Compare reads both descriptions,
// counts both sides and merges two key-ordered row streams (or, without a
// key, matches whole rows by signature). It keeps nothing between calls.
//
// Threads: Compare merges on the caller's thread and calls its callbacks
// there, synchronously in stream order. With a key, each side's row stream
// reads its next page (FetchRows, CountRowsForKey) on a thread of its own
// while the merge consumes the page before, so each client has at most one
// call in flight from its reader beside the caller's own (see client.h).
// Without a key, each side has two threads: a reader that streams the
// table (StreamRows) in batches, and a signer that normalises and signs each
// batch the reader hands it while the caller pairs the signed batches
// before; the reader alone calls the client, the signer touches only the
// rows it was handed, and the caller only signed batches (streamed_rows.h).
// Every such thread is joined before Compare returns, also when it fails
// or is cancelled.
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
#include "config/rules.h"
#include "datasource/client.h"
#include "diff/schema_diff.h"

namespace kelpotter::diff {

// A progress message as a format and its arguments; an absent callback
// means no message is formatted at all.
using ProgressFunc =
    std::function<void(std::string_view format, std::span<const base::FormatArg> args)>;

using ValueMap = std::map<std::string, std::string>;  // column -> display text

// One row difference.
struct MismatchRecord {
  std::string Category;  // "changed", "missing_in_right", "extra_in_right"
  std::string Key;
  std::vector<std::string> MismatchedColumns;
  ValueMap Values;  // missing / extra: every compared column
  ValueMap Left;    // changed: the mismatched columns of each side
  ValueMap Right;
  bool operator==(const MismatchRecord&) const = default;
};

// Receives every row difference as it is found; an error stops the compare
// and is returned as it is (wrapped only in a compare without key, for an
// extra row: "scan right rows: %w").
using MismatchWriter = std::function<kelpotter::Result<void>(const MismatchRecord&)>;

// What the compare and the sync engine take alike: the table on each side,
// how rows match, the row filter, the pace and the progress callback.
struct PairOptions {
  std::string LeftTable;
  std::string RightTable;
  std::string Key;                      // as written, for the report and the progress lines
  std::vector<std::string> KeyColumns;  // the key's columns; empty: match by whole-row contents
  bool StrictTypes = false;
  bool EmptyStringAsNull = false;
  std::vector<std::string> IgnoreColumns;
  std::vector<std::string> DateOnlyColumns;
  std::optional<config::DateTimeTimezoneMap> DateTimeTimezones;
  std::optional<config::EquivalentValueMap> EquivalentValues;
  std::string Where;
  int64_t ChunkSize = 0;    // base of the progress interval
  int64_t BatchSize = 0;    // rows per page read; 1000 when below 1
  int64_t SampleLimit = 0;  // samples kept per list; none when below 1
  ProgressFunc Progress;    // may be empty: silent
};

struct CompareOptions : PairOptions {
  diff::MismatchWriter MismatchWriter;
};

struct CountDiff {
  bool Match = false;
  int64_t Left = 0;
  int64_t Right = 0;
};

struct Summary {
  int64_t MatchedRows = 0;
  int64_t ChangedRows = 0;
  int64_t MissingInRight = 0;
  int64_t ExtraInRight = 0;
};

struct RowSample {
  std::string Key;
  ValueMap Values;
};

struct ChangedRowSample {
  std::string Key;
  std::vector<std::string> MismatchedColumns;
  ValueMap Left;
  ValueMap Right;
};

struct Samples {
  std::vector<RowSample> MissingInRight;
  std::vector<RowSample> ExtraInRight;
  std::vector<ChangedRowSample> Changed;
};

// What the compare and the sync report say alike about a run: the tables,
// how rows matched, the drivers, the row filter and the times.
struct ReportHeader {
  std::string Table;  // the left name when both names are equal ignoring case
  std::string LeftTable;
  std::string RightTable;
  std::string Key;
  bool StrictTypes = false;
  bool EmptyStringAsNull = false;
  std::vector<std::string> IgnoredColumns;
  std::vector<std::string> DateOnlyColumns;  // the operator's, then the automatic ones
  std::vector<std::string> EquivalentColumns;
  std::string LeftDriver;
  std::string RightDriver;
  std::string Where;
  base::Instant StartedAt;
  base::Instant CompletedAt;
};

// The header fields that follow from the options alone: the tables (Table
// only when both names are equal ignoring case), the key as written, the
// type and blank-text choices, the ignored and equivalence columns and the
// row filter. The engine adds the date-only columns, the drivers and the
// times.
ReportHeader HeaderFor(const PairOptions& o);

struct Result : ReportHeader {
  SchemaDiff Schema;
  CountDiff Counts;
  diff::Summary Summary;
  diff::Samples Samples;
  std::vector<std::string> ComparedCols;  // key columns, then compared columns

  // Schemas or counts differ, or a row is changed, missing or extra.
  bool HasDifferences() const;
};

class Engine {
 public:
  kelpotter::Result<diff::Result> Compare(const Context& ctx, datasource::Client& left,
                                          datasource::Client& right,
                                          const CompareOptions& options) const;
};

// The JSON forms of the report and of the mismatch file: members in record
// order, empty optional members left out, maps with sorted keys.
base::json::Json ToJson(const MismatchRecord& record);
base::json::Json ToJson(const RowSample& sample);
base::json::Json ToJson(const ChangedRowSample& sample);
base::json::Json ToJson(const Result& result);

// The report members that the compare and sync reports share. The sync
// report puts its own members between the groups, so each group is written
// on its own. First group: the tables, key and matching choices.
void WriteReportTables(base::json::Json& j, const ReportHeader& h);
// Second group: the equivalences, the drivers and the row filter.
void WriteReportSides(base::json::Json& j, const ReportHeader& h);
// Third group: the times of the run; the schema check follows it.
void WriteReportTimes(base::json::Json& j, const ReportHeader& h);

// An array of ToJson of every element, found next to the element's type.
template <typename T>
base::json::Json JsonList(const std::vector<T>& list) {
  base::json::Json a = base::json::Json::array();
  for (const auto& e : list) a.push_back(ToJson(e));
  return a;
}

// The progress interval of the compare and sync engines, from the chunk
// size and the larger of the two row counts.
int64_t ProgressIntervalForCount(int64_t chunk_size, int64_t larger_count);

}  // namespace kelpotter::diff
