#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/thread.h"
#include "config/identifiers.h"
#include "diff/diff.h"
#include "diff/engine_internal.h"
#include "diff/row_stream.h"
#include "diff/signature_counts.h"
#include "diff/streamed_rows.h"

namespace kelpotter::diff {

using datasource::Client;
using datasource::Row;
using namespace internal;  // the pieces both compares share

ReportHeader HeaderFor(const PairOptions& o) {
  ReportHeader h;
  if (base::EqualFold(o.LeftTable, o.RightTable)) h.Table = o.LeftTable;
  h.LeftTable = o.LeftTable;
  h.RightTable = o.RightTable;
  h.Key = o.Key;
  h.StrictTypes = o.StrictTypes;
  h.EmptyStringAsNull = o.EmptyStringAsNull;
  h.IgnoredColumns = o.IgnoreColumns;
  h.EquivalentColumns = config::EquivalentValueColumns(o.EquivalentValues);
  h.Where = o.Where;
  return h;
}

bool Result::HasDifferences() const {
  return !Schema.Match || !Counts.Match || Summary.ChangedRows > 0 || Summary.MissingInRight > 0 ||
         Summary.ExtraInRight > 0;
}

int64_t ProgressIntervalForCount(int64_t chunk_size, int64_t larger_count) {
  int64_t interval = chunk_size < 5000 ? 5000 : chunk_size;
  if (int64_t twentieth = larger_count / 20; twentieth >= 1) interval = std::min(interval, twentieth);
  return interval > 25000 ? 25000 : interval;
}

namespace {

// Both sides' row counts, read on a thread of their own while the keyed
// merge runs: a count scans the whole table (on MariaDB a fifth of a
// second for a million rows), and a merge that waited for it would leave
// both readers idle with their second pages unasked for. `loaded` runs on
// that thread as soon as both are in, before Ready() says so, so that a
// merge held up by a slow page still shows them at once; whoever reports
// after the counts waits for Ready() first.
class PendingCounts {
 public:
  using Loaded = std::function<void(const CountDiff&)>;
  PendingCounts(const Context& ctx, Client& left, Client& right, const CompareOptions& opts,
                Loaded loaded)
      : ctx_(ctx), left_(left), right_(right), opts_(opts), loaded_(std::move(loaded)) {
    if (!base::StartThread(thread_, [this] { Count(); })) Count();
  }
  ~PendingCounts() {
    if (thread_.joinable()) thread_.join();
  }
  PendingCounts(const PendingCounts&) = delete;
  PendingCounts& operator=(const PendingCounts&) = delete;

  bool Ready() const { return ready_.load(std::memory_order_acquire); }

  // Both counts once read; a failed count fails as it always has, the
  // left side's first.
  kelpotter::Result<CountDiff> Wait() {
    if (thread_.joinable()) thread_.join();
    return Counts();
  }

 private:
  void Count() {
    BothSides([&] { left_count_ = left_.RowCount(ctx_, opts_.LeftTable, opts_.Where); },
              [&] { right_count_ = right_.RowCount(ctx_, opts_.RightTable, opts_.Where); });
    if (auto counts = Counts(); counts && loaded_) loaded_(*counts);
    ready_.store(true, std::memory_order_release);
  }
  kelpotter::Result<CountDiff> Counts() const {
    if (!left_count_) return FailWrap("count left rows", left_count_.error());
    if (!right_count_) return FailWrap("count right rows", right_count_.error());
    CountDiff counts;
    counts.Left = *left_count_;
    counts.Right = *right_count_;
    counts.Match = counts.Left == counts.Right;
    return counts;
  }

  const Context& ctx_;
  Client& left_;
  Client& right_;
  const CompareOptions& opts_;
  Loaded loaded_;
  kelpotter::Result<int64_t> left_count_, right_count_;
  std::atomic<bool> ready_{false};
  std::thread thread_;  // last: joined before the members it writes go
};

// The two key-ordered streams of a keyed compare.
struct KeyedStreams {
  KeyedStreams(Client& left_client, Client& right_client, const CompareOptions& opts,
               const Prepared& prep)
      : left(Spec(left_client, opts.LeftTable, prep.schema.LeftKeys, prep.schema.Compared, opts,
                  prep, prep.left_fold_case),
             opts.BatchSize, kCompareStream),
        right(Spec(right_client, opts.RightTable, prep.schema.RightKeys,
                   prep.schema.RightCompared, opts, prep, prep.right_fold_case),
              opts.BatchSize, kCompareStream) {}

