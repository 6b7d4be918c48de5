/*
 * Writes the dedupe report directly in Markdown syntax through a ReportBuilder. A list of run
 * fields comes first, then the metric table, then a section for each kind of sample that has
 * entries. Lines land in the order of the calls, and Take ends the work by returning the text.
 */
#include "base/strings.h"
#include "output/dedupe_report.h"
#include "output/report_internal.h"

namespace kelpotter::output::internal {

std::string RenderDedupeMarkdown(const dedupe::Result& r) {
  ReportBuilder b;
  b.MarkdownTitle("Kelp Otter Dedupe");
  b.Line(r.Apply ? "- Mode: **APPLY**" : "- Mode: **DRY RUN**");
  b.Linef("- Datasource: `{}`", r.Driver);
  b.Linef("- Table: `{}`", r.Table);
  b.Linef("- Key columns: `{}`", r.Key);
  // The braces stand without backticks because MarkdownColumns quotes each name itself, as in
  // `id`, `region`.
  if (!r.IgnoredColumns.empty()) b.Linef("- Ignored columns: {}", MarkdownColumns(r.IgnoredColumns));
  if (!base::TrimSpace(r.Where).empty()) b.Linef("- Filter: `{}`", r.Where);
  b.Linef("- Started: `{}`", ReportTime(r.StartedAt));
  b.Linef("- Completed: `{}`", ReportTime(r.CompletedAt));
  b.Blank();

  const auto& s = r.Summary;
  std::vector<Metric> metrics = {
      {"Rows scanned", r.Counts.Rows},
      {"Duplicate groups", s.DuplicateGroups},
      {"Conflicting key groups", s.ConflictingKeyGroups},
      {"Deletable duplicate rows", s.DuplicateRows},
  };
  // Added last so the deleted count closes the table, and only for an applied run.
  if (r.Apply) metrics.push_back({"Deleted duplicate rows", s.AppliedDeletedRows});
  b.MetricTable(metrics);

  if (!r.Samples.DuplicateGroups.empty()) {
    b.MarkdownHeading("Sample duplicate groups");
    for (const auto& g : r.Samples.DuplicateGroups) {
      b.Linef("- Key `{}`; occurrences={}; deletable={}; values={}", g.Key, g.Occurrences,
              g.DeletableRows, MarkdownInlineCode(FormatMap(g.Values)));
    }
    // The blank line ends the list, so the next heading stands clear of it.
    b.Blank();
  }
  if (!r.Samples.ConflictingKeyGroups.empty()) {
    b.MarkdownHeading("Sample conflicting key groups");
    for (const auto& g : r.Samples.ConflictingKeyGroups) {
      b.Linef("- Key `{}`: total_rows={} distinct_rows={}", g.Key, g.TotalRows, g.DistinctRows);
      for (const auto& row : g.Representative) {
        // Two blanks of indent nest the row under its key's bullet.
        b.Linef("  - values={}", MarkdownInlineCode(FormatMap(row)));
      }
    }
    b.Blank();
  }
  return b.Take();
}

}  // namespace kelpotter::output::internal
