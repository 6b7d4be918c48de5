#include <optional>

#include "app/app.h"
#include "app/mismatch_file.h"
#include "app/pair_run.h"
#include "app/progress.h"
#include "app/runner.h"
#include "base/strings.h"

namespace kelpotter::app {
namespace {

// The part of a compare that runs once the record is valid. Members are
// released in reverse order of declaration: the mismatch file, then the
// right client, then the left client; the reporter outlives them all.
Result<diff::Result> CompareValid(const Context& ctx, ProgressReporter& reporter,
                                  const config::CompareConfig& cfg, CompareRunInfo& info) {
  KO_TRY(auto clients, OpenClientPair(reporter, cfg.LeftDriver, cfg.LeftDSN, cfg.RightDriver,
                                      cfg.RightDSN));

  KO_TRY(auto ignored, ParseOptionalIdentifierList(cfg.IgnoreColumns, "ignore-column"));
  KO_TRY(auto date_only, ParseOptionalIdentifierList(cfg.DateOnlyColumns, "date-only-column"));
  KO_TRY(auto zones, ParseOptionalDateTimeTimezones(cfg.DateTimeTimezones));
  KO_TRY(auto equivalents, ParseOptionalEquivalentValues(cfg.EquivalentValues));

  KO_TRY(EnsureDisjointKeyAndIgnore(cfg.Key, ignored));
  KO_TRY(EnsureDisjointKeyAndIgnore(cfg.Key, date_only));
  KO_TRY(EnsureDisjointKeyAndEquivalentValues(cfg.Key, equivalents));

  std::optional<MismatchFile> mismatches;
  if (!base::TrimSpace(cfg.MismatchFile).empty()) mismatches.emplace(cfg.MismatchFile);
  struct FileCloser {
    std::optional<MismatchFile>& file;
    CompareRunInfo& info;
    ~FileCloser() {
      if (!file) return;
      info.MismatchFileWritten = file->opened();
      (void)file->Close();
    }
  } close_mismatches{mismatches, info};

  diff::CompareOptions options;
  options.LeftTable = cfg.LeftTable;
  options.RightTable = cfg.RightTable;
  options.Key = cfg.Key;
  options.StrictTypes = cfg.StrictTypes;
  options.EmptyStringAsNull = cfg.EmptyStringAsNull;
  options.IgnoreColumns = std::move(ignored);
  options.DateOnlyColumns = std::move(date_only);
  options.DateTimeTimezones = std::move(zones);
  options.EquivalentValues = std::move(equivalents);
  options.Where = cfg.Where;
  options.ChunkSize = cfg.ChunkSize;
  options.BatchSize = cfg.ChunkSize;
  options.SampleLimit = cfg.SampleLimit;
  options.Progress = reporter.CompareFunc();
  if (mismatches) {
    options.MismatchWriter = [&mismatches](const diff::MismatchRecord& record) {
      return mismatches->Write(record);
    };
  }
  return diff::Engine().Compare(ctx, *clients.left, *clients.right, options);
}

}  // namespace

Result<diff::Result> RunCompare(const Context& ctx, base::Writer* progress,
                                const config::CompareConfig& cfg, CompareRunInfo* info) {
  CompareRunInfo local;
  if (info == nullptr) info = &local;
  *info = CompareRunInfo{};
  config::CompareConfig run = cfg;
  auto reporter = NewProgressReporter(progress, run.Animate, "compare");

  KO_TRY(PreparePairRun(run));

  return FinishPairRun(*reporter, CompareValid(ctx, *reporter, run, *info), run.LeftDSN,
                       run.RightDSN);
}

}  // namespace kelpotter::app
