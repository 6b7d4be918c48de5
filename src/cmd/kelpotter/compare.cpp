#include "app/app.h"
#include "app/event_details.h"
#include "base/files.h"
#include "base/strings.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/command.h"
#include "cmd/kelpotter/interrupt.h"
#include "config/options.h"
#include "output/render.h"
#include "output/views.h"

namespace kelpotter::cmd {
namespace {

constexpr CommandWords kCompareWords = {
    .mode = "compare",
    .report_kind = "report",
    .run_failure = "compare failed",
    .render_failure = "failed to render output",
};

void RegisterCompareFlags(FlagSet& f, config::CompareConfig& c) {
  RegisterPairFlags(f, c, c, c, c.ChunkSize);
  f.String("mismatch-file", &c.MismatchFile);
  f.Bool("fail-on-diff", &c.FailOnDiff);
}

}  // namespace

void PrintCompareUsage(base::Writer& w) {
  WriteUsage(w, {
      "Usage:\n"
      "  kelp-otter compare --left-driver DRIVER --left-dsn DSN --right-driver DRIVER "
      "--right-dsn DSN (--table TABLE | --left-table TABLE --right-table TABLE) "
      "[--key COLUMN[,COLUMN...]] [flags]\n"
      "\n"
      "Flags:\n",
      kPairConnectionUsage,
      "  --left-table     left table name, optionally schema-qualified\n"
      "  --right-table    right table name, optionally schema-qualified\n"
      "  --key            comma-separated key columns used for ordered comparison\n"
      "                   optional; when omitted compare matches rows by full row contents\n"
      "  --ignore-column  comma-separated columns to ignore during schema and row comparison\n"
      "  --date-only-column comma-separated columns normalized to YYYY-MM-DD during "
      "comparison\n",
      kPairZonesUsage,
      kPairRulesUsage,
      "  --mismatch-file  optional path to write every mismatch as JSONL during compare\n"
      "  --fail-on-diff   exit with status 3 if the compare finds schema, count, or row "
      "differences\n",
      kPairPaceUsage,
      "\n"
      "If driver/DSN flags are omitted, Kelp Otter also checks\n"
      "KELPOTTER_LEFT_DRIVER, KELPOTTER_RIGHT_DRIVER, KELPOTTER_LEFT_DSN, and "
      "KELPOTTER_RIGHT_DSN.\n"});
}

std::string InferOutputFormat(std::string_view current, std::string_view output_file) {
  std::string_view ext;
  for (size_t i = output_file.size(); i > 0; --i) {
    char c = output_file[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = output_file.substr(i - 1);
      break;
    }
  }
  std::string lower = base::ToLower(ext);
  if (lower == ".txt") return "text";
  if (lower == ".json") return "json";
  if (lower == ".md" || lower == ".markdown") return "markdown";
  return std::string(current);
}

int CompareExitCode(bool fail_on_diff, const diff::Result& result) {
  return fail_on_diff && result.HasDifferences() ? 3 : 0;
}

int RunCompareCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  config::CompareConfig cfg = config::DefaultCompareConfig();
  FlagSet flags("compare");
  RegisterCompareFlags(flags, cfg);
  if (auto status = ParseReportCommandFlags(flags, cfg, args, PrintCompareUsage, out, err)) {
    return *status;
  }

  CommandLog log(cfg.EventLog, kCompareWords.mode, err);
  auto ctx = Context::WithCancel(Context::Background());
  app::CompareRunInfo info;
  auto result = [&] {
    InterruptGuard interrupts(ctx);
    return app::RunCompare(*ctx, &err, cfg, &info);
  }();
  if (!result) return FailCommand(log.get(), kCompareWords, kCompareWords.run_failure,
                                  result.error(), err);
  // The runner has checked the format: this reads what it accepted.
  auto format = config::ValidateOutputFormat(cfg.Output, "output");
  if (!format) {
    return FailCommand(log.get(), kCompareWords, kCompareWords.render_failure, format.error(), err);
  }
  auto text = output::Render(*format, *result);
  if (!text) {
    return FailCommand(log.get(), kCompareWords, kCompareWords.render_failure, text.error(), err);
  }
  auto view = [&result](bool styled) { return output::RenderCompareTerminal(styled, *result); };
  if (!DeliverReport(*text, cfg.Output, *format, cfg.OutputFile, kCompareWords, view, log.get(),
                     out, err)) {
    return 1;
  }
  // Only a file that this run wrote earns the note: a file left at the path
  // by an earlier run is not this run's export.
  if (!cfg.MismatchFile.empty() && info.MismatchFileWritten &&
      base::PathExists(cfg.MismatchFile)) {
    (void)err.Write("[kelp-otter] wrote mismatch export to " + cfg.MismatchFile + "\n");
  }
  WriteCommandCompletedEvent(log.get(), kCompareWords.mode,
                             app::CompareEventDetails(*result, cfg.FailOnDiff));
  int status = CompareExitCode(cfg.FailOnDiff, *result);
  if (status == 3) (void)err.Write("compare found differences and --fail-on-diff is enabled\n");
  return status;
}

}  // namespace kelpotter::cmd
