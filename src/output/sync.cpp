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
void RowSamples(ReportBuilder& b, std::string_view heading,
                const std::vector<syncer::RowSample>& rows) {
  b.Section(heading);
  for (const auto& row : rows) b.Linef("- key={} values={}", row.Key, FormatMap(row.Values));
}

}  // namespace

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
  KO_TRY(base::json::CheckedTimeText(r.StartedAt));
  KO_TRY(base::json::CheckedTimeText(r.CompletedAt));
  return Document(syncer::ToJson(r));
}

std::string RenderSyncText(const syncer::Result& r) {
  ReportBuilder b;
  b.Title("Kelp Otter Sync");
  b.Line(r.Apply ? "Mode: APPLY" : "Mode: DRY RUN");
  b.Line("Direction: right -> left");
  if (!r.Table.empty()) {
    b.Linef("Table: {}", r.Table);
  } else {
    b.Linef("Target table (left): {}", r.LeftTable);
    b.Linef("Source table (right): {}", r.RightTable);
  }
  MatchingRuleLines(b, r, false);
  b.Linef("Delete missing left rows: {}", BoolText(r.DeleteMissing));
  b.Linef("Started: {}", ReportTime(r.StartedAt));
  b.Linef("Completed: {}", ReportTime(r.CompletedAt));
  b.Blank();

  const auto& s = r.Summary;
  b.Linef("Plan: {} inserts, {} updates, {} deletes, {} unchanged", s.ToInsert, s.ToUpdate,
          s.ToDelete, s.Unchanged);
  if (r.Apply) {
    b.Linef("Applied: {} inserts, {} updates, {} deletes", s.AppliedInserts, s.AppliedUpdates,
            s.AppliedDeletes);
  }
  if (s.Inexact > 0) b.Linef("Values the left cannot hold exactly: {}", s.Inexact);
  b.Blank();

  if (!r.Inexact.empty()) {
    b.Section("Values the left cannot hold exactly");
    for (const auto& v : r.Inexact) b.Line("- " + InexactLine(v, false));
    b.Blank();
  }
  if (!r.Samples.Insert.empty()) {
    RowSamples(b, "Sample inserts into left", r.Samples.Insert);
    b.Blank();
  }
  if (!r.Samples.Update.empty()) {
    b.Section("Sample updates on left");
    for (const auto& u : r.Samples.Update) {
      b.Line("- " + MismatchSampleLine(u, false));
    }
    b.Blank();
  }
  if (!r.Samples.Delete.empty()) RowSamples(b, "Sample deletes from left", r.Samples.Delete);
  return b.Take();
}

}  // namespace internal

Result<std::string> RenderSync(std::string_view format, const syncer::Result& result) {
  return internal::Dispatch(format, result, internal::RenderSyncJSON, internal::RenderSyncText,
                            internal::RenderSyncMarkdown);
}

}  // namespace kelpotter::output
