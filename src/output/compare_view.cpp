/*
 * Draws a compare result for a console: a title panel, metric lines, the sampled differences and a
 * closing verdict. CompareMismatchLines turns the samples into plain lines, and
 * RenderCompareTerminal places them unchanged between the metrics and the verdict. Colour comes
 * from the theme and the panel, both driven by the styled flag, so the sample lines stay plain
 * even in a styled view.
 */
#include "base/strings.h"
#include "output/compare_internal.h"
#include "output/terminal.h"
#include "output/theme_internal.h"
#include "output/views.h"

namespace kelpotter::output {
namespace internal {

// One line per sampled difference: changed rows first, then missing, then
// extra. A changed row shows its first mismatched column only. Keys and
// values are table data, shown with their control characters escaped.
std::vector<std::string> CompareMismatchLines(const diff::Result& r) {
  std::vector<std::string> lines;
  lines.reserve(r.Samples.Changed.size() + r.Samples.MissingInRight.size() +
                r.Samples.ExtraInRight.size());
  // A column absent from the row gives an empty text instead of failing, and find leaves the const
  // map untouched. The returned view points into the map, so it must be used while the sample is
  // alive.
  auto value_of = [](const auto& map, const std::string& column) -> std::string_view {
    auto it = map.find(column);
    return it == map.end() ? std::string_view() : std::string_view(it->second);
  };
  for (const auto& s : r.Samples.Changed) {
    // With no mismatched column listed, the name stays empty and the line is still written.
    // Normally key 7 with name going from A to B gives "~ CHANGED 7 name: A → B".
    const std::string column = s.MismatchedColumns.empty() ? std::string() : s.MismatchedColumns.front();
    std::string line = "~ CHANGED ";
    line.append(EscapeForTerminal(s.Key, false)).append(" ").append(column).append(": ");
    line.append(EscapeForTerminal(value_of(s.Left, column), false))
        .append(" → ")
        .append(EscapeForTerminal(value_of(s.Right, column), false));
    lines.push_back(std::move(line));
  }
  // A row on one side only has no pair of values to show, so its key stands alone.
  for (const auto& s : r.Samples.MissingInRight) {
    lines.push_back("- MISSING " + EscapeForTerminal(s.Key, false) + " (not on right)");
  }
  for (const auto& s : r.Samples.ExtraInRight) {
    lines.push_back("+ EXTRA " + EscapeForTerminal(s.Key, false) + " (not on left)");
  }
  return lines;
}

}  // namespace internal

std::string RenderCompareTerminal(bool styled, const diff::Result& r) {
  using namespace internal;
  TerminalTheme theme{styled};
  std::string body = "Comparing " + CompareTableName(r.Table, r.LeftTable, r.RightTable) + " (" +
                     r.LeftDriver + " → " + r.RightDriver + ")";
  std::string out = RenderTerminalPanel("Kelp Otter", body, styled);
  out += "\n";
  if (r.Schema.Match) {
    out += RenderMetricLine(theme, "•", "Schema compatible", "✓ Compatible");
  } else {
    out += RenderMetricLine(theme, "•", "Schema mismatch", "Differs");
  }
  out += RenderMetricLine(theme, "•", "Row count left", FormatInt(r.Counts.Left));
  out += RenderMetricLine(theme, "•", "Row count right", FormatInt(r.Counts.Right));
  out += RenderMetricLine(theme, "•", "Matched rows", FormatInt(r.Summary.MatchedRows));
  if (!r.Where.empty()) out += RenderMetricLine(theme, "•", "Filter", r.Where);
  // The key line is left out for a key of blanks only, not just for an empty one.
  if (!base::TrimSpace(r.Key).empty()) out += RenderMetricLine(theme, "•", "Key", r.Key);

  std::vector<std::string> mismatches = CompareMismatchLines(r);
  // The heading depends on the samples, not on the counters, so a result without samples goes
  // straight to the verdict.
  if (!mismatches.empty()) {
    out += "\n";
    out += theme.Muted("Mismatches found:");
    out += "\n\n";
    for (const auto& line : mismatches) {
      out += line;
      out += "\n";
    }
    out += "\n";
  }

  if (!r.HasDifferences()) {
    out += theme.Success("✓ Tables match perfectly.");
  } else {
    out += "Summary: ";
    // Each figure is highlighted by itself, which leaves the words between them in the terminal's
    // own colour.
    out += theme.Highlight(kWarnCode, FormatInt(r.Summary.ChangedRows));
    out += " changed ";
    out += theme.Highlight(kFailCode, FormatInt(r.Summary.MissingInRight));
    out += " missing ";
    out += theme.Highlight(kSuccessCode, FormatInt(r.Summary.ExtraInRight));
    out += " extra 0 errors";
  }
  out += "\n";
  return out;
}

}  // namespace kelpotter::output
