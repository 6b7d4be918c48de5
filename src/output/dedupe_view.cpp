/*
 * Draws the dedupe summary for a console: a panel with table and mode, the run's metrics, three
 * coloured counts, the samples if there are some, and a closing verdict. Each piece is coloured
 * through the theme by itself and line feeds are added outside it, so the unstyled view is the
 * same text without codes. Nothing is kept between calls.
 */
#include "base/strings.h"
#include "output/dedupe_report.h"
#include "output/terminal.h"
#include "output/theme_internal.h"

namespace kelpotter::output {

// The distinct-row count of a conflicting sample is printed without
// grouping; every other count is grouped.
std::string RenderDedupeTerminal(bool styled, const dedupe::Result& r) {
  using namespace internal;
  TerminalTheme theme{styled};
  std::string out = RenderTerminalPanel(
      "Kelp Otter", "Dedupe " + r.Table + (r.Apply ? " APPLY MODE" : " DRY RUN"), styled);
  out += "\n";
  out += RenderMetricLine(theme, "•", "Datasource", r.Driver);
  out += RenderMetricLine(theme, "•", "Rows scanned", FormatInt(r.Counts.Rows));
  // The key and the filter each lose their line when they hold only blanks; otherwise they are
  // shown untrimmed.
  if (!base::TrimSpace(r.Key).empty()) out += RenderMetricLine(theme, "•", "Key", r.Key);
  if (!base::TrimSpace(r.Where).empty()) out += RenderMetricLine(theme, "•", "Filter", r.Where);

  out += "\n";
  out += theme.Muted("Duplicate analysis:");
  out += "\n\n";

  const auto& s = r.Summary;
  out += theme.Success("+ DUPLICATE GROUPS " + FormatInt(s.DuplicateGroups));
  out += "\n";
  out += theme.Warn("~ CONFLICTING GROUPS " + FormatInt(s.ConflictingKeyGroups));
  out += "\n";
  // The mode picks both the label and the field: rows really deleted for an applied run, rows that
  // could be deleted for a dry run.
  out += r.Apply ? theme.Fail("- DELETED ROWS " + FormatInt(s.AppliedDeletedRows))
                 : theme.Fail("- DELETABLE ROWS " + FormatInt(s.DuplicateRows));
  out += "\n";

  if (!r.Samples.DuplicateGroups.empty()) {
    out += "\n";
    out += theme.Muted("Sample duplicate groups:");
    out += "\n";
    for (const auto& g : r.Samples.DuplicateGroups) {
      // The key is table data, so its control characters are escaped before it reaches the
      // terminal.
      out += theme.Primary("• " + EscapeForTerminal(g.Key, false) + " occurrences=" + FormatInt(g.Occurrences) +
                           " deletable=" + FormatInt(g.DeletableRows));
      out += "\n";
    }
  }
  if (!r.Samples.ConflictingKeyGroups.empty()) {
    out += "\n";
    out += theme.Muted("Sample conflicting groups:");
    out += "\n";
    for (const auto& g : r.Samples.ConflictingKeyGroups) {
      // A total of 2468 prints as 2,468, while a distinct count of 1234 stays 1234.
      out += theme.Primary("• " + EscapeForTerminal(g.Key, false) + " total=" + FormatInt(g.TotalRows) +
                           " distinct=" + std::to_string(g.DistinctRows));
      out += "\n";
    }
  }

  out += "\n";
  // The mode is tested first, so an applied run that deleted nothing still reports 0 rows deleted.
  // A dry run with conflicting groups alone takes the second branch.
  if (r.Apply) {
    out += theme.Success("✓ Dedupe complete. " + FormatInt(s.AppliedDeletedRows) +
                         " row(s) deleted.");
  } else if (s.DuplicateRows != 0 || s.ConflictingKeyGroups != 0) {
    out += theme.Success("✓ Dry run complete. " + FormatInt(s.DuplicateRows) +
                         " row(s) could be deleted.");
  } else {
    out += theme.Success("✓ No duplicate rows found.");
  }
  out += "\n";
  return out;
}

}  // namespace kelpotter::output
