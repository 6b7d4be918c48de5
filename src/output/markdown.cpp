/*
 * Renders a compare result as a Markdown document: title, verdict and settings as a list, then the
 * summary table, the schema section and the sample rows. RenderCompareMarkdown appends these to
 * one ReportBuilder and takes the text out at the end. The two helpers turn sample rows into list
 * items beforehand, and MarkdownList drops a section whose list is empty.
 */
#include "base/strings.h"
#include "output/compare_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output::internal {
namespace {

// A row without a key, as in a compare by full row contents, is identified by its values alone.
// Key and values are escaped separately, so a backtick in one cannot break the other's code span.
std::vector<std::string> CompareSampleLines(const std::vector<diff::RowSample>& samples) {
  std::vector<std::string> lines;
  lines.reserve(samples.size());
  for (const auto& s : samples) {
    if (!base::TrimSpace(s.Key).empty()) {
      lines.push_back(fmt::format("key={} values={}", MarkdownInlineCode(s.Key),
                                  MarkdownInlineCode(FormatMap(s.Values))));
    } else {
      lines.push_back(fmt::format("values={}", MarkdownInlineCode(FormatMap(s.Values))));
    }
  }
  return lines;
}

std::vector<std::string> ChangedSampleLines(const std::vector<diff::ChangedRowSample>& samples) {
  std::vector<std::string> lines;
  lines.reserve(samples.size());
  for (const auto& s : samples) {
    lines.push_back(MismatchSampleLine(s, true));
  }
  return lines;
}

}  // namespace

std::string RenderCompareMarkdown(const diff::Result& r) {
  ReportBuilder b;
  b.MarkdownTitle("Kelp Otter");
  b.Linef("- Verdict: **{}**", r.HasDifferences() ? "DIFFERENCES FOUND" : "MATCH");
  // One name stands for both sides when Table is set; otherwise each side is named on its own
  // line.
  if (!r.Table.empty()) {
    b.Linef("- Table: `{}`", r.Table);
  } else {
    b.Linef("- Left table: `{}`", r.LeftTable);
    b.Linef("- Right table: `{}`", r.RightTable);
  }
  MatchingRuleLines(b, r, true);
  b.Linef("- Baseline (left): `{}`", r.LeftDriver);
  b.Linef("- Candidate (right): `{}`", r.RightDriver);
  if (!r.Where.empty()) b.Linef("- Filter: `{}`", r.Where);
  b.Linef("- Started: `{}`", ReportTime(r.StartedAt));
  b.Linef("- Completed: `{}`", ReportTime(r.CompletedAt));
  b.Blank();

  const Metric metrics[] = {
      {"Matched rows", r.Summary.MatchedRows},   {"Changed rows", r.Summary.ChangedRows},
      {"Missing in right", r.Summary.MissingInRight}, {"Extra in right", r.Summary.ExtraInRight},
      {"Left count", r.Counts.Left},             {"Right count", r.Counts.Right},
  };
  b.MetricTable(metrics);

  MarkdownSchemaSection(b, r.Schema);

  b.MarkdownList("Rows missing in right", CompareSampleLines(r.Samples.MissingInRight));
  b.MarkdownList("Extra rows in right", CompareSampleLines(r.Samples.ExtraInRight));
  b.MarkdownList("Changed rows", ChangedSampleLines(r.Samples.Changed));
  return b.Take();
}

}  // namespace kelpotter::output::internal
