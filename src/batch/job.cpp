/*
 * Takes one job of a run file from its configuration to a finished outcome, and finds jobs whose
 * output files would collide. RunOne names the job, opens its event log and hands over to the arm
 * of the job's mode, which resolves the record, fills in the file paths, calls the app runner and
 * renders the report. EmitOutput then puts the report in its file or on the shared stream, and
 * only after that is the job logged as completed. Failures up to that point leave through FailJob,
 * which reads the paths the arm stored in the JobPaths it shares with RunOne. PlannedFiles builds
 * the same names without running anything, so a change to how an arm names a file must be made
 * there too.
 */
#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/app.h"
#include "app/dedupe.h"
#include "app/doctor.h"
#include "app/event_details.h"
#include "app/restore.h"
#include "app/sync.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "batch/batch.h"
#include "batch/internal.h"
#include "eventlog/eventlog.h"
#include "output/dedupe_report.h"
#include "output/doctor.h"
#include "output/render.h"
#include "output/restore_report.h"
#include "output/terminal.h"

namespace kelpotter::batch {
namespace {

using base::json::Json;
using Details = std::map<std::string, Json>;

// Text of whitespace alone counts as not given, for folders, paths and backup formats alike.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// What one mode's arm gives back to RunOne: the rendered report and the
// figures that complete the job.
struct ModeOutcome {
  // The arms fill this struct by position, and several neighbouring fields are strings: a
  // reordered field would still compile and put the wrong text in the wrong place.
  std::string report_path;  // as written into the record; empty: no file
  std::string report;
  // Moved into the job_completed event once the report is out.
  Details details;
  std::string summary;
  std::string mismatch_file;  // compare only
  // Compare under fail_on_diff with differences found.
  std::optional<Error> late_error;
  // Lets EmitOutput keep a JSON report exact even on a console.
  config::ReportFormat format;  // the report's
};

// The paths of the job's files: the event log's from the start, the
// others as the arm writes them into its record before the runner is
// called, so that a job that fails still names the files it left.
struct JobPaths {
  // An empty path means that the file is switched off or not named yet; ExistingPath turns it into
  // an empty name in the outcome.
  std::string report;
  std::string events;
  std::string mismatches;
};

// Holds references only, so it must not outlive the RunOne call that builds it. paths is writable
// because an arm that returns an error has no other way to tell RunOne which files it had named.
struct ArmInput {
  const JobRun& run;
  const std::string& name;
  JobPaths& paths;
};

using ModeArm = std::function<kelpotter::Result<ModeOutcome>(const ArmInput&)>;

// --- Summaries ---------------------------------------------------------------

std::string FormatCompareSummary(const diff::Result& r) {
  const auto& s = r.Summary;
  // The count of matched rows appears only when all three difference counts are zero. With 4
  // changed, 0 missing and 1 extra the text is "4 changed | 0 missing | 1 extra".
  if (s.ChangedRows != 0 || s.MissingInRight != 0 || s.ExtraInRight != 0) {
    return fmt::format("{} changed | {} missing | {} extra", FormatCount(s.ChangedRows),
                       FormatCount(s.MissingInRight), FormatCount(s.ExtraInRight));
  }
  return fmt::format("match | {} rows aligned", FormatCount(s.MatchedRows));
}

// The plan is given in both cases; what was written follows only when changes were applied. A plan
// of 5 inserts and 2 updates without Apply reads "plan: 5 insert | 2 update | 0 delete | dry run".
std::string FormatSyncSummary(const syncer::Result& r) {
  const auto& s = r.Summary;
  std::string out = fmt::format("plan: {} insert | {} update | {} delete", FormatCount(s.ToInsert),
                                FormatCount(s.ToUpdate), FormatCount(s.ToDelete));
  if (!r.Apply) return out + " | dry run";
  return out + fmt::format(" | wrote: {} insert | {} update | {} delete",
                           FormatCount(s.AppliedInserts), FormatCount(s.AppliedUpdates),
                           FormatCount(s.AppliedDeletes));
}

std::string FormatRestoreSummary(const restore::Result& r) {
  const auto& s = r.Summary;
  // Tested before Apply, so a verify-only result reads "verified" whatever Apply holds. Its
  // figures are the planned ones, as are those of the last case; only an applied restore reports
  // applied counts.
  if (r.VerifyOnly) {
    return fmt::format("verified: {} statement(s) | insert {} | update {} | delete {}",
                       FormatCount(s.PlannedStatements), FormatCount(s.PlannedInserts),
                       FormatCount(s.PlannedUpdates), FormatCount(s.PlannedDeletes));
  }
  if (r.Apply) {
    return fmt::format("restored: {} statement(s) | insert {} | update {} | delete {}",
                       FormatCount(s.AppliedStatements), FormatCount(s.AppliedInserts),
                       FormatCount(s.AppliedUpdates), FormatCount(s.AppliedDeletes));
  }
  return fmt::format("plan: {} statement(s) | insert {} | update {} | delete {}",
                     FormatCount(s.PlannedStatements), FormatCount(s.PlannedInserts),
                     FormatCount(s.PlannedUpdates), FormatCount(s.PlannedDeletes));
}

// The first two figures are the same either way; the third is the rows really deleted after an
// apply, and otherwise the duplicate rows found.
std::string FormatDedupeSummary(const dedupe::Result& r) {
  const auto& s = r.Summary;
  if (r.Apply) {
    return fmt::format("duplicate groups: {} | conflicting: {} | deleted: {}",
                       FormatCount(s.DuplicateGroups), FormatCount(s.ConflictingKeyGroups),
                       FormatCount(s.AppliedDeletedRows));
  }
  return fmt::format("duplicate groups: {} | conflicting: {} | deletable: {}",
                     FormatCount(s.DuplicateGroups), FormatCount(s.ConflictingKeyGroups),
                     FormatCount(s.DuplicateRows));
}

// The warning count is a plain number, unlike every other job summary.
std::string FormatDoctorSummary(const doctor::Result& r) {
  if (r.Healthy) return "ready | no warnings";
  return fmt::format("{} warning(s)", r.Warnings.size());
}

// The "-backup" part keeps the name apart from the job's report, even where both formats have the
// same extension.
std::string BackupPath(const JobRun& run, const std::string& name, config::BackupFormat format) {
  return JobFilePath(run.output_dir, name, "-backup" + std::string(config::Extension(format)),
                     run.file->Defaults.BackupFile, run.job->BackupFile);
}

// Sync and dedupe: a blank backup format means JSON Lines.
void DefaultBackupFormat(std::string& format) {
  // Changes the record's own string, so the validation, the file's extension and the runner that
  // follow all see the same format. It has to run before ValidateBackupFormat is called.
  if (Blank(format)) format = config::kDefaultBackupFormat;
}

// An empty result is meaningful: EmitOutput then sends the report to the stream instead of a file.
std::string ReportPath(const JobRun& run, const std::string& name, config::ReportFormat format) {
  return JobFilePath(run.output_dir, name, std::string(config::Extension(format)),
                     run.file->Defaults.OutputFile, run.job->OutputFile);
}

// The resolved record's report format, which its resolution checked.
kelpotter::Result<config::ReportFormat> ReportFormatOf(const config::ReportSettings& report) {
  return config::ValidateOutputFormat(report.Output, "output");
}

// --- The arms, one per mode --------------------------------------------------

kelpotter::Result<ModeOutcome> RunCompareArm(const ArmInput& in) {
  // An error here or in the next step returns before any path is stored, so FailJob can name the
  // event log alone.
  KO_TRY(auto cfg, ResolveCompareConfig(*in.run.file, *in.run.job));
  KO_TRY(auto format, ReportFormatOf(cfg));
  // The format has to be known first, since it decides the extension. The paths set here replace
  // whatever the resolved record held.
  cfg.OutputFile = ReportPath(in.run, in.name, format);
  cfg.EventLog = in.paths.events;
  cfg.MismatchFile = JobFilePath(in.run.output_dir, in.name, "-mismatches.jsonl",
                                 in.run.file->Defaults.MismatchFile, in.run.job->MismatchFile);
  in.paths.report = cfg.OutputFile;
  in.paths.mismatches = cfg.MismatchFile;
  // The record is complete by now: the runner gets its event log and mismatch paths through cfg,
  // and the progress writer may belong to a live display.
  KO_TRY(auto result, app::RunCompare(*in.run.ctx, in.run.progress, cfg));
  KO_TRY(auto report, output::Render(format, result));
  // The mismatch path goes through ExistingPath because a switched-on export need not have left a
  // file. The report path is passed on unchecked, since EmitOutput has yet to write that file.
  ModeOutcome out{cfg.OutputFile,
                  std::move(report),
                  app::CompareEventDetails(result, cfg.FailOnDiff),
                  FormatCompareSummary(result),
                  ExistingPath(cfg.MismatchFile),
                  std::nullopt,
                  format};
  // Not returned as a failure of the arm: that would drop the rendered report, the details and the
  // summary. RunOne emits all of these first and raises this error at the end.
  if (cfg.FailOnDiff && result.HasDifferences()) {
    out.late_error = Error("compare found differences and fail_on_diff is enabled");
  }
  return out;
}

// Follows the compare arm, with a backup file in place of the mismatch export and no late error:
// differences are what a sync expects to find.
kelpotter::Result<ModeOutcome> RunSyncArm(const ArmInput& in) {
  KO_TRY(auto cfg, ResolveSyncConfig(*in.run.file, *in.run.job));
  DefaultBackupFormat(cfg.BackupFormat);
  KO_TRY(auto format, ReportFormatOf(cfg));
  cfg.OutputFile = ReportPath(in.run, in.name, format);
  cfg.EventLog = in.paths.events;
  // Checked ahead of the runner, so a bad backup format ends the job before the sync starts. The
  // parsed value also supplies the backup's extension.
  KO_TRY(auto backup_format, config::ValidateBackupFormat(cfg.BackupFormat, "backup-format"));
  cfg.BackupFile = BackupPath(in.run, in.name, backup_format);
  in.paths.report = cfg.OutputFile;
  KO_TRY(auto result, app::RunSync(*in.run.ctx, in.run.progress, cfg));
  // A rendering error comes after the runner has finished, so with Apply set the job can be
  // reported as failed although its changes were made.
  KO_TRY(auto report, output::RenderSync(format, result));
  return ModeOutcome{cfg.OutputFile,
                     std::move(report),
                     app::SyncEventDetails(result, cfg.Apply),
                     FormatSyncSummary(result),
                     "",
                     std::nullopt,
                     format};
}

// The same order of steps as RunSyncArm: default the backup format, fix every path, store the
// report path, then run.
kelpotter::Result<ModeOutcome> RunDedupeArm(const ArmInput& in) {
  KO_TRY(auto cfg, ResolveDedupeConfig(*in.run.file, *in.run.job));
  DefaultBackupFormat(cfg.BackupFormat);
  KO_TRY(auto format, ReportFormatOf(cfg));
  cfg.OutputFile = ReportPath(in.run, in.name, format);
  cfg.EventLog = in.paths.events;
  KO_TRY(auto backup_format, config::ValidateBackupFormat(cfg.BackupFormat, "backup-format"));
  cfg.BackupFile = BackupPath(in.run, in.name, backup_format);
  in.paths.report = cfg.OutputFile;
  KO_TRY(auto result, app::RunDedupe(*in.run.ctx, in.run.progress, cfg));
  KO_TRY(auto report, output::RenderDedupe(format, result));
  return ModeOutcome{cfg.OutputFile,
                     std::move(report),
                     app::DedupeEventDetails(result, cfg.Apply),
                     FormatDedupeSummary(result),
                     "",
                     std::nullopt,
                     format};
}

// The shortest arm: it names no backup and no mismatch file, so the report and the event log are
// its only files. Warnings shape the summary but do not make the job fail.
kelpotter::Result<ModeOutcome> RunDoctorArm(const ArmInput& in) {
  KO_TRY(auto cfg, ResolveDoctorConfig(*in.run.file, *in.run.job));
  KO_TRY(auto format, ReportFormatOf(cfg));
  cfg.OutputFile = ReportPath(in.run, in.name, format);
  cfg.EventLog = in.paths.events;
  in.paths.report = cfg.OutputFile;
  KO_TRY(auto result, app::RunDoctor(*in.run.ctx, in.run.progress, cfg));
  KO_TRY(auto report, output::RenderDoctor(format, result));
  return ModeOutcome{cfg.OutputFile,
                     std::move(report),
                     app::DoctorEventDetails(result),
                     FormatDoctorSummary(result),
                     "",
                     std::nullopt,
                     format};
}

// The one arm that needs the run file's folder, which its resolution uses to find a relative input
// file. It sets up no backup of its own.
kelpotter::Result<ModeOutcome> RunRestoreArm(const ArmInput& in) {
  KO_TRY(auto cfg, ResolveRestoreConfig(in.run.run_folder, *in.run.file, *in.run.job));
  KO_TRY(auto format, ReportFormatOf(cfg));
  cfg.OutputFile = ReportPath(in.run, in.name, format);
  cfg.EventLog = in.paths.events;
  in.paths.report = cfg.OutputFile;
  KO_TRY(auto result, app::RunRestore(*in.run.ctx, in.run.progress, cfg));
  KO_TRY(auto report, output::RenderRestore(format, result));
  return ModeOutcome{cfg.OutputFile,
                     std::move(report),
                     app::RestoreEventDetails(result, cfg),
                     FormatRestoreSummary(result),
                     "",
                     std::nullopt,
                     format};
}

// A new mode needs a case here and one in PlannedFiles; without the second its report would escape
// the check for colliding files.
ModeArm ArmOf(config::Mode mode) {
  switch (mode) {
    case config::Mode::kCompare: return RunCompareArm;
    case config::Mode::kSync: return RunSyncArm;
    case config::Mode::kDedupe: return RunDedupeArm;
    case config::Mode::kDoctor: return RunDoctorArm;
    case config::Mode::kRestore: return RunRestoreArm;
  }
  return RunCompareArm;  // not reached: the switch names every mode
}

// Errors of the event log never fail a job.
void WriteJobEvent(eventlog::Writer* log, std::string event, const std::string& mode,
                   const std::string& name, std::string status, Details details = {}) {
  // Callers pass the log unchecked; a job without one goes through the same calls and records
  // nothing.
  if (log == nullptr) return;
  eventlog::Event e;
  e.Event = std::move(event);
  e.Mode = mode;
  e.Job = name;
  e.Status = std::move(status);
  e.Details = std::move(details);
  (void)log->Write(std::move(e));
}

// Shared by FailJob and by the late compare error, so both leave a job_failed event of the same
// form.
void WriteFailureEvent(eventlog::Writer* log, const std::string& mode, const std::string& name,
                       const Error& err) {
  WriteJobEvent(log, "job_failed", mode, name, "failed", {{"error", err.Message()}});
}

// A failed job has no summary, but names every one of its files that
// exists: the event log that holds its failure, a mismatch export the
// runner began.
JobOutcome FailJob(eventlog::Writer* log, const JobPaths& paths, const std::string& mode,
                   const std::string& name, Error err) {
  // Written first, while err still holds its message: it is moved into the outcome further down.
  // The log is asked for its path only after this event, so a log that holds nothing but the
  // failure can be named too.
  WriteFailureEvent(log, mode, name, err);
  JobOutcome out;
  out.output_file = ExistingPath(paths.report);
  out.event_file = log ? log->ExistingPath() : "";
  out.mismatch_file = ExistingPath(paths.mismatches);
  out.error = std::move(err);
  return out;
}

}  // namespace

std::string FormatCount(int64_t n) { return base::GroupThousands(n); }

// Tries the given name, then the table, then the table pair, then the position. Mode "Sync" with
// left table "a" and right table "b" gives "sync-b-to-a"; with just one of the two set, the job at
// index 2 becomes "sync-3". Since the index can be part of the name, callers must pass the job's
// place in the run file, or the checked file names would differ from the written ones.
std::string ResolveJobName(size_t index, const config::RunJob& job) {
  std::string name(base::TrimSpace(job.Name));
  if (!name.empty()) return name;
  std::string mode = base::TrimLower(job.Mode);
  std::string_view table = base::TrimSpace(job.Pair.Table);
  if (!table.empty()) return fmt::format("{}-{}", mode, table);
  std::string_view left = base::TrimSpace(job.Pair.LeftTable);
  std::string_view right = base::TrimSpace(job.Pair.RightTable);
  if (!left.empty() && !right.empty()) return fmt::format("{}-{}-to-{}", mode, right, left);
  return fmt::format("{}-{}", mode, index + 1);
}

// A dash is only remembered, and written when the next kept character arrives. "Orders: EU!" gives
// "orders-eu": the colon and space yield one dash, and the final "!" none because nothing follows
// it. Different names can end up equal, such as "Orders EU" and "orders-eu", which is why
// CheckJobFiles compares the finished paths.
std::string SanitizeFileName(std::string_view name) {
  std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  bool pending_dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The test for an empty stem drops a leading dash.
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += c;
    } else {
      pending_dash = true;
    }
  }
  return out.empty() ? "job" : out;
}

