// The console theme and the pieces every console view is built from: the
// box, the metric line, grouped counts and the table label. Widths are
// counted in characters, never in bytes, so "→", "✓" and the box-drawing
// characters count as one column each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "output/terminal.h"

namespace kelpotter::output::internal {

inline constexpr std::string_view kAccentCode = kANSIBlue;
inline constexpr std::string_view kPrimaryCode = kANSIWhite;
inline constexpr std::string_view kMutedCode = kANSIMuted;
inline constexpr std::string_view kSuccessCode = kANSIGreen;
inline constexpr std::string_view kWarnCode = kANSIYellow;
inline constexpr std::string_view kFailCode = kANSIRed;

// Each styled piece is wrapped by itself; pieces never nest. An empty text
// is never wrapped, so a blank value leaves no stray codes.
struct TerminalTheme {
  bool enabled = false;

  std::string Colorize(std::string_view code, std::string_view text) const;
  std::string Highlight(std::string_view code, std::string_view text) const {
    return Colorize(code, text);
  }
  std::string Accent(std::string_view text) const { return Colorize(kAccentCode, text); }
  std::string Primary(std::string_view text) const { return Colorize(kPrimaryCode, text); }
  std::string Muted(std::string_view text) const { return Colorize(kMutedCode, text); }
  std::string Success(std::string_view text) const { return Colorize(kSuccessCode, text); }
  std::string Warn(std::string_view text) const { return Colorize(kWarnCode, text); }
  std::string Fail(std::string_view text) const { return Colorize(kFailCode, text); }
};

// The three lines of the box, joined by "\n", without a final line break;
// each line is as wide as the larger of body + 4 and title + 10.
std::string RenderTerminalPanel(std::string_view title, std::string_view body, bool styled);

// muted(icon + " " + label) + " " + success(value) + "\n".
std::string RenderMetricLine(const TerminalTheme& theme, std::string_view icon,
                             std::string_view label, std::string_view value);

// "1,234,567"; "-1,234".
std::string FormatInt(int64_t n);

// The shared name when it is not blank; else the left name when both sides
// name the same table ignoring case and surrounding space; else
// "left → right". Names are returned as given.
std::string CompareTableName(std::string_view table, std::string_view left, std::string_view right);

// The text followed by spaces up to width characters.
std::string PadRight(std::string_view text, size_t width);

}  // namespace kelpotter::output::internal
