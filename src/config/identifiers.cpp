/*
 * Checks dotted names and splits comma-separated lists of them, failing at the first problem met.
 * ParseIdentifierList cuts the text at commas and hands each trimmed entry to
 * ValidateIdentifierPath, which cuts it at dots and puts each piece to IsIdentifierPart.
 * ResolveTableNames stands apart: it picks and trims the two table names without looking at their
 * syntax.
 */
#include "config/identifiers.h"

#include <fmt/format.h>

#include <unordered_set>

#include "base/strings.h"

namespace kelpotter::config {
namespace {

constexpr bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Names stay ASCII once validated, so an ASCII fold is the full lower-case
// form of an accepted entry.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsIdentifierPart(std::string_view s) {
  if (s.empty()) return false;
  if (!IsAsciiLetter(s[0]) && s[0] != '_') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

Result<void> ValidateIdentifierPath(std::string_view name, std::string_view label) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty()) {
    return Fail(fmt::format("{} is required", label));
  }
  size_t start = 0;
  while (true) {
    size_t dot = trimmed.find('.', start);
    // For "a.b" the first dot is at 1, so the part is "a" and start moves to 2; with no further
    // dot, npos as the length takes the rest, "b".
    std::string_view part = trimmed.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (!IsIdentifierPart(part)) {
      return Fail(fmt::format("{} must be a bare identifier or dot-qualified identifier", label));
    }
    if (dot == std::string_view::npos) break;
    // After a trailing dot start equals the text's length. substr allows that and yields an empty
    // part, so "a." is refused on the next turn.
    start = dot + 1;
  }
  return {};
}

Result<std::vector<std::string>> ParseIdentifierList(std::string_view list,
                                                     std::string_view label) {
  std::string_view trimmed = base::TrimSpace(list);
  if (trimmed.empty()) {
    return Fail(fmt::format("{} is required", label));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  size_t start = 0;
  while (true) {
    size_t comma = trimmed.find(',', start);
    std::string_view raw =
        trimmed.substr(start, comma == std::string_view::npos ? comma : comma - start);
    std::string_view entry = base::TrimSpace(raw);
    // Tested before the path check, which would report an empty entry as a missing option instead.
    if (entry.empty()) {
      return Fail(fmt::format("{} contains an empty identifier", label));
    }
    KO_TRY(ValidateIdentifierPath(entry, label));
    // Only the comparison uses the folded copy. For "id,ID" the second entry folds to "id",
    // already in the set, and the message quotes "ID" as written.
    if (!seen.insert(AsciiLower(entry)).second) {
      return Fail(fmt::format("{} contains duplicate identifier {}", label, base::Quote(entry)));
    }
    out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<TableNames> ResolveTableNames(std::string_view table, std::string_view left_table,
                                     std::string_view right_table) {
  std::string_view shared = base::TrimSpace(table);
  std::string_view left = base::TrimSpace(left_table);
  std::string_view right = base::TrimSpace(right_table);
  if (left.empty()) left = shared;
  if (right.empty()) right = shared;
  // A single per-side name is not enough without a shared one: the other side is still empty here.
  if (left.empty() || right.empty()) {
    return Fail("table is required unless both left-table and right-table are provided");
  }
  return TableNames{std::string(left), std::string(right)};
}

}  // namespace kelpotter::config
