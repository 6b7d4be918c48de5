// The steps that the compare and sync runners take the same way around
// their engine: the record made ready (environment fallback of drivers and
// connection strings, the table pair resolved, the record checked), the
// two clients opened with their progress messages, and the finish that
// stops the progress display and keeps both connection strings out of an
// error.
#pragma once

#include <string>
#include <utility>

#include "app/progress.h"
#include "app/runner.h"
#include "app/secrets.h"
#include "base/error.h"
#include "config/identifiers.h"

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

// Both clients, left first. The right one is released first; when the
// right one cannot be opened the left one is closed again.
struct ClientPair {
  ClientHolder left;
  ClientHolder right;
};

Result<ClientPair> OpenClientPair(ProgressReporter& reporter, const std::string& left_driver,
                                  const std::string& left_dsn, const std::string& right_driver,
                                  const std::string& right_dsn);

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
