#include "base/strings.h"
#include "output/doctor.h"
#include "output/doctor_internal.h"
#include "output/json_internal.h"
#include "output/report_internal.h"

namespace kelpotter::output {
namespace internal {
namespace {

void WriteDuplicateSection(ReportBuilder& b, std::string_view title,
                           const doctor::DuplicateKeyCheck& d) {
  b.Section(title);
  if (!d.Checked) {
    b.Line("Skipped");
  } else {
    b.Linef("Duplicate groups: {}", d.DuplicateGroups);
    b.Linef("Duplicate rows:   {}", d.DuplicateRows);
    b.Linef("Max group size:   {}", d.MaxGroupSize);
    if (!d.Samples.empty()) {
      b.Line("Samples:");
      for (const auto& s : d.Samples) b.Linef("  - {}", s);
    }
  }
  b.Blank();
}

void WriteKeyIndexSection(ReportBuilder& b, std::string_view title,
                          const doctor::KeyIndexCheck& k) {
  b.Section(title);
  if (!k.Checked) {
    b.Line("Skipped");
  } else {
    b.Linef("Status: {}", DoctorCoverageStatus(k.Covered));
    b.Linef("Best leading-key match: {}", k.BestMatchPrefix);
    if (!k.Indexes.empty()) {
      b.Line("Best matching indexes:");
      for (const auto& s : k.Indexes) b.Linef("  - {}", s);
    }
  }
  b.Blank();
}

void WriteFilterIndexSection(ReportBuilder& b, std::string_view title,
                             const doctor::FilterIndexCheck& f) {
  b.Section(title);
  if (!f.Checked) {
    b.Line("Skipped");
  } else {
    b.Linef("Status: {}", DoctorCoverageStatus(f.Covered));
    b.Linef("Filter columns: {}", base::Join(f.FilterColumns, ", "));
    if (!f.LeadingIndexes.empty()) {
      b.Line("Matching leading indexes:");
      for (const auto& s : f.LeadingIndexes) b.Linef("  - {}", s);
    }
  }
  b.Blank();
}

// "  - item" per entry, or "None".
void ListOrNone(ReportBuilder& b, const std::vector<std::string>& items) {
  if (items.empty()) b.Line("None");
  for (const auto& item : items) b.Linef("  - {}", item);
}

}  // namespace

std::string RenderDoctorText(const doctor::Result& r) {
  ReportBuilder b;
  b.Line("Kelp Otter Doctor");
  b.Blank();
  b.Linef("Left table:  {}", r.LeftTable);
  b.Linef("Right table: {}", r.RightTable);
  if (DoctorShows(r.Key)) b.Linef("Key:         {}", r.Key);
  if (DoctorShows(r.Where)) b.Linef("Where:       {}", r.Where);
  b.Line(r.Apply ? "Planned mode: apply" : "Planned mode: dry run");
  b.Blank();

  b.Section("Counts");
  b.Linef("Left:  {}", r.Counts.Left);
  b.Linef("Right: {}", r.Counts.Right);
  b.Linef("Status: {}", MatchWord(r.Counts.Left == r.Counts.Right));
  b.Blank();

  b.Section("Schema");
  if (r.Schema.Match) {
    b.Line("Status: match");
  } else {
    b.Line("Status: differs");
    for (const auto& c : r.Schema.LeftOnly) b.Linef("  - left only: {}", c);
    for (const auto& c : r.Schema.RightOnly) b.Linef("  - right only: {}", c);
    for (const auto& m : r.Schema.TypeMismatches) {
      b.Linef("  - {}: {} vs {}", m.Column, m.LeftType, m.RightType);
    }
  }
  for (const auto& c : r.Schema.DatabaseStamped) {
    b.Linef("  - left out, stamped by the database: {}", c);
  }
  b.Blank();

  WriteDuplicateSection(b, "Left duplicate keys", r.LeftDuplicates);
  WriteDuplicateSection(b, "Right duplicate keys", r.RightDuplicates);
  WriteKeyIndexSection(b, "Left key index coverage", r.LeftKeyIndex);
  WriteKeyIndexSection(b, "Right key index coverage", r.RightKeyIndex);
  WriteFilterIndexSection(b, "Left where index coverage", r.LeftWhereIndex);
  WriteFilterIndexSection(b, "Right where index coverage", r.RightWhereIndex);

  b.Section("Left indexes");
  if (r.LeftIndexes.Checked) {
    b.Linef("Total:             {}", r.LeftIndexes.Total);
    b.Linef("Primary:           {}", r.LeftIndexes.Primary);
    b.Linef("Secondary:         {}", r.LeftIndexes.Secondary);
    b.Linef("Unique secondary:  {}", r.LeftIndexes.UniqueSecondary);
  } else {
    b.Line("Skipped");
  }
  b.Blank();

  b.Section("Left triggers");
  ListOrNone(b, r.LeftTriggers);
  b.Blank();

  b.Section("Warnings");
  ListOrNone(b, r.Warnings);
  b.Blank();

  b.Section("Verdict");
  b.Line(r.Healthy ? "ready" : "needs attention");
  return b.Take();
}

}  // namespace internal

Result<std::string> RenderDoctor(std::string_view format, const doctor::Result& result) {
  return internal::Dispatch(
      format, result,
      [](const doctor::Result& r) -> Result<std::string> {
        return internal::Document(doctor::ToJson(r));
      },
      internal::RenderDoctorText, internal::RenderDoctorMarkdown, "unsupported output format");
}

}  // namespace kelpotter::output
