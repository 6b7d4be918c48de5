/*
 * Implements the sync subcommand as a thin layer over shared report-command code. One SyncConfig,
 * local to the run, carries all settings: it starts from the defaults, the registered flags write
 * into it through pointers, and the callbacks read it by reference. Parsing therefore has to
 * finish before the run starts, and the config must outlive both. Planning and writing happen in
 * app::RunSync; here the result is only tied to its renderers and event details.
 */
#include <fmt/format.h>

#include "app/event_details.h"
#include "app/sync.h"
#include "base/files.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/command.h"
#include "config/options.h"
#include "output/render.h"
#include "output/views.h"

namespace kelpotter::cmd {
namespace {

// These words end up in text that scripts and tests match, such as "wrote json sync report to
// PATH" and "sync failed: CAUSE" on standard error.
constexpr CommandWords kSyncWords = {
    .mode = "sync",
    .report_kind = "sync report",
    .run_failure = "sync failed",
    .render_failure = "failed to render sync output",
};

// Binds each flag to a field of c, so c must stay in place until parsing is over.
void RegisterSyncFlags(FlagSet& f, config::SyncConfig& c) {
  RegisterPairFlags(f, c, c, c, c.ChunkSize);
  f.String("replace-on-conflict", &c.ReplaceOnConflict);
  f.String("backup-file", &c.BackupFile);
  // Kept as raw text at this point, so a value such as " SQL " passes through to the code that
  // reads the format.
  f.String("backup-format", &c.BackupFormat);
  f.Int64("write-batch-size", &c.WriteBatchSize);
  RegisterSyncSettingsFlags(f, c);
}

}  // namespace

// The pieces print in list order, shared blocks between sync's own. The text is not derived from
// the registered flags, so a new flag needs its line added by hand; the tests also pin the line
// count and the last line.
void PrintSyncUsage(base::Writer& w) {
  WriteUsage(w, {
      "Usage:\n"
      "  kelp-otter sync --left-driver DRIVER --left-dsn DSN --right-driver DRIVER "
      "--right-dsn DSN (--table TABLE | --left-table TABLE --right-table TABLE) "
      "--key COLUMN[,COLUMN...] [flags]\n"
      "\n"
      "Behavior:\n"
      "  The right datasource is treated as source of truth.\n"
      "  The left datasource is the side that will be updated.\n"
      "  Without --apply, sync is a dry run.\n"
      "  With --insert-only, only right-side rows missing on the left are inserted.\n"
      "\n"
      "Flags:\n",
      kPairConnectionUsage,
      "  --left-table     left/target table name, optionally schema-qualified\n"
      "  --right-table    right/source table name, optionally schema-qualified\n"
      "  --key            comma-separated key columns used for ordered sync\n"
      "                   optional when used with --insert-only\n"
      "  --ignore-column  comma-separated columns to ignore during schema comparison and row "
      "matching\n"
      "  --date-only-column comma-separated columns normalized to YYYY-MM-DD during sync "
      "matching\n",
      kPairZonesUsage,
      "  --replace-on-conflict comma-separated target columns to delete-match before inserts, "
      "then reinsert from the source\n",
      kPairRulesUsage,
      "  --backup-file    optional path to write a backup export before applying changes\n"
      "  --backup-format  backup export format: jsonl or sql (default: jsonl)\n",
      kPairPaceUsage,
      fmt::format("  --write-batch-size number of mutations to apply per transaction batch "
                  "(default: {})\n",
                  config::kDefaultWriteBatchSize),
      "  --max-writes     when used with --apply, fail before writing if planned inserts plus "
      "updates exceed this limit\n"
      "  --max-deletes    when used with --apply, fail before writing if planned deletes exceed "
      "this limit\n"
      "  --require-where  when used with --apply, fail unless --where is also set\n"
      "  --apply          apply inserts and updates to the left datasource\n"
      "  --delete-missing delete rows that exist only on the left (requires --apply)\n"
      "  --insert-only    append rows missing on the left; allows keyless full-row matching\n"});
}

int RunSyncCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  config::SyncConfig cfg = config::DefaultSyncConfig();
  FlagSet flags("sync");
  RegisterSyncFlags(flags, cfg);
  // A status here ends the command before any connection: 0 after --help, 2 after an unknown flag
  // or a stray positional argument.
  if (auto status = ParseReportCommandFlags(flags, cfg, args, PrintSyncUsage, out, err)) {
    return *status;
  }

  return RunReportCommand(
      cfg, kSyncWords, out, err,
      [&cfg](const Context& ctx, base::Writer* progress) -> Result<syncer::Result> {
        // A report that cannot be written after the tables were changed
        // would leave the operator with a changed table and no account.
        if (cfg.Apply && !cfg.OutputFile.empty()) {
          // A failure returns from the lambda before RunSync is reached, giving "sync failed:
          // check --output-file: ..." and status 1. A dry run skips the check because it changes
          // no table.
          KO_TRY_WRAP("check --output-file", base::CheckWritable(cfg.OutputFile));
        }
        return app::RunSync(ctx, progress, cfg);
      },
      [](config::ReportFormat format, const auto& r) { return output::RenderSync(format, r); },
      [](bool styled, const auto& r) { return output::RenderSyncTerminal(styled, r); },
      [&cfg](const auto& r) { return app::SyncEventDetails(r, cfg.Apply); });
}

}  // namespace kelpotter::cmd
