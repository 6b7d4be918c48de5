/*
 * Turns a sync result into one console string: a box with table, drivers and mode, then metric
 * lines, three coloured plan lines and a closing line. Pieces are appended in display order and
 * nothing is printed here. The styled flag goes both to the panel and to the theme, so box and
 * lines switch colour together.
 */
#include "base/strings.h"
#include "output/theme_internal.h"
#include "output/views.h"

namespace kelpotter::output {

// The plan lines always show the planned counts, also after an applied run;
// the closing line says what was written.
std::string RenderSyncTerminal(bool styled, const syncer::Result& r) {
  using namespace internal;
  TerminalTheme theme{styled};
  std::string body = CompareTableName(r.Table, r.LeftTable, r.RightTable) + " (" + r.LeftDriver +
                     " → " + r.RightDriver + ")" + (r.Apply ? " APPLY MODE" : " DRY RUN");
  std::string out = RenderTerminalPanel("Kelp Otter", body, styled);
  // The panel leaves its last line open, so it is ended here; metric lines bring their own line
  // break.
  out += "\n";
  if (!r.Where.empty()) out += RenderMetricLine(theme, "•", "Filter applied", r.Where);
  if (!r.ReplaceOnConflict.empty()) {
    out += RenderMetricLine(
        theme, "!", "Replace on conflict",
        base::Join(r.ReplaceOnConflict, ", ") + " (delete conflicting target rows before insert)");
  }
  out += RenderMetricLine(theme, "•", "Rows in scope",
                          FormatInt(r.Counts.Left) + " (left) " + FormatInt(r.Counts.Right) +
                              " (right)");
  // A key of blanks counts as no key, while the filter above is tested for empty only, so a filter
  // of blanks still gets its line.
  if (!base::TrimSpace(r.Key).empty()) out += RenderMetricLine(theme, "•", "Key", r.Key);

  out += "\n";
  out += theme.Muted("Planning...");
  out += "\n\n";

  const auto& s = r.Summary;
  out += theme.Success("+ INSERT " + FormatInt(s.ToInsert) + " row(s) missing from left");
  out += "\n";
  out += theme.Warn("~ UPDATE " + FormatInt(s.ToUpdate) + " row(s) with changed values");
  out += "\n";
  out += theme.Fail("- DELETE " + FormatInt(s.ToDelete) + " row(s)");
  // A piece of its own: the red text has already ended with a reset, so the note starts its own
  // colour.
  if (!r.DeleteMissing) out += theme.Muted(" (--delete-missing not set)");
  out += "\n\n";

  if (r.Apply) {
    out += theme.Success("✓ Sync complete. " + FormatInt(s.AppliedInserts) + " inserted " +
                         FormatInt(s.AppliedUpdates) + " updated " + FormatInt(s.AppliedDeletes) +
                         " deleted");
  } else {
    out += theme.Success("✓ Plan complete. " + FormatInt(s.ToInsert) + " insert(s) " +
                         FormatInt(s.ToUpdate) + " update(s) " + FormatInt(s.ToDelete) +
                         " delete(s) queued");
  }
  out += "\n";
  return out;
}

}  // namespace kelpotter::output
