/*
 * Turns a finished doctor result into one JSON object. The public ToJson writes the plain settings
 * and counts itself, hands the schema part to the diff module, and picks a file-local ToJson
 * overload by argument type for each duplicate or index check. Flags and check counts go out even
 * when false or zero, while empty lists, empty strings and zero limits lose their key. Nothing is
 * computed here: values are copied as the result holds them.
 */
#include "doctor/doctor.h"

namespace kelpotter::doctor {

using base::json::Json;

namespace {

// An empty list leaves no key at all, so a reader must take a missing "samples" or "warnings" as
// an empty list, not expect [].
void PutList(Json& j, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) j[key] = list;
}

Json ToJson(const DuplicateKeyCheck& d) {
  Json j = Json::object();
  j["checked"] = d.Checked;
  j["duplicate_groups"] = d.DuplicateGroups;
  j["duplicate_rows"] = d.DuplicateRows;
  j["max_group_size"] = d.MaxGroupSize;
  PutList(j, "samples", d.Samples);
  return j;
}

Json ToJson(const KeyIndexCheck& k) {
  Json j = Json::object();
  j["checked"] = k.Checked;
  j["covered"] = k.Covered;
  j["best_match_prefix"] = k.BestMatchPrefix;
  PutList(j, "indexes", k.Indexes);
  return j;
}

Json ToJson(const FilterIndexCheck& f) {
  Json j = Json::object();
  j["checked"] = f.Checked;
  j["covered"] = f.Covered;
  PutList(j, "filter_columns", f.FilterColumns);
  PutList(j, "leading_indexes", f.LeadingIndexes);
  return j;
}

Json ToJson(const TableIndexCheck& t) {
  Json j = Json::object();
  j["checked"] = t.Checked;
  j["total"] = t.Total;
  j["primary"] = t.Primary;
  j["secondary"] = t.Secondary;
  j["unique_secondary"] = t.UniqueSecondary;
  return j;
}

}  // namespace

Json ToJson(const Result& r) {
  Json j = Json::object();
  j["left_table"] = r.LeftTable;
  j["right_table"] = r.RightTable;
  if (!r.Key.empty()) j["key"] = r.Key;
  if (!r.Where.empty()) j["where"] = r.Where;
  j["apply"] = r.Apply;
  j["delete_missing"] = r.DeleteMissing;
  j["insert_only"] = r.InsertOnly;
  j["require_where"] = r.RequireWhere;
  // Zero drops the key: a limit of 500 gives "max_writes":500, a limit of 0 gives no "max_writes".
  if (r.MaxWrites != 0) j["max_writes"] = r.MaxWrites;
  if (r.MaxDeletes != 0) j["max_deletes"] = r.MaxDeletes;
  Json counts = Json::object();
  counts["left"] = r.Counts.Left;
  counts["right"] = r.Counts.Right;
  j["counts"] = std::move(counts);
  j["schema"] = diff::SchemaCheckJson(r.Schema);
  j["left_duplicates"] = ToJson(r.LeftDuplicates);
  j["right_duplicates"] = ToJson(r.RightDuplicates);
  j["left_key_index"] = ToJson(r.LeftKeyIndex);
  j["right_key_index"] = ToJson(r.RightKeyIndex);
  j["left_where_index"] = ToJson(r.LeftWhereIndex);
  j["right_where_index"] = ToJson(r.RightWhereIndex);
  j["left_indexes"] = ToJson(r.LeftIndexes);
  PutList(j, "left_triggers", r.LeftTriggers);
  PutList(j, "warnings", r.Warnings);
  // Copied from the result, not worked out from the checks above, so changing what is written here
  // cannot change the verdict.
  j["healthy"] = r.Healthy;
  return j;
}

}  // namespace kelpotter::doctor
