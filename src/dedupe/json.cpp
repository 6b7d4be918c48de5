/*
 * Renders a finished dedupe result as a JSON object: the run's settings and times, the row count,
 * the summary and the samples. Each sample type has its own overload for its fields.
 */
#include "dedupe/dedupe.h"

namespace kelpotter::dedupe {

using base::json::Json;
using base::json::SortedObject;

// One row of the set stays, so a set of 3 gives occurrences 3 and deletable_rows 2.
Json ToJson(const DuplicateGroupSample& s) {
  Json j = Json::object();
  j["key"] = s.Key;
  j["occurrences"] = s.Occurrences;
  j["deletable_rows"] = s.DeletableRows;
  j["values"] = SortedObject(s.Values);
  return j;
}

// The engine passes at most 3 representatives, so distinct_rows can exceed the rows listed.
Json ToJson(const ConflictingGroupSample& s) {
  Json j = Json::object();
  j["key"] = s.Key;
  j["distinct_rows"] = s.DistinctRows;
  j["total_rows"] = s.TotalRows;
  Json rows = Json::array();
  for (const auto& row : s.Representative) rows.push_back(SortedObject(row));
  j["representative_rows"] = std::move(rows);
  return j;
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  j["table"] = r.Table;
  j["key"] = r.Key;
  // Left out when empty, as is "where": a reader must take a missing key as none given.
  if (!r.IgnoredColumns.empty()) j["ignored_columns"] = r.IgnoredColumns;
  if (!r.Where.empty()) j["where"] = r.Where;
  j["driver"] = r.Driver;
  j["apply"] = r.Apply;
  j["started_at"] = base::json::TimeText(r.StartedAt);
  j["completed_at"] = base::json::TimeText(r.CompletedAt);

  Json counts = Json::object();
  counts["rows"] = r.Counts.Rows;
  j["counts"] = std::move(counts);

  const auto& s = r.Summary;
  Json summary = Json::object();
  summary["duplicate_groups"] = s.DuplicateGroups;
  summary["conflicting_key_groups"] = s.ConflictingKeyGroups;
  // Surplus rows only: sets of 3 and 2 make 2 groups but 3 duplicate rows.
  summary["duplicate_rows"] = s.DuplicateRows;
  summary["applied_deleted_rows"] = s.AppliedDeletedRows;
  j["summary"] = std::move(summary);

  // Written even when empty: a sample limit of 0 gives {} however many groups the summary counts.
  Json samples = Json::object();
  if (!r.Samples.DuplicateGroups.empty()) {
    samples["duplicate_groups"] = diff::JsonList(r.Samples.DuplicateGroups);
  }
  if (!r.Samples.ConflictingKeyGroups.empty()) {
    samples["conflicting_key_groups"] = diff::JsonList(r.Samples.ConflictingKeyGroups);
  }
  j["samples"] = std::move(samples);
  return j;
}

}  // namespace kelpotter::dedupe
