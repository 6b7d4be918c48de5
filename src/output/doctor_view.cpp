/*
 * Draws the doctor result for the console: a panel naming the tables and the mode, a list of
 * metrics, then either a ready line or the warnings with a closing call for attention. Everything
 * is appended to one string, and the theme decides whether a piece gets colour codes. An empty
 * warning list returns early, so all that follows the metrics can assume at least one warning.
 */
#include "base/strings.h"
#include "output/doctor.h"
#include "output/theme_internal.h"

namespace kelpotter::output {

// The verdict follows the warnings alone; the duplicate-key block shows
// every side whose check ran, also with no group found, and only beside at
// least one warning.
std::string RenderDoctorTerminal(bool styled, const doctor::Result& r) {
  using namespace internal;
  TerminalTheme theme{styled};
  std::string body = "Preflight " + CompareTableName("", r.LeftTable, r.RightTable) +
                     (r.Apply ? " APPLY CHECK" : " DRY RUN CHECK");
  std::string out = RenderTerminalPanel("Kelp Otter", body, styled);
  out += "\n";
  out += RenderMetricLine(theme, "•", "Row count left", FormatInt(r.Counts.Left));
  out += RenderMetricLine(theme, "•", "Row count right", FormatInt(r.Counts.Right));
  out += RenderMetricLine(theme, "•", "Schema", r.Schema.Match ? "✓ Compatible" : "Differs");
  // Key and filter are tested trimmed but printed as given, so a value of blanks alone gets no
  // line.
  if (!base::TrimSpace(r.Key).empty()) out += RenderMetricLine(theme, "•", "Key", r.Key);
  if (!base::TrimSpace(r.Where).empty()) out += RenderMetricLine(theme, "•", "Filter", r.Where);
  out += "\n";

  if (r.Warnings.empty()) {
    out += theme.Success("✓ Ready. No doctor warnings found.");
    out += "\n";
    return out;
  }
  out += theme.Muted("Warnings:");
  out += "\n\n";
  for (const auto& w : r.Warnings) {
    out += theme.Fail("• " + w);
    out += "\n";
  }

  // Tested up front so that the heading never stands without a side under it.
  if (r.LeftDuplicates.Checked || r.RightDuplicates.Checked) {
    out += "\n";
    out += theme.Muted("Duplicate key risk:");
    out += "\n";
    auto side = [&](std::string_view label, const doctor::DuplicateKeyCheck& d) {
      if (!d.Checked) return;
      out += theme.Muted(label);
      out += theme.Primary(FormatInt(d.DuplicateGroups) + " groups " + FormatInt(d.DuplicateRows) +
                           " rows");
      out += "\n";
    };
    side("  Left: ", r.LeftDuplicates);
    side("  Right: ", r.RightDuplicates);
  }
  out += "\n";
  out += theme.Fail("✗ Needs attention before apply.");
  out += "\n";
  return out;
}

}  // namespace kelpotter::output
