/*
 * Prepares a left/right pair for an engine run. A runner first completes its record in place, then
 * opens both clients from it, and for a compare checks the key and fills the engine options. Each
 * step that can fail returns its first error and skips what follows.
 */
#include "app/pair_run.h"

#include "app/sync_panel.h"
#include "config/identifiers.h"

namespace kelpotter::app {

// Changes the caller's record, so it must be given the run's own copy. On a failed name resolution
// the drivers and connection strings may already be filled in.
Result<void> PreparePairRun(config::TablePair& pair) {
  ResolveDrivers(pair);
  ResolveDSNs(pair);
  KO_TRY(auto names, config::ResolveTableNames(pair.Table, pair.LeftTable, pair.RightTable));
  pair.LeftTable = names.Left;
  pair.RightTable = names.Right;
  return {};
}

Result<void> EnsureKeyOutsideRules(const config::ParsedRules& rules) {
  KO_TRY(EnsureDisjointKeyAndIgnore(rules.KeyColumns, rules.IgnoreColumns));
  KO_TRY(EnsureDisjointKeyAndIgnore(rules.KeyColumns, rules.DateOnlyColumns));
  KO_TRY(EnsureDisjointKeyAndEquivalentValues(rules.KeyColumns, rules.EquivalentValues));
  return {};
}

// The rules are taken by value so that their lists can be moved into the options; a caller that
// still needs them must pass a copy.
void FillPairOptions(diff::PairOptions& o, const config::TablePair& pair,
                     const config::MatchRules& match, config::ParsedRules rules,
                     int64_t chunk_size, int64_t sample_limit) {
  o.LeftTable = pair.LeftTable;
  o.RightTable = pair.RightTable;
  o.Key = match.Key;
  o.KeyColumns = std::move(rules.KeyColumns);
  o.StrictTypes = match.StrictTypes;
  o.EmptyStringAsNull = match.EmptyStringAsNull;
  o.IgnoreColumns = std::move(rules.IgnoreColumns);
  o.DateOnlyColumns = std::move(rules.DateOnlyColumns);
  o.DateTimeTimezones = std::move(rules.DateTimeTimezones);
  o.EquivalentValues = std::move(rules.EquivalentValues);
  o.Where = match.Where;
  o.ChunkSize = chunk_size;
  // One figure sets both sizes: a chunk size of 500 also gives a batch size of 500.
  o.BatchSize = chunk_size;
  o.SampleLimit = sample_limit;
}

Result<ClientPair> OpenClientPair(const Context& ctx, ProgressReporter& reporter,
                                  const config::TablePair& pair, const config::ParsedKinds& kinds) {
  const std::string& left_driver = pair.Left.Driver;
  const std::string& right_driver = pair.Right.Driver;
  reporter.Reportf(kConnectingLeft, left_driver);
  auto left_client = OpenClient(ctx, kinds.LeftDriver, pair.Left.DSN);
  // A library's words about its own string: hidden with that side's
  // password alone.
  if (!left_client) {
    // Hidden here, while it is known which side failed; the wrapper then names that side.
    return FailWrap("connect left datasource", RedactError(left_client.error(), {pair.Left.DSN}));
  }
  // The holder owns the left client before the right one is tried, so the early return below
  // releases it.
  ClientHolder left(std::move(*left_client));
  reporter.Reportf(kConnectedLeft);

  reporter.Reportf(kConnectingRight, right_driver);
  auto right_client = OpenClient(ctx, kinds.RightDriver, pair.Right.DSN);
  if (!right_client) {
    return FailWrap("connect right datasource",
                    RedactError(right_client.error(), {pair.Right.DSN}));
  }
  ClientHolder right(std::move(*right_client));
  reporter.Reportf(kConnectedRight);
  return ClientPair{std::move(left), std::move(right)};
}

}  // namespace kelpotter::app
