/*
 * Builds the text and Markdown compare reports from one diff result, along with the one-line
 * summary. Both renderers call CompareReport with their medium; it writes the shared header
 * fields, hands the middle part to TextBody or MarkdownBody, and ends with the sample lists.
 * Everything is appended to one Report, so the order of calls is the order of the output, and Take
 * comes last to hand over the text. OneLineSummary needs no Report, so it can also be used apart
 * from a full report.
 */
#include "base/strings.h"
#include "output/compare_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output::internal {
namespace {

std::string_view VerdictWord(const diff::Result& r) {
  return r.HasDifferences() ? "DIFFERENCES FOUND" : "MATCH";
}

// Adds nothing to the report: b only supplies the quoting of its medium, and the caller passes the
// lines on to Samples.
std::vector<std::string> RowSampleLines(const Report& b,
                                        const std::vector<diff::RowSample>& samples) {
  std::vector<std::string> lines;
  lines.reserve(samples.size());
  for (const auto& s : samples) {
    // A key that is empty or only blanks is dropped with its label. In text, key 7 gives "key=7
    // values={id=7}", while a blank key gives "values={id=7}".
    if (!base::TrimSpace(s.Key).empty()) {
      lines.push_back(fmt::format("key={} values={}", b.Code(s.Key), b.Code(FormatMap(s.Values))));
    } else {
      lines.push_back(fmt::format("values={}", b.Code(FormatMap(s.Values))));
    }
  }
  return lines;
}

std::vector<std::string> ChangedSampleLines(const Report& b,
                                            const std::vector<diff::ChangedRowSample>& samples) {
  std::vector<std::string> lines;
  lines.reserve(samples.size());
  // The line is formed outside the Report, so the medium has to go along as a flag.
  for (const auto& s : samples) lines.push_back(MismatchSampleLine(s, b.markdown()));
  return lines;
}

// Text states the schema, the counts and the figures in sections of their
// own, under a one-line summary.
void TextBody(Report& b, const diff::Result& r) {
  b.Line(OneLineSummary(r));
  b.Blank();

  b.Section("Schema");
  b.Linef("Status: {}", MatchWord(r.Schema.Match));
  // A column list gets a line only when it has entries, so no label stands without names.
  if (!r.Schema.LeftOnly.empty()) b.Linef("Left only columns: {}", JoinColumns(r.Schema.LeftOnly));
  if (!r.Schema.RightOnly.empty()) b.Linef("Right only columns: {}", JoinColumns(r.Schema.RightOnly));
  if (!r.Schema.TypeMismatches.empty()) {
    b.Line("Type mismatches:");
    for (const auto& m : r.Schema.TypeMismatches) {
      b.Linef("  - {}: {} vs {}", m.Column, m.LeftType, m.RightType);
    }
  }
  // This list does not depend on the schema status, so it can appear under a matching schema too.
  if (!r.Schema.DatabaseStamped.empty()) {
    b.Linef("Left out, stamped by the database: {}", JoinColumns(r.Schema.DatabaseStamped));
  }
  b.Blank();

  b.Section("Counts");
  // The labels are padded so both numbers start in the same column: "Left:" is one character
  // shorter than "Right:" and gets one more blank.
  b.Linef("Left:  {}", r.Counts.Left);
  b.Linef("Right: {}", r.Counts.Right);
  b.Linef("Status: {}", MatchWord(r.Counts.Match));
  b.Blank();

  b.Section("Summary");
  // The values line up after 18 characters, set by "Missing in right: ", the longest label. A
  // longer label would mean padding the other three again.
  b.Linef("Matched rows:     {}", r.Summary.MatchedRows);
  b.Linef("Changed rows:     {}", r.Summary.ChangedRows);
  b.Linef("Missing in right: {}", r.Summary.MissingInRight);
  b.Linef("Extra in right:   {}", r.Summary.ExtraInRight);
  b.Blank();
}

// Markdown puts the figures and the counts in one table, then the schema.
void MarkdownBody(Report& b, const diff::Result& r) {
  // The table has no status for the counts, unlike the text form; the last two rows give the
  // figures to compare.
  const Metric metrics[] = {
      {"Matched rows", r.Summary.MatchedRows},   {"Changed rows", r.Summary.ChangedRows},
      {"Missing in right", r.Summary.MissingInRight}, {"Extra in right", r.Summary.ExtraInRight},
      {"Left count", r.Counts.Left},             {"Right count", r.Counts.Right},
  };
  b.MetricTable(metrics);
  MarkdownSchemaSection(b, r.Schema);
}

std::string CompareReport(const diff::Result& r, Medium medium) {
  Report b(medium);
  const bool md = b.markdown();
  b.Heading("Kelp Otter");
  b.StrongField("Verdict", VerdictWord(r));
  // A filled Table names both sides at once; when it is empty, each side is shown under its own
  // name.
  if (!r.Table.empty()) {
    b.Field("Table", r.Table);
  } else {
    b.Field("Left table", r.LeftTable);
    b.Field("Right table", r.RightTable);
  }
  MatchingRuleLines(b, r);
  b.Field("Baseline (left)", r.LeftDriver);
  b.Field("Candidate (right)", r.RightDriver);
  if (!r.Where.empty()) b.Field("Filter", r.Where);
  b.Field("Started", ReportTime(r.StartedAt));
  b.Field("Completed", ReportTime(r.CompletedAt));
  b.Blank();

  if (md) {
    MarkdownBody(b, r);
  } else {
    TextBody(b, r);
  }

  // Only the titles depend on the medium here. The lists keep the same order in both: missing,
  // extra, then changed.
  b.Samples(md ? "Rows missing in right" : "Sample rows missing in right",
            RowSampleLines(b, r.Samples.MissingInRight));
  b.Samples(md ? "Extra rows in right" : "Sample extra rows in right",
            RowSampleLines(b, r.Samples.ExtraInRight));
  // Just this last list carries the end-of-report flag; a list added after it would have to take
  // the flag over.
  b.Samples(md ? "Changed rows" : "Sample changed rows", ChangedSampleLines(b, r.Samples.Changed),
            /*ends_report=*/true);
  return b.Take();
}

}  // namespace

std::string OneLineSummary(const diff::Result& r) {
  std::string out = fmt::format("Summary: {} matched, {} changed, {} missing in right, {} extra in right",
                                r.Summary.MatchedRows, r.Summary.ChangedRows,
                                r.Summary.MissingInRight, r.Summary.ExtraInRight);
  // The two notes are independent and can both appear, schema first. With 98 matched, 2 changed, 0
  // missing and 1 extra, the left count is 100 and the right 101, so the line ends in ", count
  // mismatch (100 vs 101)".
  if (!r.Schema.Match) out += ", schema differs";
  if (!r.Counts.Match) out += fmt::format(", count mismatch ({} vs {})", r.Counts.Left, r.Counts.Right);
  return out;
}

std::string RenderCompareText(const diff::Result& r) { return CompareReport(r, Medium::kText); }

std::string RenderCompareMarkdown(const diff::Result& r) {
  return CompareReport(r, Medium::kMarkdown);
}

}  // namespace kelpotter::output::internal