bool FileEnabled(const std::optional<bool>& defaults_switch,
                 const std::optional<bool>& job_switch) {
  // An explicit false in the job overrides a true in the defaults. With neither given, no file is
  // written.
  if (job_switch) return *job_switch;
  return defaults_switch.value_or(false);
}

// Returns an empty path for "no file", which callers pass along without a special case. Folder
// "out", name "Daily Sync" and suffix "-events.jsonl" give "out/daily-sync-events.jsonl".
std::string JobFilePath(std::string_view output_dir, std::string_view job_name,
                        std::string_view suffix, const std::optional<bool>& defaults_switch,
                        const std::optional<bool>& job_switch) {
  if (!FileEnabled(defaults_switch, job_switch) || Blank(output_dir)) return "";
  std::string file = SanitizeFileName(job_name);
  // Added after the cleaning of the name, which would turn the suffix's dot into a dash.
  file.append(suffix);
  // Cleaned so that one file has one spelling: CheckJobFiles compares these paths as plain
  // strings.
  return CleanPath(std::string(output_dir) + "/" + file);
}

std::string ExistingPath(std::string_view path) {
  if (Blank(path) || !base::PathExists(path)) return "";
  return std::string(path);
}

kelpotter::Result<void> EmitOutput(base::Writer& stream, WriterState& state,
                                   std::string_view job_name, const std::string& report_path,
                                   std::string_view report, bool summary_only, bool json_report,
                                   BatchAnimator* animator) {
  // Comes before the summary_only test, so a report file is written even in a run that prints
  // summaries only. No stream is touched, so the lock is not needed.
  if (!report_path.empty()) {
    KO_TRY(base::MakeDirectoryAll(base::DirName(report_path), 0755));
    return base::WriteFile(report_path, report, 0644);
  }
  if (summary_only) return {};
  // Held until the block is complete, so reports of parallel jobs cannot mix. It is taken before
  // Aside is called, and code that needs both this lock and the display's must keep that order.
  base::MutexLock lock(state.mu);
  std::string header;
  // A job's name is the operator's text and a report carries table data:
  // on a console both are shown with their control characters escaped, so
  // that neither can act on the terminal. Files and JSON keep them exact.
  const bool console = output::IsTerminalFile(stream.File());
  // Escaped before the colour codes are put around it, so the header's own codes stay intact.
  // Being a terminal and supporting colour are asked separately: a console without colour gets the
  // plain header but still the escaped name.
  const std::string name = console ? output::EscapeForTerminal(job_name, false) : std::string(job_name);
  if (output::SupportsANSIFile(stream.File())) {
    header = std::string(output::ANSICodes()["blue"]) + "── " + name + " ──" +
             std::string(output::kANSIReset) + "\n";
  } else {
    header = "=== " + name + " ===\n";
  }
  // Written as a lambda so that it can run directly or inside Aside. KO_TRY in it leaves the
  // lambda, not EmitOutput.
  auto block = [&]() -> kelpotter::Result<void> {
    KO_TRY(stream.Write(header));
    KO_TRY(stream.Write(console && !json_report ? output::EscapeForTerminal(report, true)
                                                : std::string(report)));
    // The empty test must come first, as back() on an empty string is undefined. A report "ok" of
    // job "a" on a plain stream comes out as "=== a ===", "ok" and a blank line that sets it off
    // from the next block.
    if (report.empty() || report.back() != '\n') KO_TRY(stream.Write("\n"));
    return stream.Write("\n");
  };
  // Aside takes a function without a result, so the outcome of the write is carried out through
  // this variable.
  kelpotter::Result<void> written;
  if (animator != nullptr) {
    animator->Aside([&] { written = block(); });
  } else {
    written = block();
  }
  KO_TRY(written);
  // The block ended in a newline, so the next writer begins a fresh line. After a failed write
  // this is not reached and the old value stands.
  state.at_line_start = true;
  return {};
}

