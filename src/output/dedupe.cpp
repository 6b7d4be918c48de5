/*
 * Renders a dedupe result as JSON, text or Markdown. RenderDedupe lets Dispatch choose the
 * renderer for the format. The JSON path checks both times before it builds the document, while
 * text and Markdown run through DedupeReport, which writes the same fields and figures for both
 * and branches where their sample lines differ.
 */
#include "base/strings.h"
#include "output/dedupe_report.h"
#include "output/json_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output {
namespace internal {

Result<std::string> RenderDedupeJSON(const dedupe::Result& r) {
  // The times are checked before the document is built, so a year such as 10000 returns an error
  // and no partial text. If both are bad, the start time's error is the one returned.
  KO_TRY(base::json::CheckedTimeText(r.StartedAt));
  KO_TRY(base::json::CheckedTimeText(r.CompletedAt));
  return Document(dedupe::ToJson(r));
}

namespace {

std::string DedupeReport(const dedupe::Result& r, Medium medium) {
  Report b(medium);
  const bool md = b.markdown();
  b.Heading("Kelp Otter Dedupe");
  b.StrongField("Mode", r.Apply ? "APPLY" : "DRY RUN");
  b.Field("Datasource", r.Driver);
  b.Field("Table", r.Table);
  b.Field("Key columns", r.Key);
  if (!r.IgnoredColumns.empty()) b.ColumnsField("Ignored columns", r.IgnoredColumns);
  // Trimming only decides whether the line appears; the filter itself is printed with its own
  // leading blanks.
  if (!base::TrimSpace(r.Where).empty()) b.Field("Filter", r.Where);
  b.Field("Started", ReportTime(r.StartedAt));
  b.Field("Completed", ReportTime(r.CompletedAt));
  b.Blank();

  const auto& s = r.Summary;
  std::vector<Metric> metrics = {
      {"Rows scanned", r.Counts.Rows},
      {"Duplicate groups", s.DuplicateGroups},
      {"Conflicting key groups", s.ConflictingKeyGroups},
      {"Deletable duplicate rows", s.DuplicateRows},
  };
  // The deleted count is a figure of applied runs only; a dry run leaves it out even if the field
  // is set.
  if (r.Apply) metrics.push_back({"Deleted duplicate rows", s.AppliedDeletedRows});
  b.Figures(metrics);

  if (!r.Samples.DuplicateGroups.empty()) {
    b.Part("Sample duplicate groups");
    for (const auto& g : r.Samples.DuplicateGroups) {
      if (md) {
        // The key goes between backticks unchanged, while the values pass through
        // MarkdownInlineCode, which turns A`nn into A'nn.
        b.Linef("- Key `{}`; occurrences={}; deletable={}; values={}", g.Key, g.Occurrences,
                g.DeletableRows, MarkdownInlineCode(FormatMap(g.Values)));
      } else {
        b.Linef("- key={} occurrences={} deletable={} values={}", g.Key, g.Occurrences,
                g.DeletableRows, FormatMap(g.Values));
      }
    }
    b.Blank();
  }
  if (!r.Samples.ConflictingKeyGroups.empty()) {
    b.Part("Sample conflicting key groups");
    for (const auto& g : r.Samples.ConflictingKeyGroups) {
      if (md) {
        b.Linef("- Key `{}`: total_rows={} distinct_rows={}", g.Key, g.TotalRows, g.DistinctRows);
      } else {
        b.Linef("- key={} total_rows={} distinct_rows={}", g.Key, g.TotalRows, g.DistinctRows);
      }
      for (const auto& row : g.Representative) {
        // Markdown makes each row a nested bullet under its key; text only indents it. A group
        // without representative rows keeps just its key line.
        b.Linef("  {}values={}", md ? "- " : "", b.Code(FormatMap(row)));
      }
    }
    // Text ends with the last sample line.
    if (md) b.Blank();
  }
  return b.Take();
}

}  // namespace

std::string RenderDedupeText(const dedupe::Result& r) { return DedupeReport(r, Medium::kText); }

std::string RenderDedupeMarkdown(const dedupe::Result& r) {
  return DedupeReport(r, Medium::kMarkdown);
}

}  // namespace internal

Result<std::string> RenderDedupe(config::ReportFormat format, const dedupe::Result& result) {
  return internal::Dispatch(format, result, internal::RenderDedupeJSON, internal::RenderDedupeText,
                            internal::RenderDedupeMarkdown);
}

}  // namespace kelpotter::output
