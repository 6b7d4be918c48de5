#include "app/restore.h"

#include <string_view>

#include "app/progress.h"
#include "app/runner.h"
#include "app/secrets.h"

namespace kelpotter::app {
namespace {

Result<restore::Result> RestoreValid(const Context& ctx, ProgressReporter& reporter,
                                     const config::RestoreConfig& cfg,
                                     const config::ParsedKinds& kinds) {
  if (cfg.Apply && cfg.MaxStatements > 0) {
    reporter.Reportf("running restore preflight to enforce statement guardrail");
    config::RestoreConfig dry = cfg;
    dry.Apply = false;
    dry.Animate = false;
    // Its own client, opened and closed before the run's own one.
    auto plan = RunRestore(ctx, nullptr, dry);
    if (!plan) return FailWrap("restore preflight failed", std::move(plan).error());
    KO_TRY(EnforceRestoreStatementLimit(cfg.MaxStatements, *plan));
    reporter.Reportf("restore preflight passed: %d statement(s) planned",
                     plan->Summary.PlannedStatements);
  }

  reporter.Reportf("connecting datasource (%s)", cfg.Driver);
  auto opened = OpenClient(ctx, kinds.OneDriver, cfg.DSN);
  if (!opened) return FailWrap("connect datasource", std::move(opened).error());
  ClientHolder client(std::move(*opened));
  reporter.Reportf("connected datasource");

  restore::Options options;
  options.InputFile = cfg.InputFile;
  options.InputFormat = kinds.Input;
  options.SampleLimit = cfg.SampleLimit;
  options.Transaction = cfg.Transaction;
  options.VerifyOnly = cfg.VerifyOnly;
  options.Apply = cfg.Apply;
  options.Progress = [&reporter](std::string_view format, std::span<const base::FormatArg> args) {
    reporter.Report(format, args);
  };
  return restore::Engine().Run(ctx, *client, options);
}

}  // namespace

Result<void> EnforceRestoreStatementLimit(int64_t max_statements, const restore::Result& plan) {
  if (max_statements > 0 && plan.Summary.PlannedStatements > max_statements) {
    return Fail("restore plan exceeds max-statements: planned " +
                std::to_string(plan.Summary.PlannedStatements) + " statements, limit " +
                std::to_string(max_statements));
  }
  return {};
}

Result<restore::Result> RunRestore(const Context& ctx, base::Writer* progress,
                                   const config::RestoreConfig& cfg) {
  config::RestoreConfig run = cfg;
  auto reporter = NewProgressReporter(progress, run.Animate, config::Mode::kRestore);
  ResolveField(run.Driver, run.DriverEnv, "KELPOTTER_DRIVER");
  ResolveField(run.DSN, run.DSNEnv, "KELPOTTER_DSN");
  Result<restore::Result> result;
  if (auto valid = run.Validate(); !valid) {
    result = std::unexpected(std::move(valid).error());
  } else {
    // A statement that waits on another session's lock says so.
    auto waits = Context::WithWaitNotice(ctx, reporter->WaitNotice());
    result = RestoreValid(*waits, *reporter, run, *valid);
  }
  reporter->Close();
  if (!result) return Fail(RedactError(std::move(result).error(), {run.DSN}));
  return result;
}

}  // namespace kelpotter::app
