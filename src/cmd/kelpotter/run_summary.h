// The run summary of `run` (the console layout and the plain bordered
// table on standard error) and the run-summary and run-exceptions files.
// All of it reads a finished batch::Result; nothing here writes anything
// but the given writer and the two files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "batch/batch.h"
#include "config/runfile.h"

namespace kelpotter::cmd {

// One or two lines: the summary (else the error), split at " | wrote: ".
std::vector<std::string> BatchSummaryLines(const batch::JobResult& job);
// "-" without both times, "<1s" under a second, else "1s", "1m00s", "1h02m05s".
std::string FormatJobDuration(const batch::JobResult& job);
// From the first start to the last completion, at least "1s"; "" when
// either is unknown.
std::string FormatBatchTotalDuration(const batch::Result& result);
int64_t CountSkipped(const batch::Result& result);

// The console layout, or the plain table for anything that is not a console.
void PrintBatchSummary(base::Writer& w, const batch::Result* result);
void PrintBatchSummaryTerminal(base::Writer& w, const batch::Result& result, bool styled);
void PrintBatchSummaryPlain(base::Writer& w, const batch::Result& result);

// The run files' contents in a format.
kelpotter::Result<std::string> RenderManagedBatchSummary(const batch::Result& result,
                                                         config::ReportFormat format);
kelpotter::Result<std::string> RenderManagedBatchExceptions(const batch::Result& result,
                                                            config::ReportFormat format);
std::string RenderBatchExceptionReport(const batch::Result& result);
std::string RenderBatchSummaryMarkdown(const batch::Result& result);
std::string RenderBatchExceptionMarkdown(const batch::Result& result);
std::vector<batch::JobResult> BatchExceptionEntries(const batch::Result& result);
std::string MarkdownEscape(std::string_view text);
std::string BatchStatusIcon(std::string_view status, bool styled);
std::string BatchSummaryDecorated(std::string_view line, bool styled, std::string_view status);

// Writes the run files the run file enables into its output folder (a
// relative folder taken from the folder of config_path as typed).
kelpotter::Result<void> WriteManagedRunFiles(const std::string& config_path,
                                             const batch::Result* result,
                                             const config::RunFile& file);

}  // namespace kelpotter::cmd
