#include "diff/diff.h"

namespace kelpotter::diff {

using base::json::Json;
using base::json::SortedObject;

namespace {

Json Strings(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return Json(list);
}

}  // namespace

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

Json ToJson(const Result& r) {
  Json j = Json::object();
  WriteReportTables(j, r);
  WriteReportSides(j, r);
  WriteReportTimesAndSchema(j, r);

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
