/*
 * Turns the result of a sync and its parts into JSON. The overload for the whole result lets the
 * diff helpers write the members they share, sets the sync's own members between those calls, and
 * hands nested records to the smaller overloads. Members come out in the order they are assigned,
 * so moving a statement changes the output.
 */
#include "syncer/syncer.h"

namespace kelpotter::syncer {

using base::json::Json;
using base::json::SortedObject;

Json ToJson(const SchemaCheck& s) { return diff::SchemaCheckJson(s); }

Json ToJson(const UpdateSample& s) {
  Json j = Json::object();
  j["key"] = s.Key;
  j["mismatched_columns"] = s.MismatchedColumns;
  j["left"] = SortedObject(s.Left);
  j["right"] = SortedObject(s.Right);
  return j;
}

Json ToJson(const InexactValue& v) {
  Json j = Json::object();
  j["key"] = v.Key;
  j["column"] = v.Column;
  j["value"] = v.Value;
  j["type"] = v.Type;
  j["why"] = v.Why;
  return j;
}

// Two child rows that a cascading delete would remove give "on": "delete", "action": "CASCADE" and
// "rows": 2.
Json ToJson(const CascadedRows& c) {
  Json j = Json::object();
  j["constraint"] = c.Constraint;
  j["child_table"] = c.ChildTable;
  j["on"] = c.Event;
  j["action"] = c.Action;
  j["rows"] = c.Rows;
  return j;
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  diff::WriteReportTables(j, r);
  // Has to stay between the two helper calls, which puts it after date_only_columns and before
  // equivalent_columns.
  if (!r.ReplaceOnConflict.empty()) j["replace_on_conflict"] = r.ReplaceOnConflict;
  diff::WriteReportSides(j, r);
  j["apply"] = r.Apply;
  j["delete_missing"] = r.DeleteMissing;
  diff::WriteReportTimes(j, r);
  j["schema"] = ToJson(r.Schema);

  Json counts = Json::object();
  counts["left"] = r.Counts.Left;
  counts["right"] = r.Counts.Right;
  j["counts"] = std::move(counts);

  const auto& s = r.Summary;
  Json summary = Json::object();
  summary["unchanged"] = s.Unchanged;
  summary["to_insert"] = s.ToInsert;
  summary["to_update"] = s.ToUpdate;
  summary["to_delete"] = s.ToDelete;
  summary["applied_inserts"] = s.AppliedInserts;
  summary["applied_updates"] = s.AppliedUpdates;
  summary["applied_deletes"] = s.AppliedDeletes;
  if (s.Inexact > 0) summary["inexact"] = s.Inexact;
  j["summary"] = std::move(summary);

  // The samples object is written even when it holds no list, so a reader finds it in each result.
  Json samples = Json::object();
  if (!r.Samples.Insert.empty()) samples["insert"] = diff::JsonList(r.Samples.Insert);
  if (!r.Samples.Delete.empty()) samples["delete"] = diff::JsonList(r.Samples.Delete);
  if (!r.Samples.Update.empty()) samples["update"] = diff::JsonList(r.Samples.Update);
  j["samples"] = std::move(samples);
  // This list and the summary's count of the same name are tested separately, so either can appear
  // without the other.
  if (!r.Inexact.empty()) {
    Json inexact = Json::array();
    for (const InexactValue& v : r.Inexact) inexact.push_back(ToJson(v));
    j["inexact"] = std::move(inexact);
  }
  if (!r.Cascades.empty()) {
    Json cascades = Json::array();
    for (const CascadedRows& c : r.Cascades) cascades.push_back(ToJson(c));
    j["cascades"] = std::move(cascades);
  }
  return j;
}

}  // namespace kelpotter::syncer
