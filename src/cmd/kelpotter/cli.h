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

void printRootUsage(base::Writer& w);
void printCompareUsage(base::Writer& w);

int runCompare(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
void printSyncUsage(base::Writer& w);
int runSync(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int runDedupe(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int runDoctor(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int runRestore(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int runBatch(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);
int runVersion(const std::vector<std::string>& args, base::Writer& out, base::Writer& err);

// The report format for an output file whose extension names one (".txt",
// ".json", ".md", ".markdown", any case), else current unchanged.
std::string inferOutputFormat(std::string_view current, std::string_view output_file);

int compareExitCode(bool fail_on_diff, const diff::Result& result);

// The shared closing events of the single-operation commands; errors of
// the log are dropped.
void writeCommandFailureEvent(eventlog::Writer* log, std::string_view mode, const Error* err);
void writeCommandCompletedEvent(eventlog::Writer* log, std::string_view mode,
                                std::map<std::string, base::json::Json> details);

// Whether a console view may replace the report on this file, and whether
// it may carry colour.
bool terminalRenderEnabled(std::FILE* file);
bool terminalStyleEnabled(std::FILE* file);

}  // namespace kelpotter::cmd
