// The steps that the compare and sync runners take the same way around
// their engine: the record made ready (environment fallback of drivers and
// connection strings, the table pair resolved, the record checked), the
// two clients opened with their progress messages, and the finish that
// stops the progress display and keeps both connection strings out of an
// error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/progress.h"
#include "app/runner.h"
#include "app/secrets.h"
#include "base/error.h"
#include "config/identifiers.h"
#include "config/options.h"
#include "config/rules.h"
#include "diff/diff.h"

namespace kelpotter::app {

// Fills drivers and connection strings from the environment and resolves
// the left and right table names; the caller validates its record next,
// keeping what the validation parsed.
Result<void> PreparePairRun(config::TablePair& pair);

// Keeps the key out of the ignored and date-only columns and out of the
// equivalences, checked in that order once both clients are open.
Result<void> EnsureKeyOutsideRules(const config::ParsedRules& rules);

// The engine options that compare and sync take alike from the record and
// the lists and rules its validation parsed; a page read holds one chunk of
// keys.
void FillPairOptions(diff::PairOptions& o, const config::TablePair& pair,
                     const config::MatchRules& match, config::ParsedRules rules,
                     int64_t chunk_size, int64_t sample_limit);

// Both clients, left first. The right one is released first; when the
// right one cannot be opened the left one is closed again.
struct ClientPair {
  ClientHolder left;
  ClientHolder right;
};

// The drivers are those the record's validation read.
Result<ClientPair> OpenClientPair(const Context& ctx, ProgressReporter& reporter,
                                  const config::TablePair& pair, const config::ParsedKinds& kinds);

// Stops the progress display; a failure comes back with the password
// fields and echoes of both connection strings hidden (a connection error
// has had its own side's password hidden already).
template <typename T>
Result<T> FinishPairRun(ProgressReporter& reporter, Result<T> result,
                        const config::TablePair& pair) {
  reporter.Close();
  if (!result) {
    return Fail(RedactConnectionStringsOf(std::move(result).error(),
                                          {pair.Left.DSN, pair.Right.DSN}));
  }
  return result;
}

}  // namespace kelpotter::app
