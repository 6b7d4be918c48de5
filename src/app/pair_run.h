// The steps that the compare and sync runners take the same way around
// their engine: the record made ready (environment fallback of drivers and
// connection strings, the table pair resolved, the record checked), the
// two clients opened with their progress messages, and the finish that
// stops the progress display and keeps both connection strings out of an
// error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/progress.h"
#include "app/runner.h"
#include "app/secrets.h"
#include "base/error.h"
#include "config/identifiers.h"
#include "config/rules.h"

namespace kelpotter::app {

// Fills drivers and connection strings from the environment, resolves the
// left and right table names and validates the record; Config is either
// runner's record.
template <typename Config>
Result<void> PreparePairRun(Config& run) {
  ResolvePairDrivers(run);
  ResolvePairDSNs(run);
  KO_TRY(auto names, config::ResolveTableNames(run.Table, run.LeftTable, run.RightTable));
  run.LeftTable = names.Left;
  run.RightTable = names.Right;
  KO_TRY(run.Validate());
  return {};
}

// The column lists and value rules of a run, read from the record.
struct PairRules {
  std::vector<std::string> IgnoreColumns;
  std::vector<std::string> DateOnlyColumns;
  std::optional<config::DateTimeTimezoneMap> DateTimeTimezones;
  std::optional<config::EquivalentValueMap> EquivalentValues;
};

// Reads the ignored and date-only columns, the time zones and the
// equivalences, in that order, then keeps the key out of all three lists.
// before_equivalents (a step of the caller's own that returns Result<void>)
// runs between the time zones and the equivalences, so that a run's own
// list fails in its place.
template <typename Config, typename Step>
Result<PairRules> ParsePairRules(const Config& cfg, Step&& before_equivalents) {
  PairRules r;
  KO_TRY(r.IgnoreColumns, ParseOptionalIdentifierList(cfg.IgnoreColumns, "ignore-column"));
  KO_TRY(r.DateOnlyColumns,
         ParseOptionalIdentifierList(cfg.DateOnlyColumns, "date-only-column"));
  KO_TRY(r.DateTimeTimezones, ParseOptionalDateTimeTimezones(cfg.DateTimeTimezones));
  KO_TRY(before_equivalents());
  KO_TRY(r.EquivalentValues, ParseOptionalEquivalentValues(cfg.EquivalentValues));

  KO_TRY(EnsureDisjointKeyAndIgnore(cfg.Key, r.IgnoreColumns));
  KO_TRY(EnsureDisjointKeyAndIgnore(cfg.Key, r.DateOnlyColumns));
  KO_TRY(EnsureDisjointKeyAndEquivalentValues(cfg.Key, r.EquivalentValues));
  return r;
}

template <typename Config>
Result<PairRules> ParsePairRules(const Config& cfg) {
  return ParsePairRules(cfg, []() -> Result<void> { return {}; });
}

// The engine options that compare and sync take alike from the record and
// its rules; a page read holds one chunk of keys.
template <typename Options, typename Config>
void FillPairOptions(Options& o, const Config& cfg, PairRules rules) {
  o.LeftTable = cfg.LeftTable;
  o.RightTable = cfg.RightTable;
  o.Key = cfg.Key;
  o.StrictTypes = cfg.StrictTypes;
  o.EmptyStringAsNull = cfg.EmptyStringAsNull;
  o.IgnoreColumns = std::move(rules.IgnoreColumns);
  o.DateOnlyColumns = std::move(rules.DateOnlyColumns);
  o.DateTimeTimezones = std::move(rules.DateTimeTimezones);
  o.EquivalentValues = std::move(rules.EquivalentValues);
  o.Where = cfg.Where;
  o.ChunkSize = cfg.ChunkSize;
  o.BatchSize = cfg.ChunkSize;
  o.SampleLimit = cfg.SampleLimit;
}

// Both clients, left first. The right one is released first; when the
// right one cannot be opened the left one is closed again.
struct ClientPair {
  ClientHolder left;
  ClientHolder right;
};

Result<ClientPair> OpenClientPair(const Context& ctx, ProgressReporter& reporter,
                                  const std::string& left_driver, const std::string& left_dsn,
                                  const std::string& right_driver, const std::string& right_dsn);

// Stops the progress display; a failure comes back with both connection
// strings hidden.
template <typename T>
Result<T> FinishPairRun(ProgressReporter& reporter, Result<T> result,
                        const std::string& left_dsn, const std::string& right_dsn) {
  reporter.Close();
  if (!result) return Fail(RedactError(std::move(result).error(), {left_dsn, right_dsn}));
  return result;
}

}  // namespace kelpotter::app
