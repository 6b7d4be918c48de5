/*
 * Builds the shared pieces of the console views as strings: styled text, the box, metric lines,
 * counts and table labels. Colour passes through Colorize, which leaves the text bare when the
 * theme is off. Padding and widths are worked out on plain text before colouring, since the codes
 * would otherwise be counted as characters.
 */
#include <algorithm>

#include "base/strings.h"
#include "output/terminal.h"
#include "output/theme_internal.h"

namespace kelpotter::output::internal {
namespace {

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

}  // namespace

std::string TerminalTheme::Colorize(std::string_view code, std::string_view text) const {
  if (!enabled || text.empty()) return std::string(text);
  return ANSIStyleEnabled(true, code, text);
}

std::string RenderTerminalPanel(std::string_view title, std::string_view body, bool styled) {
  TerminalTheme theme{styled};
  const size_t title_width = base::RuneCount(title);
  // The width between the corners. Title 10 and body 20 give max(22, 18) = 22, and each line is 24
  // wide. The + 8 also keeps the unsigned subtraction for the dashes from wrapping: at least 5
  // remain.
  const size_t width = std::max(base::RuneCount(body) + 2, title_width + 8);
  std::string top = "┌─ ";
  top.append(title).append(" ").append(Repeat("─", width - title_width - 3)).append("┐");
  std::string out = theme.Accent(top);
  out += "\n";
  out += theme.Accent("│ ");
  out += theme.Primary(PadRight(body, width - 2));
  out += theme.Accent(" │");
  out += "\n";
  out += theme.Accent("└" + Repeat("─", width) + "┘");
  return out;
}

std::string RenderMetricLine(const TerminalTheme& theme, std::string_view icon,
                             std::string_view label, std::string_view value) {
  std::string head(icon);
  head.append(" ").append(label);
  std::string out = theme.Muted(head);
  out += " ";
  // Values carry the operator's texts (the filter, the key list).
  out += theme.Success(EscapeForTerminal(value, false));
  out += "\n";
  return out;
}

std::string FormatInt(int64_t n) { return base::GroupThousands(n); }

std::string CompareTableName(std::string_view table, std::string_view left, std::string_view right) {
  if (!base::TrimSpace(table).empty()) return std::string(table);
  // "Users" and " users " give "Users". Two blank names match as well and give the left one.
  if (base::EqualFold(base::TrimSpace(left), base::TrimSpace(right))) return std::string(left);
  std::string out(left);
  out.append(" → ").append(right);
  return out;
}

std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  size_t have = base::RuneCount(text);
  // Longer text is returned uncut, and the test keeps the unsigned difference from wrapping.
  if (have < width) out.append(width - have, ' ');
  return out;
}

}  // namespace kelpotter::output::internal
