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
std::string SampleLine(const restore::Sample& s, bool markdown) {
  auto code = [markdown](const std::string& v) { return markdown ? "`" + v + "`" : v; };
  std::string line = "action=" + code(s.Action);
  if (!Blank(s.Table)) line += " table=" + code(s.Table);
  if (!Blank(s.Key)) line += " key=" + code(s.Key);
  if (!Blank(s.Statement)) {
    line += " statement=" + (markdown ? MarkdownInlineCode(s.Statement) : s.Statement);
  }
  return line;
}

// "table=T key=K column=C table_value=V expected=E", the column left out
// when the row as a whole differs.
std::string ChangedLine(const restore::ChangedRow& c, bool markdown) {
  auto code = [markdown](const std::string& v) { return markdown ? MarkdownInlineCode(v) : v; };
  std::string line = "table=" + code(c.Table) + " key=" + code(c.Key);
  if (!Blank(c.Column)) line += " column=" + code(c.Column);
  line += " table_value=" + code(c.TableValue) + " expected=" + code(c.Expected);
  return line;
}

Result<std::string> RenderRestoreJSON(const restore::Result& r) {
  KO_TRY(base::json::CheckedTimeText(r.StartedAt));
  KO_TRY(base::json::CheckedTimeText(r.CompletedAt));
  return Document(restore::ToJson(r));
}

}  // namespace

std::string RenderRestoreText(const restore::Result& r) {
  ReportBuilder b;
  b.Title("Kelp Otter Restore");
  b.Linef("Mode: {}", ModeWord(r));
  b.Linef("Datasource: {}", r.Driver);
  b.Linef("Input file: {}", r.InputFile);
  b.Linef("Input format: {}", r.InputFormat);
  b.Linef("Started: {}", ReportTime(r.StartedAt));
  b.Linef("Completed: {}", ReportTime(r.CompletedAt));
  b.Blank();
  const auto& s = r.Summary;
  b.Linef("Records scanned: {}", s.Records);
  b.Linef("Planned statements: {}", s.PlannedStatements);
  b.Linef("Planned inserts: {}", s.PlannedInserts);
  b.Linef("Planned updates: {}", s.PlannedUpdates);
  b.Linef("Planned deletes: {}", s.PlannedDeletes);
  b.Linef("Already restored: {}", s.AlreadyRestored);
  b.Linef("Changed since the backup: {}", s.ChangedRows);
  if (r.VerifyOnly) b.Linef("Verification: {}", VerificationWord(r));
  if (r.Apply) {
    b.Linef("Applied statements: {}", s.AppliedStatements);
    b.Linef("Applied inserts: {}", s.AppliedInserts);
    b.Linef("Applied updates: {}", s.AppliedUpdates);
    b.Linef("Applied deletes: {}", s.AppliedDeletes);
  }
  if (!r.Samples.empty()) {
    b.Blank();
    b.Section("Sample restore actions");
    for (const auto& sample : r.Samples) b.Line("- " + SampleLine(sample, false));
  }
  if (!r.Changed.empty()) {
    b.Blank();
    b.Section("Rows changed since the backup");
    for (const auto& c : r.Changed) b.Line("- " + ChangedLine(c, false));
  }
  return b.Take();
}

std::string RenderRestoreMarkdown(const restore::Result& r) {
  ReportBuilder b;
  b.MarkdownTitle("Kelp Otter Restore");
  b.Linef("- Mode: **{}**", ModeWord(r));
  b.Linef("- Datasource: `{}`", r.Driver);
  b.Linef("- Input file: `{}`", r.InputFile);
  b.Linef("- Input format: `{}`", r.InputFormat);
  b.Linef("- Started: `{}`", ReportTime(r.StartedAt));
  b.Linef("- Completed: `{}`", ReportTime(r.CompletedAt));
  b.Blank();
  const auto& s = r.Summary;
  b.MarkdownHeading("Summary");
  b.Line("| Metric | Value |");
  b.Line("| --- | ---: |");
  b.Linef("| Records scanned | {} |", s.Records);
  b.Linef("| Planned statements | {} |", s.PlannedStatements);
  b.Linef("| Planned inserts | {} |", s.PlannedInserts);
  b.Linef("| Planned updates | {} |", s.PlannedUpdates);
  b.Linef("| Planned deletes | {} |", s.PlannedDeletes);
  b.Linef("| Already restored | {} |", s.AlreadyRestored);
  b.Linef("| Changed since the backup | {} |", s.ChangedRows);
  if (r.VerifyOnly) b.Linef("| Verification | {} |", VerificationWord(r));
  if (r.Apply) {
    b.Linef("| Applied statements | {} |", s.AppliedStatements);
    b.Linef("| Applied inserts | {} |", s.AppliedInserts);
    b.Linef("| Applied updates | {} |", s.AppliedUpdates);
    b.Linef("| Applied deletes | {} |", s.AppliedDeletes);
  }
  b.Blank();
  std::vector<std::string> lines;
  for (const auto& sample : r.Samples) lines.push_back(SampleLine(sample, true));
  b.MarkdownList("Sample restore actions", lines);
  if (!r.Changed.empty()) {
    std::vector<std::string> changed;
    for (const auto& c : r.Changed) changed.push_back(ChangedLine(c, true));
    b.MarkdownList("Rows changed since the backup", changed);
  }
  return b.Take();
}

}  // namespace internal

Result<std::string> RenderRestore(std::string_view format, const restore::Result& result) {
  return internal::Dispatch(format, result, internal::RenderRestoreJSON,
                            internal::RenderRestoreText, internal::RenderRestoreMarkdown);
}

}  // namespace kelpotter::output
