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
                                  const config::CompareConfig& cfg, config::ParsedRules rules,
                                  CompareRunInfo& info) {
  KO_TRY(auto clients, OpenClientPair(ctx, reporter, cfg, rules));
  KO_TRY(EnsureKeyOutsideRules(rules));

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
  FillPairOptions(options, cfg, cfg, std::move(rules), cfg.ChunkSize, cfg.SampleLimit);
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
  auto reporter = NewProgressReporter(progress, run.Animate, config::Mode::kCompare);

  KO_TRY(PreparePairRun(run));
  KO_TRY(auto rules, run.Validate());

  return FinishPairRun(*reporter, CompareValid(ctx, *reporter, run, std::move(rules), *info),
                       run);
}

}  // namespace kelpotter::app
