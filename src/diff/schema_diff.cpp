/*
 * Compares the column descriptions of two tables by normal name and renders the outcome as JSON.
 * CompareSchema refuses tables with indistinguishable names, settles which columns to leave out,
 * pairs the keys, and then sorts the remaining columns into compared, one-sided and mismatched.
 * That order is needed: the name indexes rely on unique names and on a finished ignore set.
 * Results keep each side's own spelling, so they can be used to address that side's columns.
 */
#include "diff/schema_diff.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"
#include "schema/compatibility.h"
#include "schema/filter.h"

namespace kelpotter::diff {

using base::json::Json;
using datasource::ColumnInfo;

namespace {

// The type name counts even when the flag is not set, in any letter case and with spaces around
// it.
bool IsDatabaseStamped(const ColumnInfo& c) {
  return c.Stamped || base::EqualFold(base::TrimSpace(c.DatabaseType), "ROWVERSION");
}

}  // namespace

kelpotter::Result<void> RefuseTwinColumns(const std::vector<ColumnInfo>& columns,
                                          std::string_view the_table) {
  // The pointers refer into the caller's vector, which stays unchanged for the whole call.
  std::unordered_map<std::string, const ColumnInfo*> seen;
  for (const auto& c : columns) {
    // On a repeated name try_emplace keeps the first entry, so the message can name both columns,
    // for example "ID" and "id".
    auto [it, fresh] = seen.try_emplace(schema::NormalizeName(c.Name), &c);
    if (fresh) continue;
    return Fail(fmt::format(
        "{} has the columns {} and {}, whose names differ only in letter case or surrounding "
        "spaces: columns are matched by name without regard to case, so neither could be told "
        "from the other; rename one of them",
        the_table, base::Quote(it->second->Name), base::Quote(c.Name)));
  }
  return {};
}

// Fails only for twin columns or a key missing on either side. Differences between the tables are
// a result, not an error: they are listed in Diff and clear its Match.
kelpotter::Result<SchemaComparison> CompareSchema(const std::vector<ColumnInfo>& left,
                                                  const std::vector<ColumnInfo>& right,
                                                  const std::vector<std::string>& key_columns,
                                                  const std::vector<std::string>& ignored_columns,
                                                  bool strict_types) {
  KO_TRY(RefuseTwinColumns(left, "the left table"));
  KO_TRY(RefuseTwinColumns(right, "the right table"));
  schema::NameSet ignored = schema::IgnoreSet(ignored_columns);
  SchemaComparison out;
  SchemaDiff& diff = out.Diff;

  // A column the database stamps is left out like an ignored one, unless
  // it was named as a key.
  schema::NameSet key_normals;
  for (const auto& k : key_columns) key_normals.insert(schema::NormalizeName(k));
  // A stamped column on one side also removes its namesake on the other, whatever that one's type.
  // Once the name is in the ignore set a second stamped column is skipped, so it is listed once,
  // in the left spelling if both sides are stamped.
  for (const auto* side : {&left, &right}) {
    for (const auto& c : *side) {
      std::string normal = schema::NormalizeName(c.Name);
      if (!IsDatabaseStamped(c) || ignored.contains(normal) ||
          key_normals.contains(normal)) {
        continue;
      }
      diff.DatabaseStamped.push_back(c.Name);
      ignored.insert(std::move(normal));
    }
  }
  std::sort(diff.DatabaseStamped.begin(), diff.DatabaseStamped.end());

  // Normal name -> column; each normal name is one column's (twins were
  // refused above).
  auto index = [&](const std::vector<ColumnInfo>& columns, std::vector<ColumnDescriptor>* descs,
                   std::vector<std::string>* normals) {
    std::unordered_map<std::string, const ColumnInfo*> idx;
    normals->reserve(columns.size());
    for (const auto& c : columns) {
      // Pushed before the skip, so normals[i] belongs to columns[i] even for ignored columns; the
      // loops below depend on that. The descriptors, in contrast, hold kept columns only.
      normals->push_back(schema::NormalizeName(c.Name));
      if (ignored.contains(normals->back())) continue;
      idx[normals->back()] = &c;
      descs->push_back(ColumnDescriptor{c.Name, c.DatabaseType, c.Nullable});
    }
    return idx;
  };
  std::vector<std::string> left_normals, right_normals;
  std::vector<ColumnDescriptor> left_descs, right_descs;
  auto left_index = index(left, &left_descs, &left_normals);
  auto right_index = index(right, &right_descs, &right_normals);

  schema::NameSet keys;
  for (const auto& k : key_columns) {
    std::string normal = schema::NormalizeName(k);
    auto l = left_index.find(normal);
    // Ignored columns are not in the index, so a key that is also on the ignore list ends here as
    // not found.
    if (l == left_index.end()) {
      return Fail(fmt::format("key column {} not found in left schema", base::Quote(k)));
    }
    auto r = right_index.find(normal);
    if (r == right_index.end()) {
      return Fail(fmt::format("key column {} not found in right schema", base::Quote(k)));
    }
    // The two key lists stay parallel and follow the order of key_columns: a key "ID" may add "Id"
    // on the left and "id" on the right.
    out.LeftKeys.push_back(l->second->Name);
    out.RightKeys.push_back(r->second->Name);
    keys.insert(std::move(normal));
  }

  for (size_t i = 0; i < left.size(); ++i) {
    const std::string& normal = left_normals[i];
    if (ignored.contains(normal)) continue;
    auto r = right_index.find(normal);
    if (r == right_index.end()) {
      diff.LeftOnly.push_back(left[i].Name);
      continue;
    }
    // Keys are kept out of the compared lists, but their types are still checked below. Compared
    // and RightCompared grow together, so equal positions name the same column on each side.
    if (!keys.contains(normal)) {
      out.Compared.push_back(left[i].Name);
      out.RightCompared.push_back(r->second->Name);
    }
    if (!schema::TypesCompatible(left[i].DatabaseType, r->second->DatabaseType, strict_types)) {
      diff.TypeMismatches.push_back(
          TypeMismatch{left[i].Name, left[i].DatabaseType, r->second->DatabaseType});
    }
  }
  for (size_t i = 0; i < right.size(); ++i) {
    const std::string& normal = right_normals[i];
    if (ignored.contains(normal)) continue;
    if (!left_index.contains(normal)) diff.RightOnly.push_back(right[i].Name);
  }

  // Sorting makes the reported lists independent of column order in the tables. The compared
  // columns are not sorted and keep the left table's order.
  std::sort(diff.LeftOnly.begin(), diff.LeftOnly.end());
  std::sort(diff.RightOnly.begin(), diff.RightOnly.end());
  std::stable_sort(diff.TypeMismatches.begin(), diff.TypeMismatches.end(),
                   [](const TypeMismatch& a, const TypeMismatch& b) { return a.Column < b.Column; });
  // Stamped columns and differences in nullability do not affect the match.
  diff.Match = diff.LeftOnly.empty() && diff.RightOnly.empty() && diff.TypeMismatches.empty();
  diff.LeftColumns = std::move(left_descs);
  diff.RightColumns = std::move(right_descs);
  return out;
}

Json ToJson(const TypeMismatch& m) {
  Json j = Json::object();
  j["column"] = m.Column;
  j["left_type"] = m.LeftType;
  j["right_type"] = m.RightType;
  return j;
}

Json ToJson(const ColumnDescriptor& c) {
  Json j = Json::object();
  j["name"] = c.Name;
  j["database_type"] = c.DatabaseType;
  j["nullable"] = c.Nullable;
  return j;
}

namespace {

// An empty list becomes null, not an empty array.
template <typename T>
Json ListOrNull(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& e : list) a.push_back(ToJson(e));
  return a;
}

}  // namespace

// Only "match" is always present; a list appears only when it has entries.
Json SchemaCheckJson(const SchemaCheck& check) {
  Json j = Json::object();
  j["match"] = check.Match;
  if (!check.LeftOnly.empty()) j["left_only"] = check.LeftOnly;
  if (!check.RightOnly.empty()) j["right_only"] = check.RightOnly;
  if (!check.TypeMismatches.empty()) j["type_mismatches"] = ListOrNull(check.TypeMismatches);
  if (!check.DatabaseStamped.empty()) j["database_stamped"] = check.DatabaseStamped;
  return j;
}

Json ToJson(const SchemaDiff& s) {
  Json j = SchemaCheckJson(s);
  // Unlike the lists above, both column lists are always written, as null when no column was kept.
  j["left_columns"] = ListOrNull(s.LeftColumns);
  j["right_columns"] = ListOrNull(s.RightColumns);
  return j;
}

}  // namespace kelpotter::diff
