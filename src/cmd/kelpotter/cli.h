// The command line: `Run` takes the arguments after the program name and
// returns the exit status (0 success, 1 failure, 2 usage error, 3 compare
// differences under --fail-on-diff). Reports go to out, usage screens to
// out or err as the case asks, progress, notes and errors to err.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"
#include "diff/diff.h"
#include "eventlog/eventlog.h"

namespace kelpotter::cmd {

int Run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

void PrintRootUsage(base::Writer& w);
void PrintCompareUsage(base::Writer& w);

int RunCompareCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
void PrintSyncUsage(base::Writer& w);
int RunSyncCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int RunDedupeCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int RunDoctorCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int RunRestoreCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int RunBatchCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int RunVersionCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

// The report format for an output file whose extension names one (".txt",
// ".json", ".md", ".markdown", any case), else current unchanged.
std::string InferOutputFormat(std::string_view current, std::string_view output_file);

int CompareExitCode(bool fail_on_diff, const diff::Result& result);

// The shared closing events of the single-operation commands; errors of
// the log are dropped.
void WriteCommandFailureEvent(eventlog::Writer* log, std::string_view mode, const Error* err);
void WriteCommandCompletedEvent(eventlog::Writer* log, std::string_view mode,
                                std::map<std::string, base::json::Json> details);

// Whether a console view may replace the report on this file, and whether
// it may carry colour.
bool TerminalRenderEnabled(std::FILE* file);
bool TerminalStyleEnabled(std::FILE* file);

}  // namespace kelpotter::cmd
