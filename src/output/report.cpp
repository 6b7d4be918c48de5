/*
 * Holds the text helpers and heading, table and list writers that reports are put together from.
 * The free functions return finished strings for column lists, row values and inline code, while
 * the ReportBuilder methods append lines, with Markdown headings followed by the blank line that
 * separates them from their content.
 */
#include <algorithm>

#include "base/strings.h"
#include "output/report_internal.h"

namespace kelpotter::output::internal {

// Pairs sort by key and then value in byte order, so capitals come first: b=2, A=1, a=3 gives
// {A=1, a=3, b=2}. The entries are views, so their strings must outlive the call.
std::string FormatMapSorted(std::vector<std::pair<std::string_view, std::string_view>> entries) {
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += ", ";
    first = false;
    out.append(k).push_back('=');
    out.append(v);
  }
  out.push_back('}');
  return out;
}

std::string JoinColumns(const std::vector<std::string>& names) { return base::Join(names, ", "); }

// Puts a code span around each name, so status and day give `status`, `day`. An empty list would
// leave a bare pair of backticks.
std::string MarkdownColumns(const std::vector<std::string>& names) {
  return "`" + base::Join(names, "`, `") + "`";
}

std::string MarkdownInlineCode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('`');
  // One character replaces one, so the reserved size, text plus two, is exact.
  for (char c : text) out.push_back(c == '`' ? '\'' : c);
  out.push_back('`');
  return out;
}

void ReportBuilder::Title(std::string_view title) {
  Line(title);
  // Counts characters rather than bytes, so the underline fits a title with non-ASCII letters.
  Line(std::string(base::RuneCount(title), '='));
}

void ReportBuilder::Section(std::string_view heading) {
  Line(heading);
  Line(std::string(base::RuneCount(heading), '-'));
}

void ReportBuilder::MarkdownTitle(std::string_view title) {
  Linef("# {}", title);
  Blank();
}

void ReportBuilder::MarkdownHeading(std::string_view heading) {
  Linef("## {}", heading);
  Blank();
}

void ReportBuilder::MetricTable(std::span<const Metric> metrics) {
  MarkdownHeading("Summary");
  Line("| Metric | Value |");
  Line("| --- | ---: |");
  for (const auto& m : metrics) Linef("| {} | {} |", m.label, m.value);
  Blank();
}

void ReportBuilder::MarkdownList(std::string_view title, const std::vector<std::string>& items) {
  // No items means no heading either.
  if (items.empty()) return;
  MarkdownHeading(title);
  for (const auto& item : items) Linef("- {}", item);
  Blank();
}

void MatchingRuleLines(Report& b, const diff::ReportHeader& r) {
  // A key of blanks alone counts as none, and rows are then described as matched by their full
  // contents.
  if (!base::TrimSpace(r.Key).empty()) {
    b.Field("Key columns", r.Key);
  } else {
    b.PlainField("Row identity", "full row contents");
  }
  b.PlainField("Type matching", r.StrictTypes ? "strict" : "loose");
  if (!r.IgnoredColumns.empty()) b.ColumnsField("Ignored columns", r.IgnoredColumns);
  if (!r.DateOnlyColumns.empty()) b.ColumnsField("Date-only columns", r.DateOnlyColumns);
  if (!r.EquivalentColumns.empty()) {
    b.ColumnsField("Equivalent-value columns", r.EquivalentColumns);
  }
  b.Field("Empty strings as nulls", BoolText(r.EmptyStringAsNull));
}

}  // namespace kelpotter::output::internal
