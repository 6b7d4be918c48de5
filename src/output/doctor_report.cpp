/*
 * Builds the doctor check's report as text or Markdown from a single walk over the result, while
 * JSON goes through the result's own encoder. RenderDoctor picks the renderer by format; text and
 * Markdown both land in DoctorReport and differ by the Medium handed to Report. The sections are
 * appended to that one Report in a fixed order, the verdict last, and Take hands over the finished
 * string. A check that did not run keeps its heading and says Skipped, so it can be told apart
 * from a check that found nothing.
 */
#include "base/strings.h"
#include "output/doctor.h"
#include "output/doctor_internal.h"
#include "output/json_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output {
namespace internal {
namespace {

// A side that was checked and has no duplicates still prints its three zeros and just leaves out
// the samples; Skipped is kept for a check that did not run.
void WriteDuplicateSection(Report& b, std::string_view title, const doctor::DuplicateKeyCheck& d) {
  b.Part(title);
  if (!d.Checked) {
    b.Note("Skipped");
  } else {
    const Report::Row rows[] = {
        {"Duplicate groups", fmt::to_string(d.DuplicateGroups)},
        {"Duplicate rows", fmt::to_string(d.DuplicateRows)},
        {"Max group size", fmt::to_string(d.MaxGroupSize)},
    };
    // The width holds the longest label with its colon and one space: "Duplicate groups: " takes
    // 18 characters, so "Duplicate rows:" with 15 is padded by three.
    b.Table(rows, 18);
    if (!d.Samples.empty()) {
      // A line after the table ends it in Markdown.
      if (b.markdown()) b.Blank();
      b.Line("Samples:");
      for (const auto& s : d.Samples) {
        if (b.markdown()) {
          // A backtick inside a key value would close the code span early, so Markdown gets the
          // sample with backticks replaced; the text form prints it unchanged.
          b.Linef("- {}", MarkdownInlineCode(s));
        } else {
          b.Linef("  - {}", s);
        }
      }
    }
  }
  b.Blank();
}

// The best match is printed whether or not the key is covered, so a partial match shows how far it
// reaches: key "id, region" with an index on id alone reads 1.
void WriteKeyIndexSection(Report& b, std::string_view title, const doctor::KeyIndexCheck& k) {
  b.Part(title);
  if (!k.Checked) {
    b.Note("Skipped");
  } else {
    b.StrongField("Status", DoctorCoverageStatus(k.Covered));
    b.Field("Best leading-key match", fmt::to_string(k.BestMatchPrefix));
    if (!k.Indexes.empty()) b.SubList("Best matching indexes", k.Indexes);
  }
  b.Blank();
}

void WriteFilterIndexSection(Report& b, std::string_view title,
                             const doctor::FilterIndexCheck& f) {
  b.Part(title);
  if (!f.Checked) {
    b.Note("Skipped");
  } else {
    b.StrongField("Status", DoctorCoverageStatus(f.Covered));
    b.ColumnsField("Filter columns", f.FilterColumns);
    // With no matching index the whole list is left out, heading included; the status line already
    // tells the result.
    if (!f.LeadingIndexes.empty()) b.SubList("Matching leading indexes", f.LeadingIndexes);
  }
  b.Blank();
}

void WriteTextSchema(Report& b, const doctor::SchemaCheck& s) {
  b.Section("Schema");
  if (s.Match) {
    b.Line("Status: match");
  } else {
    b.Line("Status: differs");
    for (const auto& c : s.LeftOnly) b.Linef("  - left only: {}", c);
    for (const auto& c : s.RightOnly) b.Linef("  - right only: {}", c);
    for (const auto& m : s.TypeMismatches) {
      b.Linef("  - {}: {} vs {}", m.Column, m.LeftType, m.RightType);
    }
  }
  // Runs after both branches, so a matching schema can list left-out columns too.
  for (const auto& c : s.DatabaseStamped) {
    b.Linef("  - left out, stamped by the database: {}", c);
  }
  b.Blank();
}

// "None", or one item per entry; in Markdown as code where `code`.
void ListOrNone(Report& b, const std::vector<std::string>& items, bool code) {
  if (items.empty()) b.Note("None");
  for (const auto& item : items) {
    if (!b.markdown()) {
      b.Linef("  - {}", item);
    } else if (code) {
      b.Linef("- `{}`", item);
    } else {
      b.Linef("- {}", item);
    }
  }
}

std::string DoctorReport(const doctor::Result& r, Medium medium) {
  Report b(medium);
  const bool md = b.markdown();
  if (md) {
    b.MarkdownTitle("Kelp Otter Doctor");
  } else {
    b.Line("Kelp Otter Doctor");
    b.Blank();
  }
  // Fits "Right table: ", 13 characters. "Planned mode: " needs 14, and its line is written
  // unaligned.
  constexpr size_t kHeaderWidth = 13;
  b.AlignedField("Left table", r.LeftTable, kHeaderWidth);
  b.AlignedField("Right table", r.RightTable, kHeaderWidth);
  if (DoctorShows(r.Key)) b.AlignedField("Key", r.Key, kHeaderWidth);
  if (DoctorShows(r.Where)) b.AlignedField("Where", r.Where, kHeaderWidth);
  b.StrongField("Planned mode", r.Apply ? "apply" : "dry run");
  b.Blank();

  b.Part("Counts");
  const Report::Row counts[] = {
      {"Left", fmt::to_string(r.Counts.Left)},
      {"Right", fmt::to_string(r.Counts.Right)},
      {"Status", std::string(MatchWord(r.Counts.Left == r.Counts.Right))},
  };
  // Width 7 fits "Right: ". "Status:" already fills it and still gets one space, so its value
  // starts one column further right.
  b.Table(counts, 7);
  b.Blank();

  if (md) {
    MarkdownSchemaSection(b, r.Schema);
  } else {
    WriteTextSchema(b, r.Schema);
  }

  WriteDuplicateSection(b, "Left duplicate keys", r.LeftDuplicates);
  WriteDuplicateSection(b, "Right duplicate keys", r.RightDuplicates);
  WriteKeyIndexSection(b, "Left key index coverage", r.LeftKeyIndex);
  WriteKeyIndexSection(b, "Right key index coverage", r.RightKeyIndex);
  WriteFilterIndexSection(b, "Left where index coverage", r.LeftWhereIndex);
  WriteFilterIndexSection(b, "Right where index coverage", r.RightWhereIndex);

  b.Part("Left indexes");
  if (r.LeftIndexes.Checked) {
    const Report::Row indexes[] = {
        {"Total", fmt::to_string(r.LeftIndexes.Total)},
        {"Primary", fmt::to_string(r.LeftIndexes.Primary)},
        {"Secondary", fmt::to_string(r.LeftIndexes.Secondary)},
        {"Unique secondary", fmt::to_string(r.LeftIndexes.UniqueSecondary)},
    };
    b.Table(indexes, 19);
  } else {
    b.Note("Skipped");
  }
  b.Blank();

  b.Part("Left triggers");
  ListOrNone(b, r.LeftTriggers, /*code=*/true);
  b.Blank();

  b.Part("Warnings");
  ListOrNone(b, r.Warnings, /*code=*/false);
  b.Blank();

  b.Part("Verdict");
  // Healthy decides this alone; the warnings printed above are not consulted.
  const std::string_view verdict = r.Healthy ? "ready" : "needs attention";
  if (md) {
    b.Linef("**{}**", verdict);
  } else {
    b.Line(verdict);
  }
  return b.Take();
}

}  // namespace

std::string RenderDoctorText(const doctor::Result& r) { return DoctorReport(r, Medium::kText); }

std::string RenderDoctorMarkdown(const doctor::Result& r) {
  return DoctorReport(r, Medium::kMarkdown);
}

}  // namespace internal

Result<std::string> RenderDoctor(config::ReportFormat format, const doctor::Result& result) {
  return internal::Dispatch(
      format, result,
      [](const doctor::Result& r) -> Result<std::string> {
        // ToJson yields a JSON value, not text; Document indents it and adds the final line feed.
        return internal::Document(doctor::ToJson(r));
      },
      internal::RenderDoctorText, internal::RenderDoctorMarkdown);
}

}  // namespace kelpotter::output
