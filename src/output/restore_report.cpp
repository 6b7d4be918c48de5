#include "output/restore_report.h"

#include "base/strings.h"
#include "output/json_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output {
namespace internal {
namespace {

// The mode line's word: verify-only wins over apply, which a validated
// record never sets together.
std::string_view ModeWord(const restore::Result& r) {
  if (r.VerifyOnly) return "VERIFY ONLY";
  if (r.Apply) return "APPLY";
  return "DRY RUN";
}

std::string_view VerificationWord(const restore::Result& r) {
  return r.Verified ? "passed" : "not completed";
}

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

// "action=A table=T key=K statement=S", the blank parts left out; in
// Markdown each value is a code span, and only the statement has its
// backticks replaced.
std::vector<std::string> SampleLines(const Report& b, const std::vector<restore::Sample>& samples) {
  auto code = [&b](const std::string& v) { return b.markdown() ? "`" + v + "`" : v; };
  std::vector<std::string> lines;
  lines.reserve(samples.size());
  for (const auto& s : samples) {
    std::string line = "action=" + code(s.Action);
    if (!Blank(s.Table)) line += " table=" + code(s.Table);
    if (!Blank(s.Key)) line += " key=" + code(s.Key);
    if (!Blank(s.Statement)) line += " statement=" + b.Code(s.Statement);
    lines.push_back(std::move(line));
  }
  return lines;
}

// "table=T key=K column=C table_value=V expected=E", the column left out
// when the row as a whole differs.
std::vector<std::string> ChangedLines(const Report& b,
                                      const std::vector<restore::ChangedRow>& rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& c : rows) {
    std::string line = "table=" + b.Code(c.Table) + " key=" + b.Code(c.Key);
    if (!Blank(c.Column)) line += " column=" + b.Code(c.Column);
    line += " table_value=" + b.Code(c.TableValue) + " expected=" + b.Code(c.Expected);
    lines.push_back(std::move(line));
  }
  return lines;
}

Result<std::string> RenderRestoreJSON(const restore::Result& r) {
  KO_TRY(base::json::CheckedTimeText(r.StartedAt));
  KO_TRY(base::json::CheckedTimeText(r.CompletedAt));
  return Document(restore::ToJson(r));
}

// The figures are "Label: value" lines in text and the summary table in
// Markdown; the verification word sits among them, so they are rows, not
// metrics.
void Figures(Report& b, const restore::Result& r) {
  const auto& s = r.Summary;
  std::vector<Report::Row> rows = {
      {"Records scanned", fmt::to_string(s.Records)},
      {"Planned statements", fmt::to_string(s.PlannedStatements)},
      {"Planned inserts", fmt::to_string(s.PlannedInserts)},
      {"Planned updates", fmt::to_string(s.PlannedUpdates)},
      {"Planned deletes", fmt::to_string(s.PlannedDeletes)},
      {"Already restored", fmt::to_string(s.AlreadyRestored)},
      {"Changed since the backup", fmt::to_string(s.ChangedRows)},
  };
  if (r.VerifyOnly) rows.push_back({"Verification", std::string(VerificationWord(r))});
  if (r.Apply) {
    rows.push_back({"Applied statements", fmt::to_string(s.AppliedStatements)});
    rows.push_back({"Applied inserts", fmt::to_string(s.AppliedInserts)});
    rows.push_back({"Applied updates", fmt::to_string(s.AppliedUpdates)});
    rows.push_back({"Applied deletes", fmt::to_string(s.AppliedDeletes)});
  }
  if (b.markdown()) b.MarkdownHeading("Summary");
  b.Table(rows, 0);
}

std::string RestoreReport(const restore::Result& r, Medium medium) {
  Report b(medium);
  b.Heading("Kelp Otter Restore");
  b.StrongField("Mode", ModeWord(r));
  b.Field("Datasource", r.Driver);
  b.Field("Input file", r.InputFile);
  b.Field("Input format", r.InputFormat);
  b.Field("Started", ReportTime(r.StartedAt));
  b.Field("Completed", ReportTime(r.CompletedAt));
  b.Blank();

  Figures(b, r);
  // The text report ends on its last figure when no list follows; the
  // Markdown table always ends with a blank line.
  if (b.markdown() || !r.Samples.empty() || !r.Changed.empty()) b.Blank();

  b.Samples("Sample restore actions", SampleLines(b, r.Samples),
            /*ends_report=*/r.Changed.empty());
  b.Samples("Rows changed since the backup", ChangedLines(b, r.Changed), /*ends_report=*/true);
  return b.Take();
}

}  // namespace

std::string RenderRestoreText(const restore::Result& r) { return RestoreReport(r, Medium::kText); }

std::string RenderRestoreMarkdown(const restore::Result& r) {
  return RestoreReport(r, Medium::kMarkdown);
}

}  // namespace internal

Result<std::string> RenderRestore(config::ReportFormat format, const restore::Result& result) {
  return internal::Dispatch(format, result, internal::RenderRestoreJSON,
                            internal::RenderRestoreText, internal::RenderRestoreMarkdown);
}

}  // namespace kelpotter::output
