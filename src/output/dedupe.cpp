#include "base/strings.h"
#include "output/dedupe_report.h"
#include "output/json_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output {
namespace internal {

Result<std::string> RenderDedupeJSON(const dedupe::Result& r) {
  KO_TRY(base::json::CheckedTimeText(r.StartedAt));
  KO_TRY(base::json::CheckedTimeText(r.CompletedAt));
  return Document(dedupe::ToJson(r));
}

std::string RenderDedupeText(const dedupe::Result& r) {
  ReportBuilder b;
  b.Title("Kelp Otter Dedupe");
  b.Line(r.Apply ? "Mode: APPLY" : "Mode: DRY RUN");
  b.Linef("Datasource: {}", r.Driver);
  b.Linef("Table: {}", r.Table);
  b.Linef("Key columns: {}", r.Key);
  if (!r.IgnoredColumns.empty()) b.Linef("Ignored columns: {}", JoinColumns(r.IgnoredColumns));
  if (!base::TrimSpace(r.Where).empty()) b.Linef("Filter: {}", r.Where);
  b.Linef("Started: {}", ReportTime(r.StartedAt));
  b.Linef("Completed: {}", ReportTime(r.CompletedAt));
  b.Blank();

  const auto& s = r.Summary;
  b.Linef("Rows scanned: {}", r.Counts.Rows);
  b.Linef("Duplicate groups: {}", s.DuplicateGroups);
  b.Linef("Conflicting key groups: {}", s.ConflictingKeyGroups);
  b.Linef("Deletable duplicate rows: {}", s.DuplicateRows);
  if (r.Apply) b.Linef("Deleted duplicate rows: {}", s.AppliedDeletedRows);
  b.Blank();

  if (!r.Samples.DuplicateGroups.empty()) {
    b.Section("Sample duplicate groups");
    for (const auto& g : r.Samples.DuplicateGroups) {
      b.Linef("- key={} occurrences={} deletable={} values={}", g.Key, g.Occurrences,
              g.DeletableRows, FormatMap(g.Values));
    }
    b.Blank();
  }
  if (!r.Samples.ConflictingKeyGroups.empty()) {
    b.Section("Sample conflicting key groups");
    for (const auto& g : r.Samples.ConflictingKeyGroups) {
      b.Linef("- key={} total_rows={} distinct_rows={}", g.Key, g.TotalRows, g.DistinctRows);
      for (const auto& row : g.Representative) b.Linef("  values={}", FormatMap(row));
    }
  }
  return b.Take();
}

}  // namespace internal

Result<std::string> RenderDedupe(std::string_view format, const dedupe::Result& result) {
  return internal::Dispatch(format, result, internal::RenderDedupeJSON, internal::RenderDedupeText,
                            internal::RenderDedupeMarkdown);
}

}  // namespace kelpotter::output
