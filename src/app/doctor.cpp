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
                                   const config::DoctorConfig& cfg) {
  KO_TRY(auto clients, OpenClientPair(ctx, reporter, cfg));
  KO_TRY(auto ignored, ParseOptionalIdentifierList(cfg.IgnoreColumns, "ignore-column"));
  KO_TRY(EnsureDisjointKeyAndIgnore(cfg.Key, ignored));

  reporter.Reportf(kInspecting);
  doctor::Options options;
  static_cast<config::SyncSettings&>(options) = cfg;
  options.LeftTable = cfg.LeftTable;
  options.RightTable = cfg.RightTable;
  options.Key = cfg.Key;
  options.IgnoreColumns = std::move(ignored);
  options.Where = cfg.Where;
  options.StrictTypes = cfg.StrictTypes;
  options.SampleLimit = cfg.SampleLimit;
  return doctor::Engine().Run(ctx, *clients.left, *clients.right, std::move(options));
}

}  // namespace

Result<doctor::Result> RunDoctor(const Context& ctx, base::Writer* progress,
                                 const config::DoctorConfig& cfg) {
  config::DoctorConfig run = cfg;
  auto reporter = NewProgressReporter(progress, run.Animate, "doctor");
  auto prepared = PreparePairRun(run);
  if (prepared) prepared = run.Validate();
  if (!prepared) {
    return FinishPairRun(*reporter, Result<doctor::Result>(std::unexpected(prepared.error())),
                         run);
  }
  return FinishPairRun(*reporter, DoctorValid(ctx, *reporter, run), run);
}

}  // namespace kelpotter::app
