#include "app/doctor.h"
#include "app/event_details.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/command.h"
#include "config/options.h"
#include "output/doctor.h"

namespace kelpotter::cmd {
namespace {

constexpr CommandWords kDoctorWords = {
    .mode = "doctor",
    .report_kind = "doctor report",
    .run_failure = "doctor failed",
    .render_failure = "failed to render doctor output",
};

void RegisterDoctorFlags(FlagSet& f, config::DoctorConfig& c) {
  RegisterPairSideFlags(f, c);
  f.String("key", &c.Key);
  f.String("ignore-column", &c.IgnoreColumns);
  f.String("where", &c.Where);
  f.Bool("strict-types", &c.StrictTypes);
  RegisterReportFlags(f, c);
  RegisterSyncSettingsFlags(f, c);
}

}  // namespace

void PrintDoctorUsage(base::Writer& w) {
  WriteUsage(w, {
      "Usage:\n"
      "  kelp-otter doctor --left-driver DRIVER --left-dsn DSN --right-driver DRIVER "
      "--right-dsn DSN (--table TABLE | --left-table TABLE --right-table TABLE) [flags]\n"
      "\n"
      "Behavior:\n"
      "  Inspects schemas, row counts, duplicate-key risk, and left-side triggers before a "
      "compare/sync run.\n"
      "  It never writes data.\n"
      "\n"
      "Flags:\n",
      kPairConnectionUsage,
      "  --left-table     left/target table name, optionally schema-qualified\n"
      "  --right-table    right/source table name, optionally schema-qualified\n"
      "  --key            comma-separated key columns to inspect for duplicate-key risk\n"
      "                   optional when used with --insert-only\n"
      "  --ignore-column  comma-separated columns to ignore during schema checks\n"
      "  --where          optional trusted SQL filter applied to both sides\n"
      "  --strict-types   require exact type matches instead of loose cross-database "
      "compatibility\n"
      "  --output         text, json, or markdown (default: text)\n"
      "  --output-file    optional path to write the rendered report\n"
      "  --event-log      optional path to write machine-readable JSONL events\n"
      "  --animate        force animated progress output on stderr\n"
      "  --sample-limit   max duplicate-key samples to keep per side (default: 5)\n"
      "  --max-writes     planned sync guardrail to include in doctor warnings\n"
      "  --max-deletes    planned delete guardrail to include in doctor warnings\n"
      "  --require-where  fail if --apply is combined with no --where\n"
      "  --apply          evaluate warnings as if a destructive apply were planned\n"
      "  --delete-missing evaluate warnings as if left-only rows would be deleted\n"
      "  --insert-only    evaluate warnings as if sync were insert-only\n"});
}

int RunDoctorCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  config::DoctorConfig cfg = config::DefaultDoctorConfig();
  FlagSet flags("doctor");
  RegisterDoctorFlags(flags, cfg);
  if (auto status = ParseReportCommandFlags(flags, cfg, args, PrintDoctorUsage, out, err)) {
    return *status;
  }

  return RunReportCommand(
      cfg, kDoctorWords, out, err,
      [&cfg](const Context& ctx, base::Writer* progress) {
        return app::RunDoctor(ctx, progress, cfg);
      },
      [](config::ReportFormat format, const auto& r) { return output::RenderDoctor(format, r); },
      [](bool styled, const auto& r) { return output::RenderDoctorTerminal(styled, r); },
      [](const auto& r) { return app::DoctorEventDetails(r); });
}

}  // namespace kelpotter::cmd