namespace {

// Every file the job would write in the output folder, as RunOne and the
// arms name them. A job whose record cannot be resolved fails before its
// runner and writes its event log alone.
std::vector<std::string> PlannedFiles(const JobRun& run) {
  const config::RunJob& job = *run.job;
  std::string name = ResolveJobName(run.index, job);
  // May be an empty string, like the other names added below; the empty ones are removed together
  // at the end.
  std::vector<std::string> files = {JobFilePath(run.output_dir, name, "-events.jsonl",
                                                run.file->Defaults.EventFile, job.EventFile)};
  // A record that does not resolve (or an unknown mode) leaves the job to
  // fail before its runner, with its event log alone.
  auto add = [&](const auto& cfg) {
    // The result tells the caller whether the arm would get past its record and report format.
    // Only then are its further files worth listing, and only then may cfg be dereferenced.
    if (!cfg) return false;
    auto format = ReportFormatOf(*cfg);
    if (format) files.push_back(ReportPath(run, name, *format));
    return format.has_value();
  };
  auto add_backup = [&](const std::string& format) {
    if (auto f = config::ValidateBackupFormat(format, "backup-format")) {
      files.push_back(BackupPath(run, name, *f));
    }
  };
  if (auto mode = config::ModeOf(job.Mode)) {
    switch (*mode) {
      case config::Mode::kCompare:
        if (add(ResolveCompareConfig(*run.file, job))) {
          files.push_back(JobFilePath(run.output_dir, name, "-mismatches.jsonl",
                                      run.file->Defaults.MismatchFile, job.MismatchFile));
        }
        break;
      case config::Mode::kSync:
        // cfg is kept in the if statement because the backup format is read from it after add has
        // accepted it.
        if (auto cfg = ResolveSyncConfig(*run.file, job); add(cfg)) add_backup(cfg->BackupFormat);
        break;
      case config::Mode::kDedupe:
        if (auto cfg = ResolveDedupeConfig(*run.file, job); add(cfg)) add_backup(cfg->BackupFormat);
        break;
      case config::Mode::kDoctor: add(ResolveDoctorConfig(*run.file, job)); break;
      case config::Mode::kRestore: add(ResolveRestoreConfig(run.run_folder, *run.file, job)); break;
    }
  }
  // Without this, two jobs with a switched-off file would seem to collide on the empty path.
  std::erase(files, std::string());
  return files;
}

}  // namespace

