/*
 * Decodes in one pass from left to right, so decoded text is not decoded again: "%2541" gives
 * "%41".
 */
#include "base/percent.h"

namespace kelpotter::base {

std::optional<std::string> PercentDecode(std::string_view s, BadEscape bad, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: in "%4" the test 2 < 2 fails, so the escape counts as bad.
      int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      if (bad == BadEscape::kRefuse) return std::nullopt;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace kelpotter::base
