// Test helper: a backup file with every sum computed again over what its
// lines hold now, as anyone with the file can, so that a test's edit of a
// line reaches the checks behind the sums.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"

namespace kelpotter::backup::testing {

// JSON Lines lines over themselves, an undo script's record lines over
// themselves and the statement after them; a file that ends without a line
// feed keeps ending so.
inline std::string Resummed(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    const size_t brace = line.find('{');
    if (brace != std::string::npos) {
      if (auto split = backup::SplitSum(std::string_view(line).substr(brace))) {
        const bool comment = line.starts_with("--");
        line = line.substr(0, brace) +
               backup::WithSum(split->covered,
                               comment && i + 1 < lines.size() ? lines[i + 1] : std::string());
      }
    }
    out += line;
    if (i + 1 < lines.size() || (!text.empty() && text.back() == '\n')) out += "\n";
  }
  return out;
}

}  // namespace kelpotter::backup::testing
