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

int64_t spanNanos(const base::Instant& from, const base::Instant& to) {
  return (to.seconds - from.seconds) * 1'000'000'000 + (to.nanos - from.nanos);
}

std::string statusLabel(std::string_view status) {
  if (status == "succeeded") return "(^_^) ok";
  if (status == "failed") return "(>_<) fail";
  return "(-_-) skip";
}

std::string padCell(std::string_view text, size_t width) {
  std::string out(text);
  size_t n = base::RuneCount(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

Json jobJson(const JobResult& j) {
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

std::string renderSummaryJson(const batch::Result& r) {
  Json jobs = Json::array();
  for (const auto& j : r.Jobs) jobs.push_back(jobJson(j));
  Json summary = Json::object();
  summary["elapsed"] = formatBatchTotalDuration(r);
  summary["failed"] = r.Failed;
  summary["skipped"] = countSkipped(r);
  summary["succeeded"] = r.Succeeded;
  summary["total"] = r.TotalJobs;
  Json doc = Json::object();
  doc["jobs"] = std::move(jobs);
  doc["summary"] = std::move(summary);
  return base::json::DumpIndented(doc) + "\n";
}

std::string renderExceptionsJson(const batch::Result& r) {
  auto entries = batchExceptionEntries(r);
  Json jobs = nullptr;
  if (!entries.empty()) {
    jobs = Json::array();
    for (const auto& j : entries) jobs.push_back(jobJson(j));
  }
  Json summary = Json::object();
  summary["failed"] = r.Failed;
  summary["skipped"] = countSkipped(r);
  summary["total"] = r.TotalJobs;
  Json doc = Json::object();
  doc["jobs"] = std::move(jobs);
  doc["summary"] = std::move(summary);
  return base::json::DumpIndented(doc) + "\n";
}

// The summary lines of an exception entry that say more than its error.
std::vector<std::string> extraSummaryLines(const JobResult& j) {
  std::string_view error = base::TrimSpace(j.Error);
  std::vector<std::string> out;
  for (const auto& line : batchSummaryLines(j)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty() && t != error) out.emplace_back(t);
  }
  return out;
}

kelpotter::Result<void> writeRunFile(const std::string& folder, std::string_view stem,
                                     std::string_view format, const std::string& text) {
  std::string path = folder + "/" + std::string(stem) + std::string(managedRunFileExtension(format));
  return base::WriteFile(path, text, 0644);
}

}  // namespace

std::string_view managedRunFileExtension(std::string_view format) {
  std::string f = base::TrimLower(format);
  if (f == "json") return ".json";
  if (f == "markdown") return ".md";
  return ".txt";
}

int64_t countSkipped(const batch::Result& result) {
  return std::count_if(result.Jobs.begin(), result.Jobs.end(),
                       [](const JobResult& j) { return j.Status == "skipped"; });
}

std::vector<std::string> batchSummaryLines(const JobResult& job) {
  std::string text(base::TrimSpace(job.Summary));
  if (text.empty()) text = std::string(base::TrimSpace(job.Error));
  constexpr std::string_view kWrote = " | wrote: ";
  size_t at = text.find(kWrote);
  if (at == std::string::npos) return {text};
  return {text.substr(0, at), "wrote: " + text.substr(at + kWrote.size())};
}

std::string formatJobDuration(const JobResult& job) {
  if (JobResult::IsZeroTime(job.StartedAt) || JobResult::IsZeroTime(job.CompletedAt)) return "-";
  int64_t ns = std::max<int64_t>(0, spanNanos(job.StartedAt, job.CompletedAt));
  if (ns < 1'000'000'000) return "<1s";
  return batch::FormatElapsed(std::chrono::nanoseconds(ns));
}

std::string formatBatchTotalDuration(const batch::Result& result) {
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
  return batch::FormatElapsed(std::chrono::nanoseconds(spanNanos(*first, *last)));
}

void printBatchSummary(base::Writer& w, const batch::Result* result) {
  if (result == nullptr) return;
  std::FILE* file = w.File();
  if (file != nullptr && terminalRenderEnabled(file)) {
    printBatchSummaryTerminal(w, *result, terminalStyleEnabled(file));
    return;
  }
  printBatchSummaryPlain(w, *result);
}

void printBatchSummaryPlain(base::Writer& w, const batch::Result& r) {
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
    Row row{{std::to_string(i + 1), statusLabel(j.Status), j.Name, j.Mode, formatJobDuration(j)},
            batchSummaryLines(j)};
    for (size_t c = 0; c < 5; ++c) width[c] = std::max(width[c], row.cells[c].size());
    for (const auto& l : row.lines) width[5] = std::max(width[5], l.size());
    rows.push_back(std::move(row));
  }
  std::string border = "+";
  for (size_t c = 0; c < 6; ++c) border += std::string(width[c] + 2, '-') + "+";
  border += "\n";
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (size_t c = 0; c < 6; ++c) out += " " + padCell(cells[c], width[c]) + " |";
    return out + "\n";
  };

  std::string out = "[kelp-otter] Run Summary\n";
  out += fmt::format("totals: {} ok | {} failed | {} skipped | {} jobs\n", r.Succeeded, r.Failed,
                     countSkipped(r), r.TotalJobs);
  if (std::string elapsed = formatBatchTotalDuration(r); !elapsed.empty()) {
    out += "elapsed: " + elapsed + "\n";
  }
  out += border + line(headers) + border;
  for (const auto& row : rows) {
    for (size_t k = 0; k < row.lines.size(); ++k) {
      std::vector<std::string> cells =
          k == 0 ? row.cells : std::vector<std::string>(5, std::string());
      cells.push_back(row.lines[k]);
      out += line(cells);
    }
  }
  out += border;
  (void)w.Write(out);
}

