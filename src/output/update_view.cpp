/*
 * Renders the facts of an update check in two forms: the full report and a shorter notice. Both
 * open with a box, go on with metric lines and end in a line break. Text that goes into the box or
 * the notes passes through Shown, while values for metric lines are handed over raw.
 */
#include "output/update_view.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "output/terminal.h"
#include "output/theme_internal.h"

namespace kelpotter::output {
namespace {

// "2026-12-14 15:04:05 CET" in the time's own zone; a zone without an
// abbreviation shows its offset ("+0100").
std::string CheckedText(const base::Instant& t) {
  base::Civil c = base::ToCivil(t);
  std::string zone = t.zone.str();
  if (zone.empty()) {
    // The sign is printed separately, so the digits come from the absolute value: -12600 seconds
    // give 3 hours and 30 minutes, "-0330".
    int32_t a = t.offset < 0 ? -t.offset : t.offset;
    zone = fmt::format("{}{:02d}{:02d}", t.offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, zone);
}

// The manifest's texts come from the network: escaped like table data
// before they reach the console (the metric lines escape theirs).
std::string Shown(std::string_view text, bool keep_line_breaks = false) {
  return EscapeForTerminal(text, keep_line_breaks);
}

}  // namespace

std::string RenderUpdateTerminal(bool styled, const UpdateFacts& r) {
  using namespace internal;
  TerminalTheme theme{styled};
  // The panel does not escape its body, so it happens here. Doing it before the panel measures the
  // text also keeps the box even, as an escape is longer than the character it replaces.
  std::string body = r.UpdateAvailable ? "Update available " + Shown(r.LatestVersion)
                                       : "Version " + Shown(r.CurrentVersion);
  std::string out = RenderTerminalPanel("Update Check", body, styled);
  out += "\n";
  out += RenderMetricLine(theme, "•", "Current", r.CurrentVersion);
  out += RenderMetricLine(theme, "•", "Latest", r.LatestVersion);
  if (!r.DownloadURL.empty()) out += RenderMetricLine(theme, "•", "Download", r.DownloadURL);
  if (!r.NotesURL.empty()) out += RenderMetricLine(theme, "•", "Release notes", r.NotesURL);
  if (r.CheckedAt) {
    out += RenderMetricLine(theme, "•", "Checked", CheckedText(*r.CheckedAt));
  }
  out += "\n";
  if (r.UpdateAvailable) {
    out += theme.Success("✓ A newer release is ready.");
    // Trimming serves the test alone; the notes are printed with their outer white space, whereas
    // the notice below prints them trimmed.
    if (!base::TrimSpace(r.Notes).empty()) {
      out += "\n";
      // Line breaks and tabs survive because notes may run over several lines.
      out += theme.Muted(Shown(r.Notes, true));
    }
  } else {
    out += theme.Success("✓ You are up to date.");
  }
  out += "\n";
  return out;
}

// UpdateAvailable is not looked at: the text announces a new version in any case, so the caller
// decides whether to show it.
std::string RenderUpdateNoticeTerminal(bool styled, const UpdateFacts& r) {
  using namespace internal;
  TerminalTheme theme{styled};
  std::string out =
      RenderTerminalPanel("Update Available", Shown(r.LatestVersion) + " ready to install", styled);
  out += "\n";
  out += RenderMetricLine(theme, "•", "Current", r.CurrentVersion);
  if (!r.DownloadURL.empty()) out += RenderMetricLine(theme, "•", "Download", r.DownloadURL);
  if (std::string_view notes = base::TrimSpace(r.Notes); !notes.empty()) {
    out += theme.Muted(Shown(notes, true));
    // The break follows the notes here, so without notes the closing line comes straight after the
    // metric lines.
    out += "\n";
  }
  out += theme.Success("✓ Run kelp-otter version --check for full details.");
  out += "\n";
  return out;
}

}  // namespace kelpotter::output
