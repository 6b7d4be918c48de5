// The building blocks every text and Markdown report is made of, and the
// format dispatch every Render operation shares. Internal to the package.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/kinds.h"
#include "diff/diff.h"

namespace kelpotter::output::internal {

using config::ReportFormat;

// The dispatch of every Render operation: the JSON renderer may fail, the
// text and Markdown renderers cannot.
template <typename R, typename JsonFn, typename TextFn, typename MarkdownFn>
Result<std::string> Dispatch(ReportFormat format, const R& result, JsonFn&& json, TextFn&& text,
                             MarkdownFn&& markdown) {
  switch (format) {
    case ReportFormat::kJSON: return json(result);
    case ReportFormat::kText: return text(result);
    case ReportFormat::kMarkdown: return markdown(result);
  }
  return Fail("unreachable report format");
}

// "2025-03-07 14:05:09Z": the time as printed in every report.
inline std::string ReportTime(const base::Instant& t) { return base::FormatReportTime(t); }

inline std::string_view BoolText(bool b) { return b ? "true" : "false"; }
inline std::string_view MatchWord(bool match) { return match ? "match" : "differs"; }

// "{id=7, name=Ann}": entries in ascending byte order of their keys, raw.
std::string FormatMapSorted(std::vector<std::pair<std::string_view, std::string_view>> entries);
template <typename Map>
std::string FormatMap(const Map& map) {
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  entries.reserve(map.size());
  for (const auto& [k, v] : map) entries.emplace_back(k, v);
  return FormatMapSorted(std::move(entries));
}

// "a, b, c".
std::string JoinColumns(const std::vector<std::string>& names);
// "`a`, `b`" (each name its own code span), names raw.
std::string MarkdownColumns(const std::vector<std::string>& names);
// Backticks become apostrophes so the text cannot end its code span.
std::string MarkdownInlineCode(std::string_view text);

// "key=K mismatched=A, B left={...} right={...}" of a changed-row sample (a
// compare's changed row or a sync's update); in Markdown each part is a code
// span.
template <typename Sample>
std::string MismatchSampleLine(const Sample& s, bool markdown) {
  auto part = [markdown](std::string text) {
    return markdown ? MarkdownInlineCode(text) : text;
  };
  return fmt::format("key={} mismatched={} left={} right={}", part(s.Key),
                     part(JoinColumns(s.MismatchedColumns)), part(FormatMap(s.Left)),
                     part(FormatMap(s.Right)));
}

struct Metric {
  std::string_view label;
  int64_t value;
};

// A report under construction. Every line ends with "\n".
class ReportBuilder {
 public:
  void Line(std::string_view text) {
    out_.append(text);
    out_.push_back('\n');
  }
  template <typename... Args>
  void Linef(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out_), format, std::forward<Args>(args)...);
    out_.push_back('\n');
  }
  void Blank() { out_.push_back('\n'); }

  // The title and a line of "=" as long as it.
  void Title(std::string_view title);
  // A heading and a line of "-" as long as it.
  void Section(std::string_view heading);
  // "# title" and a blank line.
  void MarkdownTitle(std::string_view title);
  // "## heading" and a blank line.
  void MarkdownHeading(std::string_view heading);
  // "## Summary", the right-aligned two-column table, a blank line.
  void MetricTable(std::span<const Metric> metrics);
  // Nothing for no lines; else "## title", a blank line, "- " + each line,
  // a blank line.
  void MarkdownList(std::string_view title, const std::vector<std::string>& items);

  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

enum class Medium { kText, kMarkdown };

// A report that knows its medium, so that each report lists its fields
// once for both. A field is "Label: value" in text; in Markdown a list
// item, its value as code (`value`), strong (**value**) or plain.
class Report : public ReportBuilder {
 public:
  explicit Report(Medium medium) : markdown_(medium == Medium::kMarkdown) {}
  bool markdown() const { return markdown_; }

