#include "base/strings.h"
#include "output/compare_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output::internal {
namespace {

std::string_view VerdictWord(const diff::Result& r) {
  return r.HasDifferences() ? "DIFFERENCES FOUND" : "MATCH";
}

bool HasKey(std::string_view key) { return !base::TrimSpace(key).empty(); }

std::string FormatRowSample(const diff::RowSample& s) {
  if (HasKey(s.Key)) return fmt::format("- key={} values={}", s.Key, FormatMap(s.Values));
  return fmt::format("- values={}", FormatMap(s.Values));
}

}  // namespace

std::string OneLineSummary(const diff::Result& r) {
  std::string out = fmt::format("Summary: {} matched, {} changed, {} missing in right, {} extra in right",
                                r.Summary.MatchedRows, r.Summary.ChangedRows,
                                r.Summary.MissingInRight, r.Summary.ExtraInRight);
  if (!r.Schema.Match) out += ", schema differs";
  if (!r.Counts.Match) out += fmt::format(", count mismatch ({} vs {})", r.Counts.Left, r.Counts.Right);
  return out;
}

std::string RenderCompareText(const diff::Result& r) {
  ReportBuilder b;
  b.Title("Kelp Otter");
  b.Linef("Verdict: {}", VerdictWord(r));
  if (!r.Table.empty()) {
    b.Linef("Table: {}", r.Table);
  } else {
    b.Linef("Left table: {}", r.LeftTable);
    b.Linef("Right table: {}", r.RightTable);
  }
  MatchingRuleLines(b, r, false);
  b.Linef("Baseline (left): {}", r.LeftDriver);
  b.Linef("Candidate (right): {}", r.RightDriver);
  if (!r.Where.empty()) b.Linef("Filter: {}", r.Where);
  b.Linef("Started: {}", ReportTime(r.StartedAt));
  b.Linef("Completed: {}", ReportTime(r.CompletedAt));
  b.Blank();
  b.Line(OneLineSummary(r));
  b.Blank();

  b.Section("Schema");
  b.Linef("Status: {}", MatchWord(r.Schema.Match));
  if (!r.Schema.LeftOnly.empty()) b.Linef("Left only columns: {}", JoinColumns(r.Schema.LeftOnly));
  if (!r.Schema.RightOnly.empty()) b.Linef("Right only columns: {}", JoinColumns(r.Schema.RightOnly));
  if (!r.Schema.TypeMismatches.empty()) {
    b.Line("Type mismatches:");
    for (const auto& m : r.Schema.TypeMismatches) {
      b.Linef("  - {}: {} vs {}", m.Column, m.LeftType, m.RightType);
    }
  }
  if (!r.Schema.DatabaseStamped.empty()) {
    b.Linef("Left out, stamped by the database: {}", JoinColumns(r.Schema.DatabaseStamped));
  }
  b.Blank();

  b.Section("Counts");
  b.Linef("Left:  {}", r.Counts.Left);
  b.Linef("Right: {}", r.Counts.Right);
  b.Linef("Status: {}", MatchWord(r.Counts.Match));
  b.Blank();

  b.Section("Summary");
  b.Linef("Matched rows:     {}", r.Summary.MatchedRows);
  b.Linef("Changed rows:     {}", r.Summary.ChangedRows);
  b.Linef("Missing in right: {}", r.Summary.MissingInRight);
  b.Linef("Extra in right:   {}", r.Summary.ExtraInRight);
  b.Blank();

  if (!r.Samples.MissingInRight.empty()) {
    b.Section("Sample rows missing in right");
    for (const auto& s : r.Samples.MissingInRight) b.Line(FormatRowSample(s));
    b.Blank();
  }
  if (!r.Samples.ExtraInRight.empty()) {
    b.Section("Sample extra rows in right");
    for (const auto& s : r.Samples.ExtraInRight) b.Line(FormatRowSample(s));
    b.Blank();
  }
  if (!r.Samples.Changed.empty()) {
    b.Section("Sample changed rows");
    for (const auto& s : r.Samples.Changed) {
      b.Line("- " + MismatchSampleLine(s, false));
    }
  }
  return b.Take();
}

}  // namespace kelpotter::output::internal
