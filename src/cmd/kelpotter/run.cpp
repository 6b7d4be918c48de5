/*
 * Runs a batch of jobs described by a configuration file and turns the result into an exit status.
 * Flags are parsed first, then the file is loaded and its job files checked, and only then does
 * the batch start. Whatever the batch returns, even an error, still goes through the summary on
 * err and the run files on disk. Status 2 means no configuration path was given, 1 means loading,
 * checking, a job, the batch or the run files failed, and 0 means none of these did.
 */
#include <optional>

#include "base/strings.h"
#include "batch/batch.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/command.h"
#include "cmd/kelpotter/interrupt.h"
#include "cmd/kelpotter/run_summary.h"
#include "config/runfile.h"

namespace kelpotter::cmd {
namespace {

void PrintRunUsage(base::Writer& w) {
  WriteUsage(w, {
      "Usage:\n"
      "  kelp-otter run --config FILE [flags]\n"
      "\n"
      "Flags:\n"
      "  --config            path to YAML or JSON run configuration file\n"
      "  --parallel          optional override for config-file parallelism\n"
      "  --continue-on-error continue running remaining jobs after a failure\n"
      "\n"
      "The run config supports named connections, shared defaults, and a jobs list.\n"
      "Set animate: true at the top level of the run config to show animated batch progress "
      "with job names.\n"
      "Set summary_only: true to suppress per-job rendered reports on the terminal and keep "
      "only live progress plus the final run summary.\n"
      "Set output_dir once, then use output_file: true, event_file: true, and mismatch_file: "
      "true on jobs to emit per-job files.\n"
      "Use top-level summary_file: true and summary_format: text|json|markdown for one "
      "consolidated run summary.\n"
      "Use top-level exception_file: true and exception_format: text|json|markdown for one "
      "consolidated failure report.\n"
      "Compare jobs also support fail_on_diff: true when you want differences to fail the "
      "batch.\n"
      "Use it to execute many compare, sync, dedupe, restore, or doctor jobs sequentially or "
      "in parallel.\n"});
}

}  // namespace

int RunBatchCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  std::string config_path;
  int64_t parallel = 0;
  bool continue_on_error = false;
  FlagSet flags("run");
  flags.String("config", &config_path);
  flags.Int64("parallel", &parallel);
  flags.Bool("continue-on-error", &continue_on_error);
  // The optional itself is tested, not the number in it, so a status of 0 from the parser also
  // ends the command here.
  if (auto status = ParseCommandFlags(flags, args, PrintRunUsage, out, err)) return *status;
  if (base::TrimSpace(config_path).empty()) {
    (void)err.Write("run failed: --config is required\n");
    PrintRunUsage(err);
    return 2;
  }

  auto file = config::LoadRunFile(config_path);
  if (!file) {
    (void)err.Write("run failed: " + file.error().Message() + "\n");
    return 1;
  }
  // Runs before the batch so that a bad job file ends the command with no job started and no
  // summary printed.
  if (auto files = batch::CheckJobFiles(*file, config_path); !files) {
    (void)err.Write("run failed: " + files.error().Message() + "\n");
    return 1;
  }

  batch::RunOptions options;
  options.ConfigPath = config_path;
  options.Parallel = parallel;
  // Copied only when the flag was typed, which keeps an explicit false distinct from an absent
  // flag. The parallel value above is passed regardless and is 0 when not given.
  if (FlagWasSet(flags, "continue-on-error")) options.ContinueOnError = continue_on_error;
  options.Stdout = &out;
  options.Stderr = &err;
  auto ctx = Context::WithCancel(Context::Background());
  batch::RunOutcome outcome;
  {
    // The inner block ends the guard's life as soon as the batch returns, before the summary and
    // run files are written.
    InterruptGuard interrupts(ctx);
    outcome = batch::Run(ctx, *file, options);
  }

  if (outcome.error) (void)err.Write("run failed: " + outcome.error->Message() + "\n");
  PrintBatchSummary(err, &outcome.result);
  bool files_failed = false;
  if (auto written = WriteManagedRunFiles(config_path, &outcome.result, *file); !written) {
    (void)err.Write("failed to write batch summary files: " + written.error().Message() + "\n");
    files_failed = true;
  }
  // A failure to write the run files gives status 1 even when all jobs succeeded.
  return outcome.result.Failed >= 1 || outcome.error || files_failed ? 1 : 0;
}

}  // namespace kelpotter::cmd