  // Text: the title underlined with "="; Markdown: "# title", a blank line.
  void Heading(std::string_view title) {
    if (markdown_) {
      MarkdownTitle(title);
    } else {
      Title(title);
    }
  }
  // Text: the heading underlined with "-"; Markdown: "## heading", a blank
  // line.
  void Part(std::string_view heading) {
    if (markdown_) {
      MarkdownHeading(heading);
    } else {
      Section(heading);
    }
  }
  // The value between backticks as given (a table name, a filter).
  void Field(std::string_view label, std::string_view value) {
    Item(label, markdown_ ? fmt::format("`{}`", value) : std::string(value));
  }
  void StrongField(std::string_view label, std::string_view value) {
    Item(label, markdown_ ? fmt::format("**{}**", value) : std::string(value));
  }
  void PlainField(std::string_view label, std::string_view value) { Item(label, value); }
  // "a, b" in text, "`a`, `b`" in Markdown.
  void ColumnsField(std::string_view label, const std::vector<std::string>& names) {
    Item(label, Columns(names));
  }
  std::string Columns(const std::vector<std::string>& names) const {
    return markdown_ ? MarkdownColumns(names) : JoinColumns(names);
  }
  // A text part of a line: raw in text, a code span in Markdown.
  std::string Code(std::string_view text) const {
    return markdown_ ? MarkdownInlineCode(text) : std::string(text);
  }
  // Figures: text "Label: n" lines and a blank line; Markdown the summary
  // table (MetricTable).
  void Figures(std::span<const Metric> metrics) {
    if (markdown_) {
      MetricTable(metrics);
      return;
    }
    for (const auto& m : metrics) Linef("{}: {}", m.label, m.value);
    Blank();
  }
  // A field whose value starts at column `width` in text (one blank at
  // least), so that a run of them lines up; Markdown as Field.
  void AlignedField(std::string_view label, std::string_view value, size_t width) {
    if (markdown_) {
      Field(label, value);
    } else {
      Linef("{}{}", Aligned(label, width), value);
    }
  }
  struct Row {
    std::string_view label;
    std::string value;
  };
  // Text: aligned "Label: value" lines; Markdown: a two-column table.
  void Table(std::span<const Row> rows, size_t width) {
    if (markdown_) {
      Line("| Metric | Value |");
      Line("| --- | ---: |");
    }
    for (const auto& r : rows) {
      if (markdown_) {
        Linef("| {} | {} |", r.label, r.value);
      } else {
        Linef("{}{}", Aligned(r.label, width), r.value);
      }
    }
  }
  // A line of its own: a list item in Markdown.
  void Note(std::string_view text) { Linef("{}{}", markdown_ ? "- " : "", text); }
  // Text: "Label:" and "  - item" lines; Markdown: "- Label:" and
  // "  - `item`" lines.
  void SubList(std::string_view label, const std::vector<std::string>& items) {
    Linef("{}{}:", markdown_ ? "- " : "", label);
    for (const auto& item : items) {
      if (markdown_) {
        Linef("  - `{}`", item);
      } else {
        Linef("  - {}", item);
      }
    }
  }
  // A list of samples under a heading, nothing when there are none. Text:
  // the underlined heading, "- " + each line, and a blank line unless the
  // list ends the report; Markdown: MarkdownList.
  void Samples(std::string_view heading, const std::vector<std::string>& lines,
               bool ends_report = false) {
    if (lines.empty()) return;
    if (markdown_) {
      MarkdownList(heading, lines);
      return;
    }
    Section(heading);
    for (const auto& line : lines) Linef("- {}", line);
    if (!ends_report) Blank();
  }

 private:
  static std::string Aligned(std::string_view label, size_t width) {
    std::string lead = fmt::format("{}:", label);
    lead.append(lead.size() < width ? width - lead.size() : 1, ' ');
    return lead;
  }
  void Item(std::string_view label, std::string_view value) {
    Linef("{}{}: {}", markdown_ ? "- " : "", label, value);
  }

  bool markdown_;
};

// The lines that state how a compare or sync matched rows: the key (or
// full-row identity), type matching, the column lists and the blank-text
// rule. Markdown lists them as items with their values as code.
void MatchingRuleLines(Report& b, const diff::ReportHeader& r);

// "## Schema", the status and, when the schemas differ, one line per
// left-only and right-only column and per type mismatch; then a blank line.
// Schema is any schema check record (Match, LeftOnly, RightOnly,
// TypeMismatches).
template <typename Schema>
void MarkdownSchemaSection(ReportBuilder& b, const Schema& s) {
  b.MarkdownHeading("Schema");
  if (s.Match) {
    b.Line("- Status: **match**");
  } else {
    b.Line("- Status: **differs**");
    for (const auto& c : s.LeftOnly) b.Linef("- Left only: `{}`", c);
    for (const auto& c : s.RightOnly) b.Linef("- Right only: `{}`", c);
    for (const auto& m : s.TypeMismatches) {
      b.Linef("- Type mismatch: `{}` is `{}` vs `{}`", m.Column, m.LeftType, m.RightType);
    }
  }
  for (const auto& c : s.DatabaseStamped) b.Linef("- Left out, stamped by the database: `{}`", c);
  b.Blank();
}

}  // namespace kelpotter::output::internal
