#include "app/sync.h"

#include <memory>
#include <optional>

#include "app/pair_run.h"
#include "app/progress.h"
#include "app/runner.h"
#include "app/sync_panel.h"
#include "backup/backup.h"
#include "base/strings.h"

namespace kelpotter::app {
namespace {

// The dry run that an applying run with a limit plans first. It opens and
// closes its own clients before the run's own are opened, and shows no
// progress: without a writer the engine formats no message at all.
Result<void> RunPreflight(const Context& ctx, ProgressReporter& reporter,
                          const config::SyncConfig& cfg) {
  reporter.Reportf(kSyncPreflightStart);
  config::SyncConfig dry = cfg;
  dry.Apply = false;
  dry.Animate = false;
  dry.BackupFile.clear();
  auto plan = RunSync(ctx, nullptr, dry);
  if (!plan) return FailWrap("sync preflight failed", std::move(plan).error());
  KO_TRY(EnforceSyncApplyLimits(cfg.MaxWrites, cfg.MaxDeletes, *plan));
  reporter.Reportf(kSyncPreflightPassed, plan->Summary.ToInsert + plan->Summary.ToUpdate,
                   plan->Summary.ToDelete);
  return {};
}

// The part of a sync that runs once the record is valid. The clients are
// released in reverse order of opening (right, then left) when this
// returns; the backup writer is closed before that, explicitly, so that its
// close error can decide the outcome.
Result<syncer::Result> SyncValid(const Context& ctx, ProgressReporter& reporter,
                                 const config::SyncConfig& cfg, config::ParsedRules rules) {
  // Before anything is read: a file at the path may be the only undo of an
  // earlier run.
  if (cfg.Apply) KO_TRY(backup::CheckBackupPathFree(cfg.BackupFile));
  if (cfg.Apply && (cfg.MaxWrites > 0 || cfg.MaxDeletes > 0)) {
    KO_TRY(RunPreflight(ctx, reporter, cfg));
  }

  KO_TRY(auto clients, OpenClientPair(ctx, reporter, cfg, rules));
  KO_TRY(EnsureKeyOutsideRules(rules));

  // The undo statements are in the dialect of the side that is written.
  std::unique_ptr<backup::Writer> backup_writer;
  if (cfg.Apply && !base::TrimSpace(cfg.BackupFile).empty()) {
    backup_writer = backup::OpenWriter(rules.Backup, cfg.BackupFile, rules.LeftDriver);
  }

  if (backup_writer) {
    KO_TRY_WRAP("read generated columns of the left table", auto generated,
                clients.left->GeneratedColumns(ctx, cfg.LeftTable));
    backup_writer->SetGeneratedColumns(generated);
    // Each undo literal is written for its column's type.
    KO_TRY_WRAP("read the left table's column catalogue", auto described, clients.left->ColumnCatalogue(ctx, cfg.LeftTable));
    backup_writer->SetColumnTypes(described);
  }

  syncer::Options options;
  options.ReplaceOnConflict = rules.ReplaceOnConflict;
  FillPairOptions(options, cfg, cfg, std::move(rules), cfg.ChunkSize, cfg.SampleLimit);
  options.WriteBatchSize = cfg.WriteBatchSize;
  options.Apply = cfg.Apply;
  options.DeleteMissing = cfg.DeleteMissing;
  options.InsertOnly = cfg.InsertOnly;
  // The preflight's plan may be stale by now: the applying run holds itself
  // to the same limits as it plans.
  options.MaxWrites = cfg.MaxWrites;
  options.MaxDeletes = cfg.MaxDeletes;
  options.BackupWriter = [&backup_writer](syncer::BackupRecord record) -> Result<void> {
    if (!backup_writer) return {};
    return backup_writer->Write(record);
  };
  // A batch's records reach the disk before the batch is applied, with the
  // mark that it is about to commit, and the file says which batches
  // committed, so that a restore after an interruption undoes exactly what
  // was written (and looks in the table for a batch between the two marks).
  options.BackupBatch = [&backup_writer](syncer::BatchStage stage,
                                         int64_t committed) -> Result<void> {
    if (!backup_writer) return {};
    if (stage == syncer::BatchStage::kApplying) return backup_writer->MarkCommitting(committed + 1);
    if (stage == syncer::BatchStage::kRolledBack) {
      return backup_writer->MarkRolledBack(committed + 1);
    }
    return backup_writer->MarkCommitted(committed);
  };
  options.Progress = reporter.SyncFunc();

  auto result = syncer::Engine().Sync(ctx, *clients.left, *clients.right, options);

  if (backup_writer) {
    // A file that holds no batch about to commit undoes nothing, and would
    // make this run's rerun refuse its path.
    if (!result) (void)backup_writer->RemoveIfUnused();
    std::string path = backup_writer->ExistingPath();
    auto closed = backup_writer->Close();
    backup_writer.reset();
    // A failed sync keeps its own error; the close error would hide it.
    if (result) {
      if (!closed) return FailWrap("close sync backup export", std::move(closed).error());
      if (!path.empty()) reporter.Reportf(kWroteBackup, path);
    }
  }
  return result;
}

}  // namespace

Result<void> EnforceSyncApplyLimits(int64_t max_writes, int64_t max_deletes,
                                    const syncer::Result& plan) {
  if (auto exceeded = syncer::ApplyLimitExceeded(plan.Summary, max_writes, max_deletes)) {
    return std::unexpected(std::move(*exceeded));
  }
  return {};
}

Result<syncer::Result> RunSync(const Context& ctx, base::Writer* progress,
                               const config::SyncConfig& cfg) {
  config::SyncConfig run = cfg;
  // A sync never animates: its console form is the panel.
  auto reporter = NewProgressReporter(progress, run.Animate, config::Mode::kSync);

  KO_TRY(PreparePairRun(run));
  KO_TRY(auto rules, run.Validate());
  reporter->ConfigureSync(run);

  // A statement that waits on another session's lock says so.
  auto waits = Context::WithWaitNotice(ctx, reporter->WaitNotice());
  return FinishPairRun(*reporter, SyncValid(*waits, *reporter, run, std::move(rules)), run);
}

}  // namespace kelpotter::app
