#include "app/doctor.h"

#include <string_view>

#include "app/pair_run.h"
#include "app/progress.h"
#include "app/runner.h"

namespace kelpotter::app {
namespace {

constexpr std::string_view kInspecting =
    "inspecting schemas, counts, duplicate-key risk, and left-side triggers";

// The part of a doctor run that follows a valid record; both clients are
// released (right, then left) when it returns.
Result<doctor::Result> DoctorValid(const Context& ctx, ProgressReporter& reporter,
                                   const config::DoctorConfig& cfg, config::ParsedRules rules) {
  KO_TRY(auto clients, OpenClientPair(ctx, reporter, cfg, rules));
  KO_TRY(EnsureDisjointKeyAndIgnore(rules.KeyColumns, rules.IgnoreColumns));

  reporter.Reportf(kInspecting);
  doctor::Options options;
  static_cast<config::SyncSettings&>(options) = cfg;
  options.LeftTable = cfg.LeftTable;
  options.RightTable = cfg.RightTable;
  options.Key = cfg.Key;
  options.KeyColumns = std::move(rules.KeyColumns);
  options.IgnoreColumns = std::move(rules.IgnoreColumns);
  options.Where = cfg.Where;
  options.StrictTypes = cfg.StrictTypes;
  options.SampleLimit = cfg.SampleLimit;
  return doctor::Engine().Run(ctx, *clients.left, *clients.right, std::move(options));
}

}  // namespace

Result<doctor::Result> RunDoctor(const Context& ctx, base::Writer* progress,
                                 const config::DoctorConfig& cfg) {
  config::DoctorConfig run = cfg;
  auto reporter = NewProgressReporter(progress, run.Animate, config::Mode::kDoctor);
  // A refused record is reported like a failed run, its connection
  // strings hidden.
  auto valid = [&run]() -> Result<config::ParsedRules> {
    KO_TRY(PreparePairRun(run));
    return run.Validate();
  }();
  if (!valid) {
    return FinishPairRun(*reporter, Result<doctor::Result>(std::unexpected(valid.error())), run);
  }
  return FinishPairRun(*reporter, DoctorValid(ctx, *reporter, run, std::move(*valid)), run);
}

}  // namespace kelpotter::app