std::string batchStatusIcon(std::string_view status, bool styled) {
  auto codes = output::ANSICodes();
  if (status == "succeeded") return output::ANSIStyleEnabled(styled, codes["green"], "✓");
  if (status == "failed") return output::ANSIStyleEnabled(styled, codes["red"], "✗");
  return output::ANSIStyleEnabled(styled, codes["muted"], "•");
}

std::string batchSummaryDecorated(std::string_view line, bool styled, std::string_view status) {
  auto codes = output::ANSICodes();
  std::string_view code = status == "succeeded" ? codes["green"]
                          : status == "failed"  ? codes["red"]
                                                : codes["muted"];
  return output::ANSIStyleEnabled(styled, code, line);
}

void printBatchSummaryTerminal(base::Writer& w, const batch::Result& r, bool styled) {
  auto codes = output::ANSICodes();
  auto in = [&](const char* color, std::string_view text) {
    return output::ANSIStyleEnabled(styled, codes[color], text);
  };
  std::string out = in("blue", "[kelp-otter]") + " " + in("white", "Run Summary") + "\n";
  out += fmt::format("{} ok | {} failed | {} skipped | {} jobs\n\n",
                     in("green", std::to_string(r.Succeeded)),
                     in("red", std::to_string(r.Failed)),
                     in("muted", std::to_string(countSkipped(r))),
                     in("white", std::to_string(r.TotalJobs)));
  if (std::string elapsed = formatBatchTotalDuration(r); !elapsed.empty()) {
    out += in("muted", "Elapsed: " + elapsed) + "\n\n";
  }
  for (size_t i = 0; i < r.Jobs.size(); ++i) {
    const auto& j = r.Jobs[i];
    out += batchStatusIcon(j.Status, styled) + " " + in("white", j.Name) + "  " +
           in("blue", "[" + j.Mode + "]") + "  " + in("muted", formatJobDuration(j)) + "\n";
    for (const auto& line : batchSummaryLines(j)) {
      if (base::TrimSpace(line).empty()) continue;
      out += "  " + batchSummaryDecorated(line, styled, j.Status) + "\n";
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

std::vector<JobResult> batchExceptionEntries(const batch::Result& result) {
  std::vector<JobResult> out;
  for (const auto& j : result.Jobs) {
    if (j.Status == "failed" || (j.Status == "skipped" && !base::TrimSpace(j.Error).empty())) {
      out.push_back(j);
    }
  }
  return out;
}

std::string markdownEscape(std::string_view text) {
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

std::string renderBatchSummaryMarkdown(const batch::Result& r) {
  std::string out = "# Kelp Otter Run Summary\n\n";
  out += fmt::format("- {} ok\n- {} failed\n- {} skipped\n- {} jobs\n", r.Succeeded, r.Failed,
                     countSkipped(r), r.TotalJobs);
  if (std::string elapsed = formatBatchTotalDuration(r); !elapsed.empty()) {
    out += "- Elapsed: " + elapsed + "\n";
  }
  out += "\n| Job | Mode | Status | Time | Summary |\n| --- | --- | --- | --- | --- |\n";
  for (const auto& j : r.Jobs) {
    out += fmt::format("| {} | {} | {} | {} | {} |\n", markdownEscape(j.Name),
                       markdownEscape(j.Mode), markdownEscape(statusLabel(j.Status)),
                       markdownEscape(formatJobDuration(j)),
                       markdownEscape(base::Join(batchSummaryLines(j), "<br>")));
  }
  return out;
}

std::string renderBatchExceptionReport(const batch::Result& r) {
  auto entries = batchExceptionEntries(r);
  if (entries.empty()) return "";
  std::string out = "[kelp-otter] Exception Report\n\n";
  out += fmt::format("{} failed | {} skipped | {} total jobs\n", r.Failed, countSkipped(r),
                     r.TotalJobs);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& j = entries[i];
    out += "\n";
    out += fmt::format("{} {} [{}] {}\n", j.Status == "failed" ? "✗" : "•", j.Name, j.Mode,
                       formatJobDuration(j));
    if (std::string_view e = base::TrimSpace(j.Error); !e.empty()) {
      out += "  error: " + std::string(e) + "\n";
    }
    for (const auto& line : extraSummaryLines(j)) out += "  summary: " + line + "\n";
    if (!j.OutputFile.empty()) out += "  output: " + j.OutputFile + "\n";
    if (!j.EventFile.empty()) out += "  events: " + j.EventFile + "\n";
    if (!j.MismatchFile.empty()) out += "  mismatches: " + j.MismatchFile + "\n";
    if (i + 1 < entries.size()) out += "  ---\n";
  }
  return out;
}

std::string renderBatchExceptionMarkdown(const batch::Result& r) {
  auto entries = batchExceptionEntries(r);
  if (entries.empty()) return "";
  std::string out = "# Kelp Otter Exception Report\n\n";
  out += fmt::format("- {} failed\n- {} skipped\n- {} total jobs\n", r.Failed, countSkipped(r),
                     r.TotalJobs);
  for (const auto& j : entries) {
    out += "\n## " + j.Name + "\n\n";
    out += "- Mode: `" + j.Mode + "`\n";
    out += "- Status: `" + j.Status + "`\n";
    out += "- Time: `" + formatJobDuration(j) + "`\n";
    if (!base::TrimSpace(j.Error).empty()) out += "- Error: " + markdownEscape(j.Error) + "\n";
    for (const auto& line : extraSummaryLines(j)) {
      out += "- Summary: " + markdownEscape(line) + "\n";
    }
    if (!j.OutputFile.empty()) out += "- Output: `" + j.OutputFile + "`\n";
    if (!j.EventFile.empty()) out += "- Events: `" + j.EventFile + "`\n";
    if (!j.MismatchFile.empty()) out += "- Mismatches: `" + j.MismatchFile + "`\n";
  }
  return out;
}

kelpotter::Result<std::string> renderManagedBatchSummary(const batch::Result& result,
                                                         std::string_view format) {
  std::string f = base::TrimLower(format);
  if (f.empty() || f == "text") {
    base::StringWriter w;
    printBatchSummaryTerminal(w, result, false);
    return w.Text();
  }
  if (f == "json") return renderSummaryJson(result);
  if (f == "markdown") return renderBatchSummaryMarkdown(result);
  return Fail("summary_format must be text, json, or markdown");
}

kelpotter::Result<std::string> renderManagedBatchExceptions(const batch::Result& result,
                                                            std::string_view format) {
  std::string f = base::TrimLower(format);
  if (f.empty() || f == "text") return renderBatchExceptionReport(result);
  if (f == "json") return renderExceptionsJson(result);
  if (f == "markdown") return renderBatchExceptionMarkdown(result);
  return Fail("exception_format must be text, json, or markdown");
}

kelpotter::Result<void> writeManagedRunFiles(const std::string& config_path,
                                             const batch::Result* result,
                                             const config::RunFile& file) {
  if (result == nullptr || (!file.SummaryFile && !file.ExceptionFile)) return {};
  std::string folder = batch::OutputFolder(config_path, base::TrimSpace(file.OutputDir));
  if (folder.empty()) return {};
  KO_TRY(base::MakeDirectoryAll(folder, 0755));
  if (file.SummaryFile) {
    KO_TRY(auto text, renderManagedBatchSummary(*result, file.SummaryFormat));
    KO_TRY(writeRunFile(folder, "run-summary", file.SummaryFormat, text));
  }
  if (file.ExceptionFile) {
    KO_TRY(auto text, renderManagedBatchExceptions(*result, file.ExceptionFormat));
    if (!base::TrimSpace(text).empty()) {
      KO_TRY(writeRunFile(folder, "run-exceptions", file.ExceptionFormat, text));
    }
  }
  return {};
}

}  // namespace kelpotter::cmd
