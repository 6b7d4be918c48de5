/*
 * Condenses the result of a finished run into a flat map of names to JSON values. Compare, sync,
 * dedupe and restore gather their counters in a nested "summary" object, moved into the map once
 * it is filled, and put the run's flags beside it; doctor has no such object. The functions only
 * read their arguments and share no state, so they can be called in any order. The map sorts its
 * keys, so the order of entries in a return list has no effect.
 */
#include "app/event_details.h"

namespace kelpotter::app {

// Whether differences exist and whether they should fail the run stay two separate flags, so
// finding differences alone does not imply a failure.
EventDetails CompareEventDetails(const diff::Result& r, bool fail_on_diff) {
  base::json::Json summary = base::json::Json::object();
  summary["changed_rows"] = r.Summary.ChangedRows;
  summary["extra_in_right"] = r.Summary.ExtraInRight;
  summary["matched_rows"] = r.Summary.MatchedRows;
  summary["missing_in_right"] = r.Summary.MissingInRight;
  summary["schema_match"] = r.Schema.Match;
  return {{"summary", std::move(summary)},
          {"differences_found", r.HasDifferences()},
          {"fail_on_diff", fail_on_diff}};
}

// The apply flag comes from the caller, not from the result.
EventDetails SyncEventDetails(const syncer::Result& r, bool apply) {
  base::json::Json summary = base::json::Json::object();
  summary["applied_deletes"] = r.Summary.AppliedDeletes;
  summary["applied_inserts"] = r.Summary.AppliedInserts;
  summary["applied_updates"] = r.Summary.AppliedUpdates;
  summary["to_delete"] = r.Summary.ToDelete;
  summary["to_insert"] = r.Summary.ToInsert;
  summary["to_update"] = r.Summary.ToUpdate;
  summary["unchanged"] = r.Summary.Unchanged;
  return {{"apply", apply}, {"summary", std::move(summary)}};
}

EventDetails DedupeEventDetails(const dedupe::Result& r, bool apply) {
  base::json::Json summary = base::json::Json::object();
  summary["applied_deleted_rows"] = r.Summary.AppliedDeletedRows;
  summary["conflicting_key_groups"] = r.Summary.ConflictingKeyGroups;
  summary["duplicate_groups"] = r.Summary.DuplicateGroups;
  summary["duplicate_rows"] = r.Summary.DuplicateRows;
  return {{"apply", apply}, {"summary", std::move(summary)}};
}

// Only the number of warnings goes out, not their content; the unsigned size is cast to a signed
// 64-bit value first.
EventDetails DoctorEventDetails(const doctor::Result& r) {
  return {{"healthy", r.Healthy},
          {"warning_count", static_cast<int64_t>(r.Warnings.size())},
          {"left_rows", r.Counts.Left},
          {"right_rows", r.Counts.Right},
          {"schema_match", r.Schema.Match}};
}

// Takes the whole record because two of its flags, Apply and VerifyOnly, are reported.
EventDetails RestoreEventDetails(const restore::Result& r, const config::RestoreConfig& cfg) {
  base::json::Json summary = base::json::Json::object();
  summary["applied_statements"] = r.Summary.AppliedStatements;
  summary["planned_deletes"] = r.Summary.PlannedDeletes;
  summary["planned_inserts"] = r.Summary.PlannedInserts;
  summary["planned_statements"] = r.Summary.PlannedStatements;
  summary["planned_updates"] = r.Summary.PlannedUpdates;
  return {{"apply", cfg.Apply}, {"summary", std::move(summary)}, {"verify_only", cfg.VerifyOnly}};
}

}  // namespace kelpotter::app