kelpotter::Result<void> CheckJobFiles(const config::RunFile& file, std::string_view config_path) {
  std::string output_dir = OutputFolder(config_path, file.OutputDir);
  // With no output folder JobFilePath gives no names, so there is nothing to collide.
  if (Blank(output_dir)) return {};
  std::map<std::string, size_t> writer;  // each file and the first job that writes it
  for (size_t i = 0; i < file.Jobs.size(); ++i) {
    // Only the fields that naming and resolving read are set. The context, streams and display
    // stay null, so this record must not be passed to RunOne.
    JobRun run;
    run.index = i;
    run.run_folder = base::DirName(config_path);
    run.output_dir = output_dir;
    run.file = &file;
    run.job = &file.Jobs[i];
    for (auto& path : PlannedFiles(run)) {
      // emplace leaves an existing entry alone, so the map keeps the first job for each path. Jobs
      // 0 and 1 named "Orders EU" and "orders-eu", both with an event file, reach the same path:
      // the second emplace fails, it->second is 0 and i is 1, and the error names both.
      auto [it, first] = writer.emplace(path, i);
      // A path that the same job listed before is no collision between jobs.
      if (first || it->second == i) continue;
      size_t j = it->second;
      return Fail(
          fmt::format("jobs[{}] {} and jobs[{}] {} would both write {}: give one of them "
                      "a name that differs in its letters or digits",
                      j, base::Quote(ResolveJobName(j, file.Jobs[j])), i,
                      base::Quote(ResolveJobName(i, file.Jobs[i])), path));
    }
  }
  return {};
}

