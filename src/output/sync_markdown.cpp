/*
 * Builds the Markdown sync report from top to bottom in one ReportBuilder: title, settings, table
 * of figures, then the lists. The helpers turn samples into finished lines, and the builder adds
 * headings and list layout. Nothing is kept between calls.
 */
#include "base/strings.h"
#include "output/report_internal.h"
#include "output/sync_internal.h"

namespace kelpotter::output::internal {
namespace {

std::vector<std::string> RowLines(const std::vector<syncer::RowSample>& rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) {
    // Both parts go through MarkdownInlineCode, so a value x`y shows as x'y inside its code span.
    lines.push_back(fmt::format("key={} values={}", MarkdownInlineCode(row.Key),
                                MarkdownInlineCode(FormatMap(row.Values))));
  }
  return lines;
}

std::vector<std::string> UpdateLines(const std::vector<syncer::UpdateSample>& samples) {
  std::vector<std::string> lines;
  lines.reserve(samples.size());
  for (const auto& u : samples) {
    // The flag asks for the Markdown form of the line.
    lines.push_back(MismatchSampleLine(u, true));
  }
  return lines;
}

}  // namespace

std::string RenderSyncMarkdown(const syncer::Result& r) {
  ReportBuilder b;
  b.MarkdownTitle("Kelp Otter Sync");
  b.Line(r.Apply ? "- Mode: **APPLY**" : "- Mode: **DRY RUN**");
  b.Line("- Direction: `right -> left`");
  // A shared name takes one line; without it the left table is named as the target and the right
  // one as the source.
  if (!r.Table.empty()) {
    b.Linef("- Table: `{}`", r.Table);
  } else {
    b.Linef("- Target table (left): `{}`", r.LeftTable);
    b.Linef("- Source table (right): `{}`", r.RightTable);
  }
  MatchingRuleLines(b, r, true);
  b.Linef("- Delete missing left rows: `{}`", BoolText(r.DeleteMissing));
  b.Linef("- Started: `{}`", ReportTime(r.StartedAt));
  b.Linef("- Completed: `{}`", ReportTime(r.CompletedAt));
  b.Blank();

  const auto& s = r.Summary;
  std::vector<Metric> metrics = {
      {"Planned inserts", s.ToInsert},
      {"Planned updates", s.ToUpdate},
      {"Planned deletes", s.ToDelete},
      {"Unchanged", s.Unchanged},
  };
  // Applied rows enter the table when the run applied its plan, even if they are zero.
  if (r.Apply) {
    metrics.push_back({"Applied inserts", s.AppliedInserts});
    metrics.push_back({"Applied updates", s.AppliedUpdates});
    metrics.push_back({"Applied deletes", s.AppliedDeletes});
  }
  if (s.Inexact > 0) metrics.push_back({"Values the left cannot hold exactly", s.Inexact});
  b.MetricTable(metrics);

  std::vector<std::string> inexact;
  for (const auto& v : r.Inexact) inexact.push_back(InexactLine(v, true));
  b.MarkdownList("Values the left cannot hold exactly", inexact);

  b.MarkdownList("Sample inserts into left", RowLines(r.Samples.Insert));
  b.MarkdownList("Sample updates on left", UpdateLines(r.Samples.Update));
  b.MarkdownList("Sample deletes from left", RowLines(r.Samples.Delete));
  return b.Take();
}

}  // namespace kelpotter::output::internal
