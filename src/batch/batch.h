// The batch runner behind `run`: every job of a loaded run file, on a pool
// of workers that take the jobs one at a time in file order. Each job is
// merged into its mode's option record, run through the mode runner,
// rendered, and recorded in its own event log and files under the run's
// output folder.
//
// Thread safety: Run blocks the calling thread until every worker and the
// live display have ended; once it returns, nothing of the run writes to
// either stream. The run file is shared by the workers and only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "base/writer.h"
#include "config/runfile.h"

namespace kelpotter::batch {

inline constexpr std::string_view kSkippedText =
    "skipped because execution was canceled after an earlier failure";

// The error of a job that never ran: kSkippedText after a failure (no
// reason), else the reason the run was stopped with, as in "skipped because
// the run was interrupted by SIGINT".
std::string SkipText(std::string_view reason);

struct RunOptions {
  std::string ConfigPath;  // as typed; its folder anchors relative paths
  int64_t Parallel = 0;    // counts only when 1 or more
  std::optional<bool> ContinueOnError;  // absent: the run file decides
  base::Writer* Stdout = nullptr;       // job reports; null discards
  base::Writer* Stderr = nullptr;       // progress and live display; null discards
};

struct JobResult {
  std::string Name;
  std::string Mode;    // trimmed, lower-cased
  std::string Status;  // "succeeded", "failed" or "skipped"
  std::string Summary;
  std::string OutputFile;
  std::string EventFile;
  std::string MismatchFile;
  std::string Error;   // the job's error message, or the skip text
  base::Instant StartedAt = ZeroTime();    // UTC; the zero time when skipped
  base::Instant CompletedAt = ZeroTime();

  // January 1 of year 1, 00:00:00 UTC: the time of a job that never ran.
  static base::Instant ZeroTime();
  static bool IsZeroTime(const base::Instant& t);
};

struct Result {
  int64_t Parallel = 0;  // the effective parallelism, not the worker count
  bool ContinueOnError = false;
  int64_t TotalJobs = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  std::vector<JobResult> Jobs;  // one per job, in file order
};

struct RunOutcome {
  Result result;
  // The first job failure, "<job name>: <cause>"; absent when none failed.
  std::optional<Error> error;
};

// The run's folder for per-job and run files: empty when output_dir is
// blank; an absolute output_dir as written; any other joined to the folder
// of config_path (as typed) and cleaned.
std::string OutputFolder(std::string_view config_path, std::string_view output_dir);

// "1s", "59s", "1m00s", "1h02m05s": rounded to whole seconds, halves away
// from zero, at least one second.
std::string FormatElapsed(std::chrono::nanoseconds elapsed);

// Refuses a run file in which two jobs would write the same per-job file
// (their names reduce to the same file name), naming both jobs: one would
// overwrite the other's report, events or backup. config_path as typed.
kelpotter::Result<void> CheckJobFiles(const config::RunFile& file, std::string_view config_path);

RunOutcome Run(const ContextPtr& ctx, const config::RunFile& file, const RunOptions& options);

}  // namespace kelpotter::batch
