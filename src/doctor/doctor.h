// The doctor: checks a left/right table pair before a compare or a sync
// from catalogue reads and aggregate queries alone (no table row is
// streamed), and writes nothing to either side. From the figures it
// derives a list of warnings; the pair is healthy when the list is empty.
// The planned run (apply, delete-missing, limits) only shapes the warnings.
//
// Run makes its client calls one after another on the caller's thread and
// keeps no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/options.h"
#include "datasource/client.h"
#include "diff/schema_diff.h"

namespace kelpotter::doctor {

// The settings of the planned sync are the operator's, unchanged.
struct Options : config::SyncSettings {
  std::string LeftTable;
  std::string RightTable;
  std::string Key;                      // as written, for the report; blank for none
  std::vector<std::string> KeyColumns;  // the key's columns
  std::vector<std::string> IgnoreColumns;
  std::string Where;  // as written; blank for none
  bool StrictTypes = false;
  int64_t SampleLimit = 0;  // duplicate-key samples kept per side
};

using TypeMismatch = diff::TypeMismatch;
using SchemaCheck = diff::SchemaCheck;

struct RowCounts {
  int64_t Left = 0;
  int64_t Right = 0;
};

struct DuplicateKeyCheck {
  bool Checked = false;  // the figures were read: only with a key
  int64_t DuplicateGroups = 0;
  int64_t DuplicateRows = 0;  // rows beyond the first of each group
  int64_t MaxGroupSize = 0;
  std::vector<std::string> Samples;
};

struct KeyIndexCheck {
  bool Checked = false;  // key columns were named
  bool Covered = false;
  int BestMatchPrefix = 0;           // most leading key columns one index matches
  std::vector<std::string> Indexes;  // summaries of the indexes reaching it
};

struct FilterIndexCheck {
  bool Checked = false;  // the filter names a column of the table
  bool Covered = false;
  std::vector<std::string> FilterColumns;
  std::vector<std::string> LeadingIndexes;
};

struct TableIndexCheck {
  bool Checked = false;
  int Total = 0;
  int Primary = 0;
  int Secondary = 0;
  int UniqueSecondary = 0;
};

struct Result {
  std::string LeftTable;
  std::string RightTable;
  std::string Key;
  std::string Where;
  bool Apply = false;
  bool DeleteMissing = false;
  bool InsertOnly = false;
  bool RequireWhere = false;
  int64_t MaxWrites = 0;
  int64_t MaxDeletes = 0;
  RowCounts Counts;
  SchemaCheck Schema;
  DuplicateKeyCheck LeftDuplicates;
  DuplicateKeyCheck RightDuplicates;
  KeyIndexCheck LeftKeyIndex;
  KeyIndexCheck RightKeyIndex;
  FilterIndexCheck LeftWhereIndex;
  FilterIndexCheck RightWhereIndex;
  TableIndexCheck LeftIndexes;
  std::vector<std::string> LeftTriggers;
  // The foreign keys that reference the left table.
  std::vector<datasource::ReferencingKey> LeftForeignKeys;
  std::vector<std::string> Warnings;
  bool Healthy = false;
};

class Engine {
 public:
  // A new result, or the error of the first step that failed (a client
  // call's error wrapped with the step, "inspect left schema: ..."); never
  // both, never a partial result.
  kelpotter::Result<doctor::Result> Run(const Context& ctx, datasource::Client& left,
                                        datasource::Client& right, Options options) const;
};

// The schema check: the shared comparison, without the compared columns.
kelpotter::Result<SchemaCheck> CompareSchemas(const std::vector<datasource::ColumnInfo>& left,
                                              const std::vector<datasource::ColumnInfo>& right,
                                              const std::vector<std::string>& key_columns,
                                              const std::vector<std::string>& ignored_columns,
                                              bool strict_types);

// "name (a,b)".
std::string IndexSummary(const datasource::IndexInfo& index);

// How far the indexes (catalogue order) cover the key columns (key order):
// the most leading key columns that one index matches, names compared
// trimmed and in any case, and every index that reaches that best.
KeyIndexCheck EvaluateKeyCoverage(const std::vector<datasource::IndexInfo>& indexes,
                                  const std::vector<std::string>& key_columns);

// The table's columns that the filter names, as the schema spells them, in
// order of first mention. Every identifier-like word of the filter counts,
// also inside quoted strings.
std::vector<std::string> FilterColumns(std::string_view where,
                                       const std::vector<datasource::ColumnInfo>& schema);

// Which indexes lead with one of the filter columns.
FilterIndexCheck EvaluateFilterCoverage(const std::vector<datasource::IndexInfo>& indexes,
                                        std::vector<std::string> filter_columns);

// The census of one table's indexes; only the primary mark makes a primary.
TableIndexCheck CountIndexes(const std::vector<datasource::IndexInfo>& indexes);

// The warnings of a filled result, in their fixed order.
std::vector<std::string> BuildWarnings(const Result& result);

// The JSON form: members in record order, empty texts, lists and zero
// limits left out where the form allows.
base::json::Json ToJson(const Result& result);

}  // namespace kelpotter::doctor
