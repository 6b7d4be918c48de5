#include "app/dedupe.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "app/progress.h"
#include "app/runner.h"
#include "app/secrets.h"
#include "app/sync_panel.h"
#include "backup/backup.h"
#include "base/strings.h"

namespace kelpotter::app {
namespace {

// The value of the variable named by env_option when that is not blank
// (looked up untrimmed), else of default_var.
std::string DedupeEnv(const std::string& env_option, const char* default_var) {
  const char* v = base::TrimSpace(env_option).empty() ? std::getenv(default_var)
                                                      : std::getenv(env_option.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The part of a dedupe that runs once the record is valid. The client is
// released when this returns; the backup writer is closed before that,
// explicitly, so that its close error can decide the outcome.
Result<dedupe::Result> DedupeValid(const Context& ctx, ProgressReporter& reporter,
                                   const config::DedupeConfig& cfg, config::ParsedRules rules) {
  // Before anything is read: a file at the path may be the only undo of an
  // earlier run.
  if (cfg.Apply) KO_TRY(backup::CheckBackupPathFree(cfg.BackupFile));
  reporter.Reportf("connecting datasource (%s)", cfg.Driver);
  auto opened = OpenClient(ctx, rules.OneDriver, cfg.DSN);
  if (!opened) return FailWrap("connect datasource", std::move(opened).error());
  ClientHolder client(std::move(*opened));
  reporter.Reportf("connected datasource");

  KO_TRY(EnsureDisjointKeyAndIgnore(rules.KeyColumns, rules.IgnoreColumns));

  std::unique_ptr<backup::Writer> backup_writer;
  if (cfg.Apply && !base::TrimSpace(cfg.BackupFile).empty()) {
    backup_writer = backup::OpenWriter(rules.Backup, cfg.BackupFile, rules.OneDriver);
  }

  if (backup_writer) {
    KO_TRY_WRAP("read generated columns", auto generated, client->GeneratedColumns(ctx, cfg.Table));
    backup_writer->SetGeneratedColumns(generated);
    // Each undo literal is written for its column's type.
    KO_TRY_WRAP("read the column catalogue", auto described, client->ColumnCatalogue(ctx, cfg.Table));
    backup_writer->SetColumnTypes(described);
  }

  dedupe::Options options;
  options.Table = cfg.Table;
  options.Key = cfg.Key;
  options.KeyColumns = std::move(rules.KeyColumns);
  options.IgnoreColumns = std::move(rules.IgnoreColumns);
  options.Where = cfg.Where;
  options.BatchSize = cfg.BatchSize;
  options.SampleLimit = cfg.SampleLimit;
  options.MaxDeletes = cfg.MaxDeletes;
  options.Apply = cfg.Apply;
  // Always present: without a file the removal still hands over every row
  // it is about to delete, and that count is checked against the plan.
  // The records reach the disk together, once the last is written and
  // before the first row is deleted.
  options.BackupWriter = [&backup_writer](const dedupe::BackupRecord& record) -> Result<void> {
    if (!backup_writer) return {};
    return backup_writer->Write(record);
  };
  options.BackupSync = [&backup_writer]() -> Result<void> {
    if (!backup_writer) return {};
    return backup_writer->MarkCommitting(1);
  };
  options.Progress = [&reporter](std::string_view format, std::span<const base::FormatArg> args) {
    reporter.Report(format, args);
  };

  auto result = dedupe::Engine().Run(ctx, *client, options);
  // A removal that may have committed is marked as about to commit, and a
  // restore looks in the table for whether it did.
  if (backup_writer && !result && result.error().Is(ErrorKind::kOutcomeUnknown)) {
    result = FailWrap("the backup marks the removal as sent for commit, and a restore looks in "
                      "the table for whether it was",
                      std::move(result).error());
  }

  // A removal that failed with a known outcome was rolled back: the backup
  // says so, and a restore never puts its rows back.
  if (backup_writer && !result && !result.error().Is(ErrorKind::kOutcomeUnknown)) {
    if (auto noted = backup_writer->MarkRolledBack(1); !noted) {
      result = FailWrap("mark rolled-back removal in dedupe backup: " + noted.error().Message(),
                        std::move(result).error());
    }
  }

  // The removal is one write: once the run has succeeded it has committed,
  // and the mark lets a restore tell this file from one whose removal was
  // rolled back.
  if (backup_writer && result) {
    KO_TRY_WRAP("mark committed removal in dedupe backup", backup_writer->MarkCommitted(1));
  }
  if (backup_writer) {
    // A file that holds no removal about to commit undoes nothing, and
    // would make this run's rerun refuse its path.
    if (!result) (void)backup_writer->RemoveIfUnused();
    std::string path = backup_writer->ExistingPath();
    auto closed = backup_writer->Close();
    backup_writer.reset();
    // A failed run keeps its own error; the close error would hide it.
    if (result) {
      if (!closed) return FailWrap("close dedupe backup export", std::move(closed).error());
      if (!path.empty()) reporter.Reportf(kWroteBackup, path);
    }
  }
  return result;
}

}  // namespace

void ResolveDedupeDriver(config::DedupeConfig& cfg) {
  if (!base::TrimSpace(cfg.Driver).empty()) return;
  std::string value(base::TrimSpace(DedupeEnv(cfg.DriverEnv, "KELPOTTER_DRIVER")));
  if (!value.empty()) cfg.Driver = std::move(value);
}

void ResolveDedupeDSN(config::DedupeConfig& cfg) {
  if (!base::TrimSpace(cfg.DSN).empty()) return;
  std::string value = DedupeEnv(cfg.DSNEnv, "KELPOTTER_DSN");
  if (!value.empty()) cfg.DSN = std::move(value);
}

Result<dedupe::Result> RunDedupe(const Context& ctx, base::Writer* progress,
                                 const config::DedupeConfig& cfg) {
  config::DedupeConfig run = cfg;
  auto reporter = NewProgressReporter(progress, run.Animate, config::Mode::kDedupe);
  ResolveDedupeDriver(run);
  ResolveDedupeDSN(run);
  auto result = [&]() -> Result<dedupe::Result> {
    KO_TRY(auto rules, run.Validate());
    // A statement that waits on another session's lock says so.
    auto waits = Context::WithWaitNotice(ctx, reporter->WaitNotice());
    return DedupeValid(*waits, *reporter, run, std::move(rules));
  }();
  reporter->Close();
  if (!result) return Fail(RedactError(std::move(result).error(), {run.DSN}));
  return result;
}

}  // namespace kelpotter::app