JobOutcome RunOne(const JobRun& run) {
  const config::RunJob& job = *run.job;
  std::string name = ResolveJobName(run.index, job);
  std::string mode = base::TrimLower(job.Mode);
  JobPaths paths;
  paths.events = JobFilePath(run.output_dir, name, "-events.jsonl", run.file->Defaults.EventFile,
                             job.EventFile);
  // Opened before the mode is looked at, so that a job with an unknown mode still has a log for
  // its failure.
  std::unique_ptr<eventlog::Writer> log = eventlog::Writer::Open(paths.events);
  // Closed on every way out; its errors never fail a job.
  struct CloseLog {
    // Borrowed from log. The guard is declared after log and so destroyed before it, which means
    // Close runs while the writer still exists.
    eventlog::Writer* w;
    ~CloseLog() {
      if (w != nullptr) (void)w->Close();
    }
  } close_log{log.get()};
  WriteJobEvent(log.get(), "job_started", mode, name, "running");

  const std::optional<config::Mode> kind = config::ModeOf(job.Mode);
  if (!kind) {
    // Quotes the mode as it was written, not the trimmed lower-case form used in events.
    return FailJob(log.get(), paths, mode, name,
                   Error("unsupported mode " + base::Quote(job.Mode)));
  }
  // The arm fills paths through the reference, so they are usable in the next line even when it
  // returns an error.
  auto outcome = ArmOf(*kind)(ArmInput{run, name, paths});
  if (!outcome) return FailJob(log.get(), paths, mode, name, std::move(outcome).error());

  // Comes before the job_completed event: a report that cannot be written makes the job a failed
  // one, and its log must not claim completion first.
  if (auto emitted = EmitOutput(*run.report_stream, *run.report_state, name, outcome->report_path,
                                outcome->report, run.file->SummaryOnly,
                                outcome->format == config::ReportFormat::kJSON, run.animator);
      !emitted) {
    return FailJob(log.get(), paths, mode, name, std::move(emitted).error());
  }
  WriteJobEvent(log.get(), "job_completed", mode, name, "completed", std::move(outcome->details));
  JobOutcome out;
  // Taken from the arm unchecked, unlike in FailJob: the write has succeeded if a path was set.
  out.output_file = outcome->report_path;
  out.event_file = log ? log->ExistingPath() : "";
  out.mismatch_file = outcome->mismatch_file;
  out.summary = std::move(outcome->summary);
  // A compare that fails on differences is logged as completed and then as failed, in that order.
  // Its outcome carries the error together with the summary and the files, where FailJob would
  // leave the summary empty.
  if (outcome->late_error) {
    // Must precede the move on the next line, which takes the error's message with it.
    WriteFailureEvent(log.get(), mode, name, *outcome->late_error);
    out.error = std::move(outcome->late_error);
  }
  return out;
}

}  // namespace kelpotter::batch
