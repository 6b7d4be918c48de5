/*
 * Checks a table pair before a sync or dedupe and turns what it finds into a list of plain-text
 * warnings. The run gathers facts from both clients (schema, row counts, indexes, duplicate keys,
 * and the left side's triggers and foreign keys), and small pure functions reduce the index lists
 * and the filter text to coverage checks. The facts and the caller's options meet in one result
 * record, which the warning builder reads last, so that record must be filled before it is called.
 * A result is healthy only when no warning came out.
 */
#include "doctor/doctor.h"

#include <algorithm>
#include <climits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/identifiers.h"

namespace kelpotter::doctor {

using datasource::ColumnInfo;
using datasource::IndexInfo;

namespace {

// A full-table scan becomes worth a warning from this many rows on.
constexpr int64_t kFullScanRows = 100000;
// Secondary index counts from which an apply run is warned. Eight are enough alone; five count
// only together with a trigger, so a table with a trigger and nine secondary indexes gets both
// warnings.
constexpr int kManySecondaryIndexes = 8;
constexpr int kSeveralSecondaryIndexes = 5;

// Index, key and schema names may differ in case or outer spaces between sources, so both are
// brought to one form before they are compared.
bool SameName(std::string_view a, std::string_view b) {
  return base::TrimLower(a) == base::TrimLower(b);
}

// ASCII letters only, whatever the locale. Any other byte, including those of a multi-byte UTF-8
// character, ends a word.
bool IsWordStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsWordChar(char c) { return IsWordStart(c) || (c >= '0' && c <= '9'); }

// Checked tells a measured zero from a check that was not run: the warnings look at the group
// count only when it is set.
DuplicateKeyCheck DuplicateCheck(datasource::DuplicateKeyStats stats) {
  DuplicateKeyCheck d;
  d.Checked = true;
  d.DuplicateGroups = stats.DuplicateGroups;
  d.DuplicateRows = stats.DuplicateRows;
  d.MaxGroupSize = stats.MaxGroupSize;
  d.Samples = std::move(stats.SampleKeys);
  return d;
}

// Words the two ways a key can be uncovered. For key columns a, b and an index on (a, c), one
// leading column matches and that index is named as the best match; for an index on (b, a) nothing
// matches and the second text is used.
std::string MissingKeyIndexText(std::string_view side, const KeyIndexCheck& check,
                                std::string_view key) {
  if (check.BestMatchPrefix > 0 && !check.Indexes.empty()) {
    return fmt::format(
        "{} table key is only partially indexed ({} leading column(s) matched of {}); best "
        "match: {}",
        side, check.BestMatchPrefix, key, base::Join(check.Indexes, "; "));
  }
  return fmt::format("{} table has no index that starts with the chosen key columns ({})", side,
                     key);
}

std::string MissingFilterIndexText(std::string_view side, const FilterIndexCheck& check) {
  return fmt::format(
      "{} table where columns ({}) are not the leading columns of any detected index; filtered "
      "scans may still be expensive",
      side, base::Join(check.FilterColumns, ", "));
}

// Clamps before narrowing, as a plain cast could wrap to an unrelated value: 3000000000 becomes
// 2147483647.
int SampleLimitArg(int64_t limit) {
  return static_cast<int>(std::clamp<int64_t>(limit, INT_MIN, INT_MAX));
}

}  // namespace

kelpotter::Result<SchemaCheck> CompareSchemas(const std::vector<ColumnInfo>& left,
                                              const std::vector<ColumnInfo>& right,
                                              const std::vector<std::string>& key_columns,
                                              const std::vector<std::string>& ignored_columns,
                                              bool strict_types) {
  KO_TRY(auto comparison,
         diff::CompareSchema(left, right, key_columns, ignored_columns, strict_types));
  // Only the schema check leaves here; the key spellings and the list of compared columns are
  // dropped with the comparison.
  return SchemaCheck(std::move(comparison.Diff));
}

std::string IndexSummary(const IndexInfo& index) {
  return fmt::format("{} ({})", index.Name, base::Join(index.Columns, ","));
}

// Finds the longest run of key columns, in key order, with which an index begins. With key a, b
// and indexes (a), (a, b), (b, a), (a, b, c): the first sets best to 1, the second raises it to 2
// and clears the list, the third matches 0 and is skipped, and the fourth ties and is added. The
// key is covered, with two indexes listed.
KeyIndexCheck EvaluateKeyCoverage(const std::vector<IndexInfo>& indexes,
                                  const std::vector<std::string>& key_columns) {
  KeyIndexCheck check;
  check.Checked = true;
  int best = 0;
  for (const auto& index : indexes) {
    int matched = 0;
    size_t n = std::min(index.Columns.size(), key_columns.size());
    while (static_cast<size_t>(matched) < n &&
           SameName(index.Columns[matched], key_columns[matched])) {
      ++matched;
    }
    // Zero is tested apart from best, which starts at 0: without that test, an index that matches
    // nothing would tie and be listed.
    if (matched == 0 || matched < best) continue;
    if (matched > best) {
      best = matched;
      check.Indexes.clear();
    }
    check.Indexes.push_back(IndexSummary(index));
  }
  check.BestMatchPrefix = best;
  // An empty key would count as covered, since 0 >= 0; the engine asks only when there are key
  // columns.
  check.Covered = best >= static_cast<int>(key_columns.size());
  return check;
}

// Picks out the schema columns a filter mentions by splitting its text into words, without parsing
// the SQL. Names come back in the schema's spelling, in order of first mention: "Status = 1 AND id
// > 5 OR STATUS = 2" over columns id and status gives status, id.
std::vector<std::string> FilterColumns(std::string_view where,
                                       const std::vector<ColumnInfo>& schema) {
  std::unordered_map<std::string, std::string> by_name;
  for (const auto& c : schema) by_name[base::TrimLower(c.Name)] = c.Name;

  std::vector<std::string> out;
  std::unordered_set<std::string> named;
  size_t i = 0;
  while (i < where.size()) {
    if (!IsWordStart(where[i])) {
      // A run that begins with digits contributes its part from the first
      // letter or underscore on, which this byte-by-byte walk gives.
      ++i;
      continue;
    }
    size_t start = i;
    while (i < where.size() && IsWordChar(where[i])) ++i;
    std::string word = base::ToLower(where.substr(start, i - start));
    auto column = by_name.find(word);
    // The schema lookup comes first, so keywords and other words never enter the set of names
    // already reported.
    if (column == by_name.end() || !named.insert(word).second) continue;
    out.push_back(column->second);
  }
  return out;
}

// One index whose first column is in the filter is enough for coverage; later index columns are
// not looked at. For a filter on b, an index on (a, b) does not count. When the filter names no
// known column the check stays unchecked, and so raises no warning.
FilterIndexCheck EvaluateFilterCoverage(const std::vector<IndexInfo>& indexes,
                                        std::vector<std::string> filter_columns) {
  FilterIndexCheck check;
  check.Checked = !filter_columns.empty();
  std::unordered_set<std::string> wanted;
  for (const auto& c : filter_columns) wanted.insert(base::TrimLower(c));
  for (const auto& index : indexes) {
    // The emptiness test must stay first, because front() on an empty vector is undefined.
    if (index.Columns.empty() || !wanted.contains(base::TrimLower(index.Columns.front()))) {
      continue;
    }
    check.Covered = true;
    check.LeadingIndexes.push_back(IndexSummary(index));
  }
  check.FilterColumns = std::move(filter_columns);
  return check;
}

// Total is the sum of Primary and Secondary. A primary index is left out of the unique count even
// when it is flagged unique.
TableIndexCheck CountIndexes(const std::vector<IndexInfo>& indexes) {
  TableIndexCheck check;
  check.Checked = true;
  for (const auto& index : indexes) {
    ++check.Total;
    if (index.Primary) {
      ++check.Primary;
      continue;
    }
    ++check.Secondary;
    if (index.Unique) ++check.UniqueSecondary;
  }
  return check;
}

// Reads the result alone and queries nothing. The first part applies to every run, the part after
// the Apply test only to runs that will write.
std::vector<std::string> BuildWarnings(const Result& r) {
  std::vector<std::string> w;
  if (!r.Schema.Match) w.push_back("schema differences detected");
  if (r.Counts.Left != r.Counts.Right) {
    w.push_back(fmt::format("row counts differ: left={} right={}", r.Counts.Left, r.Counts.Right));
  }
  if (r.LeftDuplicates.Checked && r.LeftDuplicates.DuplicateGroups > 0) {
    w.push_back(fmt::format("left table has {} duplicate key groups ({} deletable duplicate rows)",
                            r.LeftDuplicates.DuplicateGroups, r.LeftDuplicates.DuplicateRows));
  }
  if (r.RightDuplicates.Checked && r.RightDuplicates.DuplicateGroups > 0) {
    w.push_back(fmt::format("right table has {} duplicate key groups ({} duplicate rows)",
                            r.RightDuplicates.DuplicateGroups, r.RightDuplicates.DuplicateRows));
  }
  if (r.LeftKeyIndex.Checked && !r.LeftKeyIndex.Covered) {
    w.push_back(MissingKeyIndexText("left", r.LeftKeyIndex, r.Key));
  }
  if (r.RightKeyIndex.Checked && !r.RightKeyIndex.Covered) {
    w.push_back(MissingKeyIndexText("right", r.RightKeyIndex, r.Key));
  }
  const bool no_filter = base::TrimSpace(r.Where).empty();
  const int64_t larger = std::max(r.Counts.Left, r.Counts.Right);
  if (no_filter && larger >= kFullScanRows) {
    w.push_back(fmt::format(
        "no where filter is set; expect a full-table scan across roughly {} row(s)", larger));
  }
  if (r.LeftWhereIndex.Checked && !r.LeftWhereIndex.Covered) {
    w.push_back(MissingFilterIndexText("left", r.LeftWhereIndex));
  }
  if (r.RightWhereIndex.Checked && !r.RightWhereIndex.Covered) {
    w.push_back(MissingFilterIndexText("right", r.RightWhereIndex));
  }
  // A sync writes the left table only, yet a key of another table that
  // references it acts on that table's rows when a referenced row goes.
  for (const datasource::ReferencingKey& k : r.LeftForeignKeys) {
    const std::string head = fmt::format(
        "left table is referenced by foreign key {} of {} (ON DELETE {}, ON UPDATE {})", k.Name,
        k.ChildTable, k.OnDelete, k.OnUpdate);
    // One rule that changes child rows, on delete or on update, is enough for the stronger text.
    if (datasource::ChangesChildRows(k.OnDelete) || datasource::ChangesChildRows(k.OnUpdate)) {
      w.push_back(head + fmt::format(": a sync's deletes or key updates would change rows of {}, "
                                     "and sync --apply refuses while any would",
                                     k.ChildTable));
    } else {
      w.push_back(head + ": a sync's delete or key update of a referenced row fails its write "
                         "batch");
    }
  }
  if (!r.Apply) return w;

  const int triggers = static_cast<int>(r.LeftTriggers.size());
  const int secondary = r.LeftIndexes.Secondary;
  if (no_filter) w.push_back("apply is enabled without a where filter");
  if (r.DeleteMissing) w.push_back("delete-missing will remove rows that exist only on the left");
  if (triggers > 0) {
    w.push_back(fmt::format(
        "left table has {} trigger(s) that will fire during sync/dedupe apply", triggers));
  }
  if (secondary >= kManySecondaryIndexes) {
    w.push_back(fmt::format(
        "left table has {} secondary index(es); large sync/dedupe writes may be slow", secondary));
  }
  if (triggers > 0 && secondary >= kSeveralSecondaryIndexes) {
    w.push_back(
        "left table combines triggers with several secondary indexes; expect heavier write "
        "amplification");
  }
  // An enabled limit is listed too, so an apply run with a positive limit is not reported as
  // healthy.
  if (r.MaxWrites > 0) w.push_back(fmt::format("max-writes guardrail is enabled at {}", r.MaxWrites));
  if (r.MaxDeletes > 0) {
    w.push_back(fmt::format("max-deletes guardrail is enabled at {}", r.MaxDeletes));
  }
  return w;
}

// The options are taken by value because their strings are moved into the result at the end; the
// key columns are only referenced and stay in place.
kelpotter::Result<doctor::Result> Engine::Run(const Context& ctx, datasource::Client& left,
                                              datasource::Client& right, Options o) const {
  const std::vector<std::string>& keys = o.KeyColumns;

  KO_TRY_WRAP("inspect left schema", auto left_schema, left.Schema(ctx, o.LeftTable));
  KO_TRY_WRAP("inspect right schema", auto right_schema, right.Schema(ctx, o.RightTable));
  // Runs before the duplicate checks, which need the key spellings it finds for each side.
  KO_TRY(auto comparison,
         diff::CompareSchema(left_schema, right_schema, keys, o.IgnoreColumns, o.StrictTypes));

  Result r;
  // Moves the record only; LeftKeys and RightKeys stay valid for the queries below.
  r.Schema = std::move(comparison.Diff);

  KO_TRY_WRAP("count left rows", r.Counts.Left, left.RowCount(ctx, o.LeftTable, o.Where));
  KO_TRY_WRAP("count right rows", r.Counts.Right, right.RowCount(ctx, o.RightTable, o.Where));

  KO_TRY_WRAP("inspect left indexes", auto left_indexes, left.Indexes(ctx, o.LeftTable));
  KO_TRY_WRAP("inspect right indexes", auto right_indexes, right.Indexes(ctx, o.RightTable));

  if (!base::TrimSpace(o.Where).empty()) {
    r.LeftWhereIndex =
        EvaluateFilterCoverage(left_indexes, FilterColumns(o.Where, left_schema));
    r.RightWhereIndex =
        EvaluateFilterCoverage(right_indexes, FilterColumns(o.Where, right_schema));
  }

  if (!keys.empty()) {
    // Each side is asked with its own spelling of the key columns: the
    // schema check matched them in any case, and a case-sensitive catalogue
    // (PostgreSQL's quoted names) must not fail a key the check accepted.
    const int limit = SampleLimitArg(o.SampleLimit);
    KO_TRY_WRAP("inspect left duplicate keys", auto left_stats,
                left.DuplicateKeyStats(ctx, o.LeftTable, comparison.LeftKeys, o.Where, limit));
    r.LeftDuplicates = DuplicateCheck(std::move(left_stats));
    // The keys as given will do here, unlike in the query above, since coverage compares names
    // without regard to case.
    r.LeftKeyIndex = EvaluateKeyCoverage(left_indexes, keys);
    KO_TRY_WRAP("inspect right duplicate keys", auto right_stats,
                right.DuplicateKeyStats(ctx, o.RightTable, comparison.RightKeys, o.Where, limit));
    r.RightDuplicates = DuplicateCheck(std::move(right_stats));
    r.RightKeyIndex = EvaluateKeyCoverage(right_indexes, keys);
  }

  r.LeftIndexes = CountIndexes(left_indexes);
  KO_TRY_WRAP("inspect left triggers", r.LeftTriggers, left.TriggerNames(ctx, o.LeftTable));
  KO_TRY_WRAP("inspect left foreign keys", r.LeftForeignKeys,
              left.ReferencingKeys(ctx, o.LeftTable));

  // These moves must follow the last query, which still needs the table name and filter.
  r.LeftTable = std::move(o.LeftTable);
  r.RightTable = std::move(o.RightTable);
  r.Key = std::move(o.Key);
  r.Where = std::move(o.Where);
  r.Apply = o.Apply;
  r.DeleteMissing = o.DeleteMissing;
  r.InsertOnly = o.InsertOnly;
  r.RequireWhere = o.RequireWhere;
  r.MaxWrites = o.MaxWrites;
  r.MaxDeletes = o.MaxDeletes;
  // Comes after the options are copied in: the warnings depend on Key, Where, Apply and the
  // limits.
  r.Warnings = BuildWarnings(r);
  r.Healthy = r.Warnings.empty();
  return r;
}

}  // namespace kelpotter::doctor
