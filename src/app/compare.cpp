#include <optional>

#include "app/app.h"
#include "app/mismatch_file.h"
#include "app/progress.h"
#include "app/runner.h"
#include "app/secrets.h"
#include "base/strings.h"
#include "config/identifiers.h"

namespace kelpotter::app {
namespace {

// The part of a compare that runs once the record is valid. Members are
// released in reverse order of declaration: the mismatch file, then the
// right client, then the left client; the reporter outlives them all.
Result<diff::Result> CompareValid(const Context& ctx, ProgressReporter& reporter,
                                  const config::CompareConfig& cfg, CompareRunInfo& info) {
  reporter.Reportf("connecting left datasource (%s)", cfg.LeftDriver);
  auto left_client = OpenClient(cfg.LeftDriver, cfg.LeftDSN);
  if (!left_client) return FailWrap("connect left datasource", left_client.error());
  ClientHolder left(std::move(*left_client));
  reporter.Reportf("connected left datasource");

  reporter.Reportf("connecting right datasource (%s)", cfg.RightDriver);
  auto right_client = OpenClient(cfg.RightDriver, cfg.RightDSN);
  if (!right_client) return FailWrap("connect right datasource", right_client.error());
  ClientHolder right(std::move(*right_client));
  reporter.Reportf("connected right datasource");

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
  return diff::Engine().Compare(ctx, *left, *right, options);
}

}  // namespace

Result<diff::Result> RunCompare(const Context& ctx, base::Writer* progress,
                                const config::CompareConfig& cfg, CompareRunInfo* info) {
  CompareRunInfo local;
  if (info == nullptr) info = &local;
  *info = CompareRunInfo{};
  config::CompareConfig run = cfg;
  auto reporter = NewProgressReporter(progress, run.Animate, "compare");

  ResolveDrivers(run);
  ResolveDSNs(run);
  KO_TRY(auto names, config::ResolveTableNames(run.Table, run.LeftTable, run.RightTable));
  run.LeftTable = names.Left;
  run.RightTable = names.Right;
  KO_TRY(run.Validate());

  auto result = CompareValid(ctx, *reporter, run, *info);
  reporter->Close();
  if (!result) return Fail(RedactError(std::move(result).error(), {run.LeftDSN, run.RightDSN}));
  return result;
}

}  // namespace kelpotter::app
