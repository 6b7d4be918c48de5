#include "output/render.h"

#include "output/compare_internal.h"
#include "output/json_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output {
namespace internal {
namespace {

Json TypeMismatchesJson(const std::vector<diff::TypeMismatch>& list) {
  Json out = Json::array();
  for (const auto& m : list) {
    Json item = Json::object();
    item["column"] = m.Column;
    item["left_type"] = m.LeftType;
    item["right_type"] = m.RightType;
    out.push_back(std::move(item));
  }
  return out;
}

Json ColumnsJson(const std::vector<diff::ColumnDescriptor>& list) {
  if (list.empty()) return Json(nullptr);
  Json out = Json::array();
  for (const auto& c : list) {
    Json item = Json::object();
    item["name"] = c.Name;
    item["database_type"] = c.DatabaseType;
    item["nullable"] = c.Nullable;
    out.push_back(std::move(item));
  }
  return out;
}

Json RowSamplesJson(const std::vector<diff::RowSample>& list) {
  Json out = Json::array();
  for (const auto& s : list) {
    Json item = Json::object();
    item["key"] = s.Key;
    item["values"] = TextMap(s.Values);
    out.push_back(std::move(item));
  }
  return out;
}

Json ChangedSamplesJson(const std::vector<diff::ChangedRowSample>& list) {
  Json out = Json::array();
  for (const auto& s : list) {
    Json item = Json::object();
    item["key"] = s.Key;
    item["mismatched_columns"] = NameList(s.MismatchedColumns);
    item["left"] = TextMap(s.Left);
    item["right"] = TextMap(s.Right);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<std::string> RenderCompareJSON(const diff::Result& r) {
  KO_TRY(std::string started, base::json::CheckedTimeText(r.StartedAt));
  KO_TRY(std::string completed, base::json::CheckedTimeText(r.CompletedAt));

  Json doc = Json::object();
  PutText(doc, "table", r.Table);
  doc["left_table"] = r.LeftTable;
  doc["right_table"] = r.RightTable;
  doc["key"] = r.Key;
  doc["strict_types"] = r.StrictTypes;
  PutFlag(doc, "empty_string_as_null", r.EmptyStringAsNull);
  PutNames(doc, "ignored_columns", r.IgnoredColumns);
  PutNames(doc, "date_only_columns", r.DateOnlyColumns);
  PutNames(doc, "equivalent_columns", r.EquivalentColumns);
  doc["left_driver"] = r.LeftDriver;
  doc["right_driver"] = r.RightDriver;
  PutText(doc, "where", r.Where);
  doc["started_at"] = std::move(started);
  doc["completed_at"] = std::move(completed);

  Json schema = Json::object();
  schema["match"] = r.Schema.Match;
  PutNames(schema, "left_only", r.Schema.LeftOnly);
  PutNames(schema, "right_only", r.Schema.RightOnly);
  if (!r.Schema.TypeMismatches.empty()) {
    schema["type_mismatches"] = TypeMismatchesJson(r.Schema.TypeMismatches);
  }
  schema["left_columns"] = ColumnsJson(r.Schema.LeftColumns);
  schema["right_columns"] = ColumnsJson(r.Schema.RightColumns);
  doc["schema"] = std::move(schema);

  Json counts = Json::object();
  counts["match"] = r.Counts.Match;
  counts["left"] = r.Counts.Left;
  counts["right"] = r.Counts.Right;
  doc["counts"] = std::move(counts);

  Json summary = Json::object();
  summary["matched_rows"] = r.Summary.MatchedRows;
  summary["changed_rows"] = r.Summary.ChangedRows;
  summary["missing_in_right"] = r.Summary.MissingInRight;
  summary["extra_in_right"] = r.Summary.ExtraInRight;
  doc["summary"] = std::move(summary);

  Json samples = Json::object();
  if (!r.Samples.MissingInRight.empty()) {
    samples["missing_in_right"] = RowSamplesJson(r.Samples.MissingInRight);
  }
  if (!r.Samples.ExtraInRight.empty()) {
    samples["extra_in_right"] = RowSamplesJson(r.Samples.ExtraInRight);
  }
  if (!r.Samples.Changed.empty()) samples["changed"] = ChangedSamplesJson(r.Samples.Changed);
  doc["samples"] = std::move(samples);

  doc["compared_columns"] = NameList(r.ComparedCols);
  return Document(doc);
}

}  // namespace internal

Result<std::string> Render(std::string_view format, const diff::Result& result) {
  return internal::Dispatch(format, result, internal::RenderCompareJSON,
                            internal::RenderCompareText, internal::RenderCompareMarkdown);
}

}  // namespace kelpotter::output
