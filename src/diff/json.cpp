/*
 * Turns compare results into JSON: single mismatch records, row samples and the whole report. The
 * report starts as one object that three header writers fill in turn, and the schema, counts,
 * summary, samples and compared columns are added after them. Optional fields are left out when
 * empty, while the others are written whatever they hold.
 */
#include "diff/diff.h"

namespace kelpotter::diff {

using base::json::Json;
using base::json::SortedObject;

namespace {

// An empty list becomes JSON null, not [], so a reader of these fields must accept null as well as
// an array.
Json Strings(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return Json(list);
}

}  // namespace

// Only the category is certain to be there; a reader must test for each other key.
Json ToJson(const MismatchRecord& r) {
  Json j = Json::object();
  j["category"] = r.Category;
  if (!r.Key.empty()) j["key"] = r.Key;
  if (!r.MismatchedColumns.empty()) j["mismatched_columns"] = r.MismatchedColumns;
  if (!r.Values.empty()) j["values"] = SortedObject(r.Values);
  if (!r.Left.empty()) j["left"] = SortedObject(r.Left);
  if (!r.Right.empty()) j["right"] = SortedObject(r.Right);
  return j;
}

Json ToJson(const RowSample& s) {
  Json j = Json::object();
  j["key"] = s.Key;
  j["values"] = SortedObject(s.Values);
  return j;
}

Json ToJson(const ChangedRowSample& s) {
  Json j = Json::object();
  j["key"] = s.Key;
  j["mismatched_columns"] = Strings(s.MismatchedColumns);
  j["left"] = SortedObject(s.Left);
  j["right"] = SortedObject(s.Right);
  return j;
}

// The key is written even when empty, as CompareWithoutKeys leaves it, whereas
// empty_string_as_null appears only when true, so its absence means false.
void WriteReportTables(Json& j, const ReportHeader& h) {
  if (!h.Table.empty()) j["table"] = h.Table;
  j["left_table"] = h.LeftTable;
  j["right_table"] = h.RightTable;
  j["key"] = h.Key;
  j["strict_types"] = h.StrictTypes;
  if (h.EmptyStringAsNull) j["empty_string_as_null"] = true;
  if (!h.IgnoredColumns.empty()) j["ignored_columns"] = h.IgnoredColumns;
  if (!h.DateOnlyColumns.empty()) j["date_only_columns"] = h.DateOnlyColumns;
}

void WriteReportSides(Json& j, const ReportHeader& h) {
  if (!h.EquivalentColumns.empty()) j["equivalent_columns"] = h.EquivalentColumns;
  j["left_driver"] = h.LeftDriver;
  j["right_driver"] = h.RightDriver;
  if (!h.Where.empty()) j["where"] = h.Where;
}

void WriteReportTimes(Json& j, const ReportHeader& h) {
  j["started_at"] = base::json::TimeText(h.StartedAt);
  j["completed_at"] = base::json::TimeText(h.CompletedAt);
}

Json ToJson(const Result& r) {
  Json j = Json::object();
  WriteReportTables(j, r);
  WriteReportSides(j, r);
  WriteReportTimes(j, r);
  j["schema"] = ToJson(r.Schema);

  Json counts = Json::object();
  counts["match"] = r.Counts.Match;
  counts["left"] = r.Counts.Left;
  counts["right"] = r.Counts.Right;
  j["counts"] = std::move(counts);

  Json summary = Json::object();
  summary["matched_rows"] = r.Summary.MatchedRows;
  summary["changed_rows"] = r.Summary.ChangedRows;
  summary["missing_in_right"] = r.Summary.MissingInRight;
  summary["extra_in_right"] = r.Summary.ExtraInRight;
  j["summary"] = std::move(summary);

  // The samples object is written even with no rows in it: with only changed rows it holds just
  // "changed", and with none it is {}.
  Json samples = Json::object();
  if (!r.Samples.MissingInRight.empty()) {
    samples["missing_in_right"] = JsonList(r.Samples.MissingInRight);
  }
  if (!r.Samples.ExtraInRight.empty()) samples["extra_in_right"] = JsonList(r.Samples.ExtraInRight);
  if (!r.Samples.Changed.empty()) samples["changed"] = JsonList(r.Samples.Changed);
  j["samples"] = std::move(samples);

  j["compared_columns"] = Strings(r.ComparedCols);
  return j;
}

}  // namespace kelpotter::diff
