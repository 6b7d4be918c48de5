/*
 * Writes the doctor's readiness report in Markdown. RenderDoctorMarkdown sets the fixed order of
 * sections, with the left side before the right, and passes one ReportBuilder to the section
 * helpers, which append to it. A check that was not run keeps its heading and says "Skipped", so a
 * reader can tell it from a check that found nothing.
 */
#include "base/strings.h"
#include "output/doctor_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output::internal {
namespace {

// Rows must follow at once, since a blank line would end the table. The colon in the second line
// aligns the values to the right.
void TableHead(ReportBuilder& b) {
  b.Line("| Metric | Value |");
  b.Line("| --- | ---: |");
}

void WriteMarkdownDoctorDuplicateSection(ReportBuilder& b, std::string_view title,
                                         const doctor::DuplicateKeyCheck& d) {
  b.MarkdownHeading(title);
  if (!d.Checked) {
    b.Line("- Skipped");
  } else {
    TableHead(b);
    b.Linef("| Duplicate groups | {} |", d.DuplicateGroups);
    b.Linef("| Duplicate rows | {} |", d.DuplicateRows);
    b.Linef("| Max group size | {} |", d.MaxGroupSize);
    if (!d.Samples.empty()) {
      // Without this blank line, "Samples:" would be read as one more row of the table.
      b.Blank();
      b.Line("Samples:");
      for (const auto& s : d.Samples) b.Linef("- {}", MarkdownInlineCode(s));
    }
  }
  b.Blank();
}

void WriteMarkdownDoctorKeyIndexSection(ReportBuilder& b, std::string_view title,
                                        const doctor::KeyIndexCheck& k) {
  b.MarkdownHeading(title);
  if (!k.Checked) {
    b.Line("- Skipped");
  } else {
    b.Linef("- Status: **{}**", DoctorCoverageStatus(k.Covered));
    // The best match is printed for both statuses, so a partly covered key shows how far an index
    // reaches.
    b.Linef("- Best leading-key match: `{}`", k.BestMatchPrefix);
    if (!k.Indexes.empty()) {
      b.Line("- Best matching indexes:");
      for (const auto& s : k.Indexes) b.Linef("  - `{}`", s);
    }
  }
  b.Blank();
}

void WriteMarkdownDoctorFilterIndexSection(ReportBuilder& b, std::string_view title,
                                           const doctor::FilterIndexCheck& f) {
  b.MarkdownHeading(title);
  if (!f.Checked) {
    b.Line("- Skipped");
  } else {
    b.Linef("- Status: **{}**", DoctorCoverageStatus(f.Covered));
    // MarkdownColumns adds the backticks around each name, so the format has none.
    b.Linef("- Filter columns: {}", MarkdownColumns(f.FilterColumns));
    if (!f.LeadingIndexes.empty()) {
      b.Line("- Matching leading indexes:");
      for (const auto& s : f.LeadingIndexes) b.Linef("  - `{}`", s);
    }
  }
  b.Blank();
}

}  // namespace

std::string RenderDoctorMarkdown(const doctor::Result& r) {
  ReportBuilder b;
  b.MarkdownTitle("Kelp Otter Doctor");
  b.Linef("- Left table: `{}`", r.LeftTable);
  b.Linef("- Right table: `{}`", r.RightTable);
  if (DoctorShows(r.Key)) b.Linef("- Key: `{}`", r.Key);
  if (DoctorShows(r.Where)) b.Linef("- Where: `{}`", r.Where);
  b.Line(r.Apply ? "- Planned mode: **apply**" : "- Planned mode: **dry run**");
  b.Blank();

  b.MarkdownHeading("Counts");
  TableHead(b);
  b.Linef("| Left | {} |", r.Counts.Left);
  b.Linef("| Right | {} |", r.Counts.Right);
  // The status is worked out here from the two counts: 5 and 5 match, 5 and 6 do not.
  b.Linef("| Status | {} |", MatchWord(r.Counts.Left == r.Counts.Right));
  b.Blank();

  // The compare report's Markdown form uses the same helper, so a change to it shows in both
  // reports.
  MarkdownSchemaSection(b, r.Schema);

  WriteMarkdownDoctorDuplicateSection(b, "Left duplicate keys", r.LeftDuplicates);
  WriteMarkdownDoctorDuplicateSection(b, "Right duplicate keys", r.RightDuplicates);
  WriteMarkdownDoctorKeyIndexSection(b, "Left key index coverage", r.LeftKeyIndex);
  WriteMarkdownDoctorKeyIndexSection(b, "Right key index coverage", r.RightKeyIndex);
  WriteMarkdownDoctorFilterIndexSection(b, "Left where index coverage", r.LeftWhereIndex);
  WriteMarkdownDoctorFilterIndexSection(b, "Right where index coverage", r.RightWhereIndex);

  b.MarkdownHeading("Left indexes");
  // These figures and the triggers below are given for the left table only.
  if (r.LeftIndexes.Checked) {
    TableHead(b);
    b.Linef("| Total | {} |", r.LeftIndexes.Total);
    b.Linef("| Primary | {} |", r.LeftIndexes.Primary);
    b.Linef("| Secondary | {} |", r.LeftIndexes.Secondary);
    b.Linef("| Unique secondary | {} |", r.LeftIndexes.UniqueSecondary);
  } else {
    b.Line("- Skipped");
  }
  b.Blank();

  b.MarkdownHeading("Left triggers");
  // "None" and the loop exclude each other: an empty list runs the loop zero times.
  if (r.LeftTriggers.empty()) b.Line("- None");
  for (const auto& t : r.LeftTriggers) b.Linef("- `{}`", t);
  b.Blank();

  b.MarkdownHeading("Warnings");
  if (r.Warnings.empty()) b.Line("- None");
  // Warnings are written as plain Markdown, not as code, so marks inside them take effect.
  for (const auto& w : r.Warnings) b.Linef("- {}", w);
  b.Blank();

  b.MarkdownHeading("Verdict");
  // The verdict follows the Healthy flag alone and is not derived here from the warnings or
  // counts. No blank line follows, so it ends the report.
  b.Linef("**{}**", r.Healthy ? "ready" : "needs attention");
  return b.Take();
}

}  // namespace kelpotter::output::internal
