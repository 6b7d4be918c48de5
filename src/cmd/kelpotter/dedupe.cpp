#include "app/dedupe.h"
#include "app/event_details.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/command.h"
#include "config/options.h"
#include "output/dedupe_report.h"

namespace kelpotter::cmd {
namespace {

constexpr CommandWords kDedupeWords = {
    .mode = "dedupe",
    .report_kind = "dedupe report",
    .run_failure = "dedupe failed",
    .render_failure = "failed to render dedupe output",
};

void RegisterDedupeFlags(FlagSet& f, config::DedupeConfig& c) {
  RegisterConnectionFlags(f, c);
  RegisterReportFlags(f, c);
  f.String("table", &c.Table);
  f.String("key", &c.Key);
  f.String("ignore-column", &c.IgnoreColumns);
  f.String("where", &c.Where);
  f.String("backup-file", &c.BackupFile);
  f.String("backup-format", &c.BackupFormat);
  f.Int64("batch-size", &c.BatchSize);
  f.Int64("max-deletes", &c.MaxDeletes);
  f.Bool("require-where", &c.RequireWhere);
  f.Bool("apply", &c.Apply);
}

void PrintDedupeUsage(base::Writer& w) {
  WriteUsage(
      w,
      {"Usage:\n"
       "  kelp-otter dedupe --driver DRIVER --dsn DSN --table TABLE --key COLUMN[,COLUMN...] "
       "[flags]\n"
       "\n"
       "Behavior:\n"
       "  Scans one datasource table for duplicate key groups.\n"
       "  Reports exact duplicate rows and conflicting key groups separately.\n"
       "  With --apply, deletes exact duplicate copies while keeping one row per identical set.\n"
       "\n"
       "Flags:\n"
       "  --driver         mysql, postgres, or sqlserver\n"
       "  --driver-env     env var containing the datasource driver\n"
       "  --dsn            connection string for the datasource\n"
       "  --dsn-env        env var containing the datasource DSN\n"
       "  --table          table name, optionally schema-qualified\n"
       "  --key            comma-separated key columns used to group duplicates\n"
       "  --ignore-column  comma-separated columns to ignore during duplicate matching\n"
       "  --where          optional trusted SQL filter applied before dedupe\n"
       "  --output         text, json, or markdown (default: text)\n"
       "  --output-file    optional path to write the rendered report\n"
       "  --event-log      optional path to write machine-readable JSONL events\n"
       "  --backup-file    optional path to write a backup export before deleting duplicates\n"
       "  --backup-format  backup export format: jsonl or sql (default: jsonl)\n"
       "  --animate        force animated progress output on stderr\n"
       "  --sample-limit   samples kept per category (default: 10)\n"
       "  --batch-size     rows fetched per ordered scan batch (default: 1000)\n"
       "  --max-deletes    when used with --apply, fail before deleting if planned duplicate "
       "deletions exceed this limit\n"
       "  --require-where  when used with --apply, fail unless --where is also set\n"
       "  --apply          delete exact duplicate rows on the selected datasource\n"});
}

}  // namespace

int RunDedupeCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  config::DedupeConfig cfg = config::DefaultDedupeConfig();
  FlagSet flags("dedupe");
  RegisterDedupeFlags(flags, cfg);
  if (auto status = ParseReportCommandFlags(flags, cfg, args, PrintDedupeUsage, out, err)) {
    return *status;
  }

  return RunReportCommand(
      cfg, kDedupeWords, out, err,
      [&cfg](const Context& ctx, base::Writer* progress) {
        return app::RunDedupe(ctx, progress, cfg);
      },
      [](config::ReportFormat format, const auto& r) { return output::RenderDedupe(format, r); },
      [](bool styled, const auto& r) { return output::RenderDedupeTerminal(styled, r); },
      [&cfg](const auto& r) { return app::DedupeEventDetails(r, cfg.Apply); });
}

}  // namespace kelpotter::cmd
