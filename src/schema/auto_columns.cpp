/*
 * Picks the columns that two column lists have in common and whose database types on both sides
 * pass a given comparability test. One shared helper does the matching by normalized name, and
 * each public function hands it a different test from the compatibility header. Nothing is kept
 * between calls, so a column whose types pass several tests turns up in several of the results.
 */
#include "schema/auto_columns.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "schema/compatibility.h"
#include "schema/filter.h"

namespace kelpotter::schema {
namespace {

using Test = bool (*)(std::string_view, std::string_view);

// The test gets the left type first and the right type second. Results carry the left side's
// spelling of a name, and a column found on one side only is dropped.
std::vector<std::string> AutoColumns(const std::vector<datasource::ColumnInfo>& left,
                                     const std::vector<datasource::ColumnInfo>& right,
                                     const std::vector<std::string>& excluded, Test test) {
  NameSet ignored = IgnoreSet(excluded);
  // Holds pointers to the type strings inside `right`, not copies, so the map must not outlive
  // that vector.
  std::unordered_map<std::string, const std::string*> right_types;
  // When two right columns normalize to the same key, the later one's type overwrites the earlier.
  for (const auto& col : right) right_types[NormalizeName(col.Name)] = &col.DatabaseType;

  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const auto& col : left) {
    std::string key = NormalizeName(col.Name);
    if (ignored.contains(key) || taken.contains(key)) continue;
    auto it = right_types.find(key);
    if (it == right_types.end()) continue;
    // A failed test leaves the key out of `taken`, so a later left column with the same key can
    // still be picked.
    if (!test(col.DatabaseType, *it->second)) continue;
    // The key is moved from here, so it must not be read after this line.
    taken.insert(std::move(key));
    out.push_back(col.Name);
  }
  // Plain byte order, not column order: "Zip" comes before "age".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> AutoDateOnlyColumns(const std::vector<datasource::ColumnInfo>& left,
                                             const std::vector<datasource::ColumnInfo>& right,
                                             const std::vector<std::string>& excluded) {
  return AutoColumns(left, right, excluded, &IsDateOnlyComparable);
}

std::vector<std::string> AutoDateTimeColumns(const std::vector<datasource::ColumnInfo>& left,
                                             const std::vector<datasource::ColumnInfo>& right,
                                             const std::vector<std::string>& excluded) {
  return AutoColumns(left, right, excluded, &IsDateTimeComparable);
}

std::vector<std::string> AutoNumericColumns(const std::vector<datasource::ColumnInfo>& left,
                                            const std::vector<datasource::ColumnInfo>& right,
                                            const std::vector<std::string>& excluded) {
  return AutoColumns(left, right, excluded, &IsNumericComparable);
}

std::vector<std::string> AutoBooleanColumns(const std::vector<datasource::ColumnInfo>& left,
                                            const std::vector<datasource::ColumnInfo>& right,
                                            const std::vector<std::string>& excluded) {
  return AutoColumns(left, right, excluded, &IsBooleanComparable);
}

std::vector<std::string> AutoUuidColumns(const std::vector<datasource::ColumnInfo>& left,
                                         const std::vector<datasource::ColumnInfo>& right,
                                         const std::vector<std::string>& excluded) {
  return AutoColumns(left, right, excluded, &IsUuidComparable);
}

std::vector<std::string> AutoJsonColumns(const std::vector<datasource::ColumnInfo>& left,
                                         const std::vector<datasource::ColumnInfo>& right,
                                         const std::vector<std::string>& excluded) {
  return AutoColumns(left, right, excluded, &IsJsonComparable);
}

std::vector<std::string> AutoTimeColumns(const std::vector<datasource::ColumnInfo>& left,
                                         const std::vector<datasource::ColumnInfo>& right,
                                         const std::vector<std::string>& excluded) {
  return AutoColumns(left, right, excluded, &IsTimeComparable);
}

}  // namespace kelpotter::schema