  static RowStreamSpec Spec(Client& client, const std::string& table,
                            const std::vector<std::string>& keys,
                            const std::vector<std::string>& compared, const CompareOptions& opts,
                            const Prepared& prep, const std::vector<bool>& fold_case) {
    RowStreamSpec spec;
    spec.client = &client;
    spec.table = table;
    spec.columns = keys;
    spec.columns.insert(spec.columns.end(), compared.begin(), compared.end());
    spec.key_columns = keys;
    spec.rules = prep.rules;
    spec.where = opts.Where;
    spec.key_order = prep.key_order;
    spec.fold_case = fold_case;
    return spec;
  }

  RowIterator left;
  RowIterator right;
};

// The row counts become known while the merge runs: the progress lines
// that count on them begin once they are in, and at the latest when the
// merge ends. A failed count fails the compare before whatever the merge
// met.
kelpotter::Result<void> CompareByKey(const Context& ctx, KeyedStreams& streams,
                                     const CompareOptions& opts, Prepared& prep,
                                     PendingCounts& pending, diff::Result& result) {
  const auto& sc = prep.schema;
  RowIterator& left_rows = streams.left;
  RowIterator& right_rows = streams.right;
  Differ differ(result, sc.Compared, sc.RightCompared, opts.SampleLimit, opts.MismatchWriter);

  bool counted = false;
  int64_t interval = 0, steps = 0, mark = 0;
  auto report = [&] {
    Report(opts.Progress, "streaming ordered rows by key %s: %d/%d",
           {opts.Key, right_rows.Processed(), prep.counts.Right});
  };
  // Counts that come in after the merge has passed some marks show where
  // the merge stands at once, and the next line comes at the next mark: the
  // marks passed are not shown late, one row apart.
  auto take_counts = [&]() -> kelpotter::Result<void> {
    KO_TRY(prep.counts, pending.Wait());
    result.Counts = prep.counts;
    counted = true;
    interval =
        ProgressIntervalForCount(opts.ChunkSize, std::max(prep.counts.Left, prep.counts.Right));
    if (opts.Progress && steps >= interval) report();
    mark = (steps / interval + 1) * interval;
    return {};
  };
  auto progress = [&] {
    if (opts.Progress && steps >= mark) {
      report();
      mark += interval;
    }
  };
  auto merged = [&]() -> kelpotter::Result<void> {
    std::vector<Row> left_group, right_group;
    for (;;) {
      KO_TRY(ctx.Err());
      if (!counted && pending.Ready()) KO_TRY(take_counts());
      KO_TRY(const auto head, PeekMergeHead(ctx, left_rows, right_rows));
      const Row* l = head.left;
      const Row* r = head.right;
      if (!l && !r) break;
      const int order = head.order;
      // Rows are compared where they stand in their pages, which go back to
      // the readers whole; only a key of several rows is taken out.
      if (!l || (r && order > 0)) {
        KO_TRY(differ.Unpaired(*r, false));
        KO_TRY_WRAP("advance right rows", bool taken, right_rows.Next(ctx));
        (void)taken;
        ++steps;
      } else if (!r || order < 0) {
        KO_TRY(differ.Unpaired(*l, true));
        KO_TRY_WRAP("advance left rows", bool taken, left_rows.Next(ctx));
        (void)taken;
        ++steps;
      } else {
        KO_TRY_WRAP("compare left aligned rows", bool left_alone, left_rows.HeadIsAlone());
        KO_TRY_WRAP("compare right aligned rows", bool right_alone, right_rows.HeadIsAlone());
        if (left_alone && right_alone) {
          KO_TRY(differ.OnePair(*l, *r));
          KO_TRY_WRAP("advance left aligned rows", bool left_taken, left_rows.Next(ctx));
          KO_TRY_WRAP("advance right aligned rows", bool right_taken, right_rows.Next(ctx));
          (void)left_taken, (void)right_taken;
          ++steps;
        } else {
          KO_TRY(CollectAlignedKeyGroup(ctx, left_rows, right_rows, left_group, right_group));
          KO_TRY(differ.Aligned(left_group, right_group));
          steps += static_cast<int64_t>(std::max(left_group.size(), right_group.size()));
        }
      }
      if (counted) progress();
    }
    return {};
  }();
  if (!counted) {
    // A count that failed only because the compare was cancelled leaves
    // the merge's own account of where the cancel met it.
    if (auto taken = take_counts(); !taken && (merged || !ctx.Err())) return taken;
  }
  if (!merged) return merged;
  KO_TRY(CheckReadAgainstCount("left", prep.counts.Left, left_rows.Processed()));
  return CheckReadAgainstCount("right", prep.counts.Right, right_rows.Processed());
}

}  // namespace

kelpotter::Result<diff::Result> Engine::Compare(const Context& ctx, Client& left, Client& right,
                                                const CompareOptions& opts) const {
  const base::Instant started = base::Now();
  Report(opts.Progress, "inspecting schemas for left=%s right=%s",
         {opts.LeftTable, opts.RightTable});
  kelpotter::Result<std::vector<datasource::ColumnInfo>> left_schema, right_schema;
  BothSides([&] { left_schema = left.Schema(ctx, opts.LeftTable); },
            [&] { right_schema = right.Schema(ctx, opts.RightTable); });
  if (!left_schema) return FailWrap("inspect left schema", std::move(left_schema).error());
  if (!right_schema) return FailWrap("inspect right schema", std::move(right_schema).error());
  const auto& left_columns = *left_schema;
  const auto& right_columns = *right_schema;
  Report(opts.Progress, "comparing row counts", {});

  Prepared prep;
  prep.keys = opts.KeyColumns;
  KO_TRY(prep.schema, CompareSchema(left_columns, right_columns, prep.keys, opts.IgnoreColumns,
                                    opts.StrictTypes));
  if (!prep.keys.empty()) {
    KO_TRY(prep.key_order, PairKeyOrder(left_columns, right_columns, prep.schema.LeftKeys,
                                        prep.schema.RightKeys));
    PreferUuidSegmentOrder(prep.key_order, left, opts.LeftTable, left_columns,
                           prep.schema.LeftKeys, right, opts.RightTable, right_columns,
                           prep.schema.RightKeys);
    prep.left_fold_case = CaseFoldedKeys(prep.key_order, left_columns, prep.schema.LeftKeys);
    prep.right_fold_case = CaseFoldedKeys(prep.key_order, right_columns, prep.schema.RightKeys);
    kelpotter::Result<std::vector<datasource::CatalogueColumn>> left_keys, right_keys;
    BothSides(
        [&] {
          left_keys = CheckKeyCollations(ctx, left, opts.LeftTable, prep.schema.LeftKeys, "left");
        },
        [&] {
          right_keys =
              CheckKeyCollations(ctx, right, opts.RightTable, prep.schema.RightKeys, "right");
        });
    if (!left_keys) return std::unexpected(std::move(left_keys).error());
    if (!right_keys) return std::unexpected(std::move(right_keys).error());
  }

  // Each side's count and rows as of one moment: two tables are called
  // equal only as they both were at the start.
  ReadSnapshot left_moment, right_moment;
  KO_TRY(PinBothSides(ctx, left_moment, left, opts.LeftTable, right_moment, right,
                      opts.RightTable));

  prep.rules =
      ColumnRulesFor(left_columns, right_columns, opts.DateOnlyColumns, opts.IgnoreColumns);
  prep.rules.timezones = opts.DateTimeTimezones;
  prep.rules.equivalent_values = opts.EquivalentValues;
  prep.rules.empty_string_as_null = opts.EmptyStringAsNull;

  // The first pages are read while the rows are counted, and the keyed
  // merge goes on while they are: every read of the setup is in flight at
  // once.
  std::optional<KeyedStreams> streams;
  if (!prep.keys.empty()) {
    streams.emplace(left, right, opts, prep);
    streams->left.Start(ctx);
    streams->right.Start(ctx);
  }
  auto loaded = [&opts, keyed = streams.has_value()](const CountDiff& counts) {
    Report(opts.Progress, "row counts loaded: left=%d right=%d", {counts.Left, counts.Right});
    if (keyed) {
      Report(opts.Progress, "streaming ordered rows by key %s: 0/%d", {opts.Key, counts.Right});
    } else {
      Report(opts.Progress, "scanning rows by full row contents because no key was provided", {});
    }
  };
  PendingCounts pending(ctx, left, right, opts, loaded);
  if (!streams) {
    KO_TRY(prep.counts, pending.Wait());
  }

  diff::Result result;
  static_cast<ReportHeader&>(result) = HeaderFor(opts);
  result.DateOnlyColumns = prep.rules.date_only_columns;
  result.LeftDriver = left.Driver();
  result.RightDriver = right.Driver();
  result.StartedAt = started;
  result.Schema = prep.schema.Diff;
  result.Counts = prep.counts;
  result.ComparedCols = prep.keys;
  result.ComparedCols.insert(result.ComparedCols.end(), prep.schema.Compared.begin(),
                             prep.schema.Compared.end());

  if (prep.keys.empty()) {
    KO_TRY(CompareWithoutKeys(ctx, left, right, opts, prep, result));
  } else {
    KO_TRY(CompareByKey(ctx, *streams, opts, prep, pending, result));
  }
  const auto& s = result.Summary;
  Report(opts.Progress, "compare finished: %d matched | %d changed | %d missing | %d extra",
         {s.MatchedRows, s.ChangedRows, s.MissingInRight, s.ExtraInRight});
  result.CompletedAt = base::Now();
  return result;
}

}  // namespace kelpotter::diff
