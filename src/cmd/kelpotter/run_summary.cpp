/*
 * Turns a finished batch result into a console summary and into optional summary and exception
 * files. Small shared helpers derive the durations, skipped count, summary lines and exception
 * entries, so that the text, JSON and Markdown renderers agree on them. The console path chooses
 * between a plain table and a terminal layout, and escapes a copy of the result when writing to a
 * terminal. The file path works on the result as given: it resolves the folder, picks a format,
 * renders to a string and writes it. An empty exception text means there is nothing to write.
 */
#include "cmd/kelpotter/run_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/kelpotter/cli.h"
#include "output/terminal.h"

namespace kelpotter::cmd {
namespace {

using base::json::Json;
using batch::JobResult;

// The nanosecond difference may be negative and then borrows from the seconds: 10 s + 900,000,000
// ns to 12 s + 100,000,000 ns gives 2,000,000,000 - 800,000,000 = 1,200,000,000. The result is
// negative when the moments are in reverse order, which callers must handle.
int64_t SpanNanos(const base::Instant& from, const base::Instant& to) {
  return (to.seconds - from.seconds) * 1'000'000'000 + (to.nanos - from.nanos);
}

// Any status other than the two tested, not just "skipped", gets the skip label.
std::string StatusLabel(std::string_view status) {
  if (status == "succeeded") return "(^_^) ok";
  if (status == "failed") return "(>_<) fail";
  return "(-_-) skip";
}

// Counts runes, not bytes, so that accented or other multi-byte text lines up. Text at or over the
// width comes back whole and is never cut.
std::string PadCell(std::string_view text, size_t width) {
  std::string out(text);
  size_t n = base::RuneCount(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Both JSON documents use this one shape for a job. The texts go in untrimmed, unlike in the other
// formats, and empty file paths stay as empty strings.
Json JobJson(const JobResult& j) {
  Json o = Json::object();
  o["Name"] = j.Name;
  o["Mode"] = j.Mode;
  o["Status"] = j.Status;
  o["Summary"] = j.Summary;
  o["OutputFile"] = j.OutputFile;
  o["EventFile"] = j.EventFile;
  o["MismatchFile"] = j.MismatchFile;
  o["Error"] = j.Error;
  o["StartedAt"] = base::json::TimeText(j.StartedAt);
  o["CompletedAt"] = base::json::TimeText(j.CompletedAt);
  return o;
}

std::string RenderSummaryJson(const batch::Result& r) {
  Json jobs = Json::array();
  for (const auto& j : r.Jobs) jobs.push_back(JobJson(j));
  Json summary = Json::object();
  // An empty string when no duration can be worked out; the key is kept, whereas the text and
  // Markdown forms drop the line.
  summary["elapsed"] = FormatBatchTotalDuration(r);
  summary["failed"] = r.Failed;
  summary["skipped"] = CountSkipped(r);
  summary["succeeded"] = r.Succeeded;
  summary["total"] = r.TotalJobs;
  Json doc = Json::object();
  doc["jobs"] = std::move(jobs);
  doc["summary"] = std::move(summary);
  return base::json::DumpIndented(doc) + "\n";
}

std::string RenderExceptionsJson(const batch::Result& r) {
  auto entries = BatchExceptionEntries(r);
  // Stays null when there are no entries, unlike the summary document, which then has an empty
  // array. The document itself is still not blank, so a JSON exception file is written even for a
  // run without exceptions.
  Json jobs = nullptr;
  if (!entries.empty()) {
    jobs = Json::array();
    for (const auto& j : entries) jobs.push_back(JobJson(j));
  }
  Json summary = Json::object();
  summary["failed"] = r.Failed;
  summary["skipped"] = CountSkipped(r);
  summary["total"] = r.TotalJobs;
  Json doc = Json::object();
  doc["jobs"] = std::move(jobs);
  doc["summary"] = std::move(summary);
  return base::json::DumpIndented(doc) + "\n";
}

// The summary lines of an exception entry that say more than its error.
std::vector<std::string> ExtraSummaryLines(const JobResult& j) {
  std::string_view error = base::TrimSpace(j.Error);
  std::vector<std::string> out;
  // A job with a blank summary gets its error back from BatchSummaryLines, and that line would
  // repeat the error already printed. Comparing trimmed texts drops it; blank lines go too.
  for (const auto& line : BatchSummaryLines(j)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t != error) out.emplace_back(t);
  }
  return out;
}

kelpotter::Result<void> WriteRunFile(const std::string& folder, std::string_view stem,
                                     config::ReportFormat format, const std::string& text) {
  std::string path = folder + "/" + std::string(stem) + std::string(config::Extension(format));
  return base::WriteFile(path, text, 0644);
}

// A run file's format, which loading it checked: blank is text.
kelpotter::Result<config::ReportFormat> RunFileFormat(std::string_view format,
                                                      std::string_view label) {
  if (base::TrimSpace(format).empty()) return config::ReportFormat::kText;
  return config::ValidateOutputFormat(format, label);
}

}  // namespace

// Counted from the jobs on each call, while the other totals are read from the result's own
// counters.
int64_t CountSkipped(const batch::Result& result) {
  return std::count_if(result.Jobs.begin(), result.Jobs.end(),
                       [](const JobResult& j) { return j.Status == "skipped"; });
}

// Returns one or two lines, never none. "3 rows | wrote: a.sql" becomes "3 rows" and "wrote:
// a.sql", split at the first separator. The error stands in for a blank summary, and if both are
// blank the single line is empty, which still gives the job its row in the plain table.
std::vector<std::string> BatchSummaryLines(const JobResult& job) {
  std::string text(base::TrimSpace(job.Summary));
  if (text.empty()) text = std::string(base::TrimSpace(job.Error));
  constexpr std::string_view kWrote = " | wrote: ";
  size_t at = text.find(kWrote);
  if (at == std::string::npos) return {text};
  return {text.substr(0, at), "wrote: " + text.substr(at + kWrote.size())};
}

std::string FormatJobDuration(const JobResult& job) {
  // A job that lacks either time has no measurable duration, so it shows a dash instead of a span
  // counted from the zero time.
  if (JobResult::IsZeroTime(job.StartedAt) || JobResult::IsZeroTime(job.CompletedAt)) return "-";
  // A completion before the start is clamped to zero and so shows as "<1s", as does anything up to
  // 999,999,999 ns.
  int64_t ns = std::max<int64_t>(0, SpanNanos(job.StartedAt, job.CompletedAt));
  if (ns < 1'000'000'000) return "<1s";
  return batch::FormatElapsed(std::chrono::nanoseconds(ns));
}

// Measures from the earliest start to the latest completion instead of adding up jobs, so parallel
// work is not counted twice: jobs running 0-10 s and 5-12 s give 12 s, not 17 s. The two ends may
// come from different jobs, and zero times are ignored. Returns an empty string when either end is
// missing or the order is reversed.
std::string FormatBatchTotalDuration(const batch::Result& result) {
  std::optional<base::Instant> first, last;
  for (const auto& j : result.Jobs) {
    if (!JobResult::IsZeroTime(j.StartedAt) &&
        (!first || j.StartedAt.CompareMoment(*first) < 0)) {
      first = j.StartedAt;
    }
    if (!JobResult::IsZeroTime(j.CompletedAt) &&
        (!last || j.CompletedAt.CompareMoment(*last) > 0)) {
      last = j.CompletedAt;
    }
  }
  if (!first || !last || last->CompareMoment(*first) < 0) return "";
  return batch::FormatElapsed(std::chrono::nanoseconds(SpanNanos(*first, *last)));
}

// Accepts null and prints nothing. The caller's result is never changed, so the run files written
// afterwards still get the exact text.
void PrintBatchSummary(base::Writer& w, const batch::Result* result) {
  if (result == nullptr) return;
  std::FILE* file = w.File();
  // Names, summaries and errors carry the run file's and the tables' text;
  // on a console they are shown escaped, in the summary files exact.
  std::optional<batch::Result> escaped;
  // The copy is declared outside this block because result points into it from here on, until the
  // printing is done.
  if (output::IsTerminalFile(file)) {
    escaped = *result;
    for (auto& j : escaped->Jobs) {
      for (std::string* text : {&j.Name, &j.Summary, &j.Error, &j.OutputFile, &j.EventFile,
                                &j.MismatchFile}) {
        *text = output::EscapeForTerminal(*text, false);
      }
    }
    result = &*escaped;
  }
  // Layout and colour are decided separately, so the terminal layout can also appear without
  // styling. A writer with no file behind it gets the plain table.
  if (file != nullptr && TerminalRenderEnabled(file)) {
    PrintBatchSummaryTerminal(w, *result, TerminalStyleEnabled(file));
    return;
  }
  PrintBatchSummaryPlain(w, *result);
}

// Works in two passes, since the borders and padding need the final column widths: first all cells
// are built and measured, then the rows are drawn.
void PrintBatchSummaryPlain(base::Writer& w, const batch::Result& r) {
  const std::vector<std::string> headers = {"#", "status", "job", "mode", "time", "summary"};
  std::vector<size_t> width;
  for (const auto& h : headers) width.push_back(h.size());
  struct Row {
    std::vector<std::string> cells;  // five cells of the first line
    std::vector<std::string> lines;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < r.Jobs.size(); ++i) {
    const auto& j = r.Jobs[i];
    Row row{{std::to_string(i + 1), StatusLabel(j.Status), j.Name, j.Mode, FormatJobDuration(j)},
            BatchSummaryLines(j)};
    // Widths are in bytes while PadCell counts runes. A text never has more runes than bytes, so
    // each cell fits and the borders stay aligned; a column with multi-byte text may just be wider
    // than needed.
    for (size_t c = 0; c < 5; ++c) width[c] = std::max(width[c], row.cells[c].size());
    for (const auto& l : row.lines) width[5] = std::max(width[5], l.size());
    rows.push_back(std::move(row));
  }
  std::string border = "+";
  // The extra 2 covers the space on each side of a cell, so a column of width 1 gets three dashes.
  for (size_t c = 0; c < 6; ++c) border += std::string(width[c] + 2, '-') + "+";
  border += "\n";
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (size_t c = 0; c < 6; ++c) out += " " + PadCell(cells[c], width[c]) + " |";
    return out + "\n";
  };

  std::string out = "[kelp-otter] Run Summary\n";
  out += fmt::format("totals: {} ok | {} failed | {} skipped | {} jobs\n", r.Succeeded, r.Failed,
                     CountSkipped(r), r.TotalJobs);
  if (std::string elapsed = FormatBatchTotalDuration(r); !elapsed.empty()) {
    out += "elapsed: " + elapsed + "\n";
  }
  out += border + line(headers) + border;
  for (const auto& row : rows) {
    for (size_t k = 0; k < row.lines.size(); ++k) {
      // Only a job's first line carries the number, status, name, mode and time; a second "wrote:"
      // line leaves those five cells blank.
      std::vector<std::string> cells =
          k == 0 ? row.cells : std::vector<std::string>(5, std::string());
      cells.push_back(row.lines[k]);
      out += line(cells);
    }
  }
  out += border;
  (void)w.Write(out);
}

std::string BatchStatusIcon(std::string_view status, bool styled) {
  auto codes = output::ANSICodes();
  if (status == "succeeded") return output::ANSIStyleEnabled(styled, codes["green"], "✓");
  if (status == "failed") return output::ANSIStyleEnabled(styled, codes["red"], "✗");
  return output::ANSIStyleEnabled(styled, codes["muted"], "•");
}

// Picks colours by the same three-way rule as BatchStatusIcon, so a job's lines match its icon.
std::string BatchSummaryDecorated(std::string_view line, bool styled, std::string_view status) {
  auto codes = output::ANSICodes();
  std::string_view code = status == "succeeded" ? codes["green"]
                          : status == "failed"  ? codes["red"]
                                                : codes["muted"];
  return output::ANSIStyleEnabled(styled, code, line);
}

// Also produces the text summary file, with styled false, so a change to this layout changes that
// file as well.
void PrintBatchSummaryTerminal(base::Writer& w, const batch::Result& r, bool styled) {
  auto codes = output::ANSICodes();
  auto in = [&](const char* color, std::string_view text) {
    return output::ANSIStyleEnabled(styled, codes[color], text);
  };
  std::string out = in("blue", "[kelp-otter]") + " " + in("white", "Run Summary") + "\n";
  out += fmt::format("{} ok | {} failed | {} skipped | {} jobs\n\n",
                     in("green", std::to_string(r.Succeeded)), in("red", std::to_string(r.Failed)),
                     in("muted", std::to_string(CountSkipped(r))),
                     in("white", std::to_string(r.TotalJobs)));
  if (std::string elapsed = FormatBatchTotalDuration(r); !elapsed.empty()) {
    out += in("muted", "Elapsed: " + elapsed) + "\n\n";
  }
  for (size_t i = 0; i < r.Jobs.size(); ++i) {
    const auto& j = r.Jobs[i];
    out += BatchStatusIcon(j.Status, styled) + " " + in("white", j.Name) + "  " +
           in("blue", "[" + j.Mode + "]") + "  " + in("muted", FormatJobDuration(j)) + "\n";
    for (const auto& line : BatchSummaryLines(j)) {
      // A job with neither summary nor error yields one empty line, which would otherwise print as
      // a bare indent.
      if (base::TrimSpace(line).empty()) continue;
      out += "  " + BatchSummaryDecorated(line, styled, j.Status) + "\n";
    }
    if (!j.OutputFile.empty()) out += "  " + in("muted", "output: " + j.OutputFile) + "\n";
    if (!j.EventFile.empty()) out += "  " + in("muted", "events: " + j.EventFile) + "\n";
    if (!j.MismatchFile.empty()) {
      out += "  " + in("muted", "mismatches: " + j.MismatchFile) + "\n";
    }
    if (i + 1 < r.Jobs.size()) out += "\n";
  }
  (void)w.Write(out);
}

// A skipped job counts as an exception only when it has an error text. The reports still print the
// full skipped total, so that number can exceed the skipped entries listed. Order follows the run,
// and the entries are copies.
std::vector<JobResult> BatchExceptionEntries(const batch::Result& result) {
  std::vector<JobResult> out;
  for (const auto& j : result.Jobs) {
    if (j.Status == "failed" || (j.Status == "skipped" && !base::TrimSpace(j.Error).empty())) {
      out.push_back(j);
    }
  }
  return out;
}

// A bare pipe would end a table cell and a newline would end the row, so "a|b" followed by a
// newline and "c" becomes "a\|b<br>c". Other Markdown characters pass through unchanged.
std::string MarkdownEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string RenderBatchSummaryMarkdown(const batch::Result& r) {
  std::string out = "# Kelp Otter Run Summary\n\n";
  out += fmt::format("- {} ok\n- {} failed\n- {} skipped\n- {} jobs\n", r.Succeeded, r.Failed,
                     CountSkipped(r), r.TotalJobs);
  if (std::string elapsed = FormatBatchTotalDuration(r); !elapsed.empty()) {
    out += "- Elapsed: " + elapsed + "\n";
  }
  out += "\n| Job | Mode | Status | Time | Summary |\n| --- | --- | --- | --- | --- |\n";
  for (const auto& j : r.Jobs) {
    // Summary lines are joined with "<br>" before escaping, which works because MarkdownEscape
    // leaves that tag alone. A two-line summary thus stays in one table row.
    out +=
        fmt::format("| {} | {} | {} | {} | {} |\n", MarkdownEscape(j.Name), MarkdownEscape(j.Mode),
                    MarkdownEscape(StatusLabel(j.Status)), MarkdownEscape(FormatJobDuration(j)),
                    MarkdownEscape(base::Join(BatchSummaryLines(j), "<br>")));
  }
  return out;
}

std::string RenderBatchExceptionReport(const batch::Result& r) {
  auto entries = BatchExceptionEntries(r);
  // The empty string, not a report with zero entries, is what tells WriteManagedRunFiles to write
  // nothing.
  if (entries.empty()) return "";
  std::string out = "[kelp-otter] Exception Report\n\n";
  out += fmt::format("{} failed | {} skipped | {} total jobs\n", r.Failed, CountSkipped(r),
                     r.TotalJobs);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& j = entries[i];
    out += "\n";
    out += fmt::format("{} {} [{}] {}\n", j.Status == "failed" ? "✗" : "•", j.Name, j.Mode,
                       FormatJobDuration(j));
    if (std::string_view e = base::TrimSpace(j.Error); !e.empty()) {
      out += "  error: " + std::string(e) + "\n";
    }
    for (const auto& line : ExtraSummaryLines(j)) out += "  summary: " + line + "\n";
    if (!j.OutputFile.empty()) out += "  output: " + j.OutputFile + "\n";
    if (!j.EventFile.empty()) out += "  events: " + j.EventFile + "\n";
    if (!j.MismatchFile.empty()) out += "  mismatches: " + j.MismatchFile + "\n";
    // The separator goes between entries only, so the report does not end with one.
    if (i + 1 < entries.size()) out += "  ---\n";
  }
  return out;
}

std::string RenderBatchExceptionMarkdown(const batch::Result& r) {
  // Follows the same selection and empty-result rule as the text report, but gives each job its
  // own section instead of a table row.
  auto entries = BatchExceptionEntries(r);
  if (entries.empty()) return "";
  std::string out = "# Kelp Otter Exception Report\n\n";
  out += fmt::format("- {} failed\n- {} skipped\n- {} total jobs\n", r.Failed, CountSkipped(r),
                     r.TotalJobs);
  for (const auto& j : entries) {
    out += "\n## " + j.Name + "\n\n";
    out += "- Mode: `" + j.Mode + "`\n";
    out += "- Status: `" + j.Status + "`\n";
    out += "- Time: `" + FormatJobDuration(j) + "`\n";
    if (!base::TrimSpace(j.Error).empty()) out += "- Error: " + MarkdownEscape(j.Error) + "\n";
    for (const auto& line : ExtraSummaryLines(j)) {
      out += "- Summary: " + MarkdownEscape(line) + "\n";
    }
    if (!j.OutputFile.empty()) out += "- Output: `" + j.OutputFile + "`\n";
    if (!j.EventFile.empty()) out += "- Events: `" + j.EventFile + "`\n";
    if (!j.MismatchFile.empty()) out += "- Mismatches: `" + j.MismatchFile + "`\n";
  }
  return out;
}

kelpotter::Result<std::string> RenderManagedBatchSummary(const batch::Result& result,
                                                         config::ReportFormat format) {
  switch (format) {
    case config::ReportFormat::kText: {
      base::StringWriter w;
      // Uses the terminal layout without colour and skips the escaping done in PrintBatchSummary,
      // so the file keeps the exact texts.
      PrintBatchSummaryTerminal(w, result, false);
      return w.Text();
    }
    case config::ReportFormat::kJSON: return RenderSummaryJson(result);
    case config::ReportFormat::kMarkdown: return RenderBatchSummaryMarkdown(result);
  }
  // Reached only if the value matches none of the enumerators above; it becomes an ordinary error
  // for the caller.
  return Fail("unreachable summary format");
}

// Text and Markdown can come back empty, JSON cannot; the caller relies on this to decide whether
// a file is needed.
kelpotter::Result<std::string> RenderManagedBatchExceptions(const batch::Result& result,
                                                            config::ReportFormat format) {
  switch (format) {
    case config::ReportFormat::kText: return RenderBatchExceptionReport(result);
    case config::ReportFormat::kJSON: return RenderExceptionsJson(result);
    case config::ReportFormat::kMarkdown: return RenderBatchExceptionMarkdown(result);
  }
  return Fail("unreachable exception format");
}

kelpotter::Result<void> WriteManagedRunFiles(const std::string& config_path,
                                             const batch::Result* result,
                                             const config::RunFile& file) {
  // Having nothing to write counts as success, as does an empty folder name below, so neither
  // affects the exit status.
  if (result == nullptr || (!file.SummaryFile && !file.ExceptionFile)) return {};
  std::string folder = batch::OutputFolder(config_path, base::TrimSpace(file.OutputDir));
  if (folder.empty()) return {};
  // The folder must exist before either file is written. Each step returns at the first failure,
  // so an error in the summary file also leaves the exception file unwritten.
  KO_TRY(base::MakeDirectoryAll(folder, 0755));
  if (file.SummaryFile) {
    KO_TRY(auto format, RunFileFormat(file.SummaryFormat, "summary_format"));
    KO_TRY(auto text, RenderManagedBatchSummary(*result, format));
    KO_TRY(WriteRunFile(folder, "run-summary", format, text));
  }
  if (file.ExceptionFile) {
    KO_TRY(auto format, RunFileFormat(file.ExceptionFormat, "exception_format"));
    KO_TRY(auto text, RenderManagedBatchExceptions(*result, format));
    // Keeps a run without exceptions from creating an empty text or Markdown file.
    if (!base::TrimSpace(text).empty()) {
      KO_TRY(WriteRunFile(folder, "run-exceptions", format, text));
    }
  }
  return {};
}

}  // namespace kelpotter::cmd
