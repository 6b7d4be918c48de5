/*
 * Renders the result of a sync as text, Markdown or JSON. RenderSync hands the three renderers to
 * Dispatch, which calls the one for the format. Text and Markdown share SyncReport, which writes
 * through one Report whose medium decides on quoting and headings, so their parts keep the same
 * order; just the figures are laid out differently. JSON takes another path: both times are
 * checked first, then the engine's own form is wrapped as a document.
 */
#include "base/strings.h"
#include "output/json_internal.h"
#include "output/render.h"
#include "output/report_internal.h"
#include "output/sync_internal.h"

namespace kelpotter::output {
namespace internal {
namespace {

// Unlike the compare report, a row sample always shows its key, blank or
// not, so every line has the same shape.
std::vector<std::string> RowLines(const Report& b, const std::vector<syncer::RowSample>& rows) {
  // An insert comes out as "key=42 values={amount=12.50, name=Ann}". In Markdown, Code puts each
  // part in a code span.
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) {
    lines.push_back(fmt::format("key={} values={}", b.Code(row.Key), b.Code(FormatMap(row.Values))));
  }
  return lines;
}

// The line itself comes from MismatchSampleLine, which is told by a flag, not by the Report,
// whether to write Markdown.
std::vector<std::string> UpdateLines(const Report& b,
                                     const std::vector<syncer::UpdateSample>& samples) {
  std::vector<std::string> lines;
  lines.reserve(samples.size());
  for (const auto& u : samples) lines.push_back(MismatchSampleLine(u, b.markdown()));
  return lines;
}

// Text gives the plan and what was applied as sentences, Markdown as a
// table of figures.
void Figures(Report& b, const syncer::Summary& s, bool apply) {
  if (!b.markdown()) {
    b.Linef("Plan: {} inserts, {} updates, {} deletes, {} unchanged", s.ToInsert, s.ToUpdate,
            s.ToDelete, s.Unchanged);
    // Apply decides, not the counts: a dry run hides them even if they are nonzero, and an applied
    // run shows them even if they are all zero.
    if (apply) {
      b.Linef("Applied: {} inserts, {} updates, {} deletes", s.AppliedInserts, s.AppliedUpdates,
              s.AppliedDeletes);
    }
    if (s.Inexact > 0) b.Linef("Values the left cannot hold exactly: {}", s.Inexact);
    // Closes the figures in text. The Markdown branch adds no blank of its own after the table.
    b.Blank();
    return;
  }
  std::vector<Metric> metrics = {
      {"Planned inserts", s.ToInsert},
      {"Planned updates", s.ToUpdate},
      {"Planned deletes", s.ToDelete},
      {"Unchanged", s.Unchanged},
  };
  if (apply) {
    metrics.push_back({"Applied inserts", s.AppliedInserts});
    metrics.push_back({"Applied updates", s.AppliedUpdates});
    metrics.push_back({"Applied deletes", s.AppliedDeletes});
  }
  if (s.Inexact > 0) metrics.push_back({"Values the left cannot hold exactly", s.Inexact});
  b.MetricTable(metrics);
}

// Order matters here, as each call appends to the report: settings, figures, then the lists, with
// the values that cannot be held ahead of the row samples. Take comes last and yields the finished
// text.
std::string SyncReport(const syncer::Result& r, Medium medium) {
  Report b(medium);
  b.Heading("Kelp Otter Sync");
  b.StrongField("Mode", r.Apply ? "APPLY" : "DRY RUN");
  b.Field("Direction", "right -> left");
  // Tests for empty, not blank: a shared name of three spaces is still printed as the table.
  if (!r.Table.empty()) {
    b.Field("Table", r.Table);
  } else {
    b.Field("Target table (left)", r.LeftTable);
    b.Field("Source table (right)", r.RightTable);
  }
  MatchingRuleLines(b, r);
  b.Field("Delete missing left rows", BoolText(r.DeleteMissing));
  b.Field("Started", ReportTime(r.StartedAt));
  b.Field("Completed", ReportTime(r.CompletedAt));
  b.Blank();

  Figures(b, r.Summary, r.Apply);

  std::vector<std::string> inexact;
  for (const auto& v : r.Inexact) inexact.push_back(InexactLine(v, b.markdown()));
  b.Samples("Values the left cannot hold exactly", inexact);
  std::vector<std::string> cascades;
  for (const auto& c : r.Cascades) {
    // The event and the action stay plain in Markdown too, while the constraint and the table are
    // code spans.
    cascades.push_back(fmt::format("constraint={} child_table={} on={} action={} rows={}",
                                   b.Code(c.Constraint), b.Code(c.ChildTable), c.Event, c.Action,
                                   c.Rows));
  }
  b.Samples("Rows of other tables that foreign keys would change", cascades);
  b.Samples("Sample inserts into left", RowLines(b, r.Samples.Insert));
  b.Samples("Sample updates on left", UpdateLines(b, r.Samples.Update));
  // As the last section it is told that it ends the report, so text adds no blank line after it.
  b.Samples("Sample deletes from left", RowLines(b, r.Samples.Delete), /*ends_report=*/true);
  return b.Take();
}

}  // namespace

// The reason stays plain text in both forms, as it is a sentence and not a value.
std::string InexactLine(const syncer::InexactValue& v, bool markdown) {
  auto part = [markdown](const std::string& text) {
    return markdown ? MarkdownInlineCode(text) : text;
  };
  return fmt::format("key={} column={} value={} type={}: {}", part(v.Key), part(v.Column),
                     part(v.Value), part(v.Type), v.Why);
}

// The engine's own JSON form; the report adds the check that both times
// can be written as RFC 3339, which the form itself cannot refuse.
Result<std::string> RenderSyncJSON(const syncer::Result& r) {
  // Checked before the form is built, so a year such as 10000 gives an error and no document. If
  // both times are bad, the error is the one for the start.
  KO_TRY(base::json::CheckedTimeText(r.StartedAt));
  KO_TRY(base::json::CheckedTimeText(r.CompletedAt));
  return Document(syncer::ToJson(r));
}

std::string RenderSyncText(const syncer::Result& r) { return SyncReport(r, Medium::kText); }

std::string RenderSyncMarkdown(const syncer::Result& r) { return SyncReport(r, Medium::kMarkdown); }

}  // namespace internal

Result<std::string> RenderSync(config::ReportFormat format, const syncer::Result& result) {
  return internal::Dispatch(format, result, internal::RenderSyncJSON, internal::RenderSyncText,
                            internal::RenderSyncMarkdown);
}

}  // namespace kelpotter::output
