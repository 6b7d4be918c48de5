/*
 * Builds the JSON tree of a restore's outcome, the whole-result overload calling the other two
 * once per list element and moving the finished arrays into its own object.
 */
#include "restore/restore.h"

namespace kelpotter::restore {

using base::json::Json;

Json ToJson(const Sample& s) {
  Json j = Json::object();
  j["action"] = s.Action;
  if (!s.Table.empty()) j["table"] = s.Table;
  if (!s.Key.empty()) j["key"] = s.Key;
  if (!s.Statement.empty()) j["statement"] = s.Statement;
  return j;
}

Json ToJson(const ChangedRow& c) {
  Json j = Json::object();
  j["table"] = c.Table;
  j["key"] = c.Key;
  // Written even when empty: an empty column is how a reader tells a difference of the whole row
  // from one in a single cell.
  j["column"] = c.Column;
  j["table_value"] = c.TableValue;
  j["expected"] = c.Expected;
  return j;
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  j["driver"] = r.Driver;
  j["input_file"] = r.InputFile;
  j["input_format"] = r.InputFormat;
  j["verify_only"] = r.VerifyOnly;
  j["verified"] = r.Verified;
  j["apply"] = r.Apply;
  j["started_at"] = base::json::TimeText(r.StartedAt);
  j["completed_at"] = base::json::TimeText(r.CompletedAt);

  const auto& s = r.Summary;
  Json summary = Json::object();
  summary["records"] = s.Records;
  summary["planned_statements"] = s.PlannedStatements;
  summary["planned_inserts"] = s.PlannedInserts;
  summary["planned_updates"] = s.PlannedUpdates;
  summary["planned_deletes"] = s.PlannedDeletes;
  summary["applied_statements"] = s.AppliedStatements;
  summary["applied_inserts"] = s.AppliedInserts;
  summary["applied_updates"] = s.AppliedUpdates;
  summary["applied_deletes"] = s.AppliedDeletes;
  summary["already_restored"] = s.AlreadyRestored;
  summary["changed_rows"] = s.ChangedRows;
  j["summary"] = std::move(summary);

  if (!r.Samples.empty()) {
    Json samples = Json::array();
    for (const auto& sample : r.Samples) samples.push_back(ToJson(sample));
    j["samples"] = std::move(samples);
  }
  // The same name stands for a count inside the summary and for this list at the top level. The
  // list is capped, so 250 changed rows can give a count of 250 beside 100 entries.
  if (!r.Changed.empty()) {
    Json changed = Json::array();
    for (const auto& c : r.Changed) changed.push_back(ToJson(c));
    j["changed_rows"] = std::move(changed);
  }
  return j;
}

}  // namespace kelpotter::restore
