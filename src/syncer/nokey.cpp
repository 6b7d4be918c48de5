// The insert-only sync without a key: rows are matched by their whole
// contents. The left table is counted into an inventory of row signatures,
// and every right row without an unmatched left twin is inserted.
#include <memory>

#include "base/strings.h"
#include "diff/signature_counts.h"
#include "syncer/exactness.h"
#include "syncer/progress_texts.h"
#include "syncer/sync_internal.h"

namespace kelpotter::syncer::internal {

using datasource::Client;
using datasource::Row;

namespace texts = progress;

// Matching goes by count, not by mere presence: each left row can excuse one right row. If the
// left holds a row twice and the right holds it three times, two are unchanged and one is
// inserted. The left is scanned in full first, then the right is streamed against it, with inserts
// flushed in batches along the way when opts.Apply is set. Without Apply the same plan is counted
// and sampled, and nothing is written.
kelpotter::Result<syncer::Result> SyncInsertOnlyNoKey(
    const Context& ctx, Client& left, Client& right,
    const std::vector<datasource::ColumnInfo>& left_schema,
    const std::vector<datasource::ColumnInfo>& right_schema, const Options& opts,
    syncer::Result result) {
  Report(opts.Progress, texts::kNoKeyStart, {});
  KO_TRY(SyncSetup setup, PrepareSync(ctx, left, right, left_schema, right_schema, opts, result));
  // These references point into setup, which has to live as long as they are used. The counts are
  // read from result only after PrepareSync has been handed it.
  const diff::SchemaComparison& sc = setup.comparison;
  const std::vector<std::string>& compared = sc.Compared;
  const diff::NormalizationRules& rules = setup.rules;
  const FlushTarget& target = setup.target;
  const int64_t left_count = result.Counts.Left;
  const int64_t right_count = result.Counts.Right;

  const int64_t interval =
      diff::ProgressIntervalForCount(opts.ChunkSize, std::max(left_count, right_count));
  // A limit below 1 means no samples; casting a negative one straight to size_t would give a huge
  // limit instead.
  const size_t limit = opts.SampleLimit < 1 ? 0 : static_cast<size_t>(opts.SampleLimit);
  diff::RowSigner signer;
  diff::SignatureCounts inventory;
  // With a row filter, a right row whose twin lies on the left outside the
  // filter is no insert either: the left rows outside it are counted once,
  // when the first right row finds no twin inside. `inside` keeps the
  // filtered inventory whole, to tell those rows apart in the whole table.
  const bool filtered = !base::TrimSpace(opts.Where).empty();
  // Both stay null without a filter. A non-null `outside` also marks that the whole-table scan has
  // been started, so it runs once at most.
  std::unique_ptr<diff::SignatureCounts> inside, outside;
  if (filtered) inside = std::make_unique<diff::SignatureCounts>();

  // Left scan: the inventory of row signatures.
  diff::RowNormalizer left_norm(rules, compared, diff::EmptyStringTest::kExact);
  // The left normalizers and places serve again in twin_outside. Both left scans must treat a row
  // alike, or its two digests would differ.
  LateNormalizer left_late(compared, opts.EmptyStringAsNull, opts.EquivalentValues, true);
  diff::ColumnPlaces left_places(compared);
  Report(opts.Progress, texts::kInventoryStart, {left_count});
  int64_t left_seen = 0, left_mark = interval;
  auto left_scan = left.StreamRows(ctx, opts.LeftTable, compared, opts.Where,
                                   [&](Row& row) -> kelpotter::Result<void> {
                                     KO_TRY(ctx.Err());
                                     left_norm.Apply(row);
                                     left_late.Apply(row);
                                     ++left_seen;
                                     // Signed only after both normalizers have run, since the
                                     // digest has to come from the values in their compared form.
                                     const diff::Digest sig =
                                         signer.Sign(compared, row, left_places.Of(row),
                                                     diff::SignatureTexts::kCanonical);
                                     inventory.Add(sig);
                                     if (inside) inside->Add(sig);
                                     // With an interval of 500 the reports come at rows 500, 1000
                                     // and so on.
                                     if (opts.Progress && left_seen >= left_mark) {
                                       Report(opts.Progress, texts::kInventory,
                                              {left_seen, left_count});
                                       left_mark += interval;
                                     }
                                     return {};
                                   });
  if (!left_scan) return FailWrap("scan left rows", std::move(left_scan).error());
  // Held against the count before the right scan begins: an inventory short of rows would turn
  // right rows the left already has into inserts.
  KO_TRY(diff::CheckReadAgainstCount("left", left_count, left_seen));

  // Right scan: every row without a left twin left over is an insert.
  diff::RowNormalizer right_norm(rules, sc.RightCompared, diff::EmptyStringTest::kExact);
  LateNormalizer right_late(sc.RightCompared, opts.EmptyStringAsNull, opts.EquivalentValues,
                            false);
  diff::ColumnPlaces right_places(sc.RightCompared);
  Relabeler relabel(compared);
  // The catalogue gives the nullability that LeftForm needs and the bounds
  // of every column the inserts write.
  auto read = left.ColumnCatalogue(ctx, opts.LeftTable);
  if (!read) return FailWrap("read the left table's column catalogue", std::move(read).error());
  const std::vector<datasource::CatalogueColumn> left_catalogue = std::move(*read);
  LeftForm left_form(compared, WithCatalogueNullability(left_schema, left_catalogue),
                     left.Rules(), rules, opts.EmptyStringAsNull);
  KO_TRY_WRAP("read the left server's statement size limit", const int64_t statement_bytes,
              left.StatementByteLimit(ctx));
  KO_TRY_WRAP("read the left server's sql_mode", const std::string sql_mode, left.SQLMode(ctx));
  const ExactWrites exact(compared, left_catalogue, LeftDatabaseOf(left.Rules()), statement_bytes,
                          ZeroDateModes::OfSQLMode(sql_mode));
  MutationBatch batch;
  // Lives across all flushes of the scan, because the error of a later failure is built with it.
  int64_t committed = 0;
  auto& summary = result.Summary;
  auto report_scan = [&](int64_t seen) {
    if (opts.Apply && !batch.empty()) {
      Report(opts.Progress, texts::kScanBucket,
             {seen, right_count, static_cast<int64_t>(batch.size()), opts.WriteBatchSize});
    } else {
      Report(opts.Progress, texts::kScan, {seen, right_count});
    }
  };
  // Looks for a twin among left rows the filter leaves out. Say the filter admits one A, and
  // another A and a B lie outside. The first right A uses up the inventory; the second comes here,
  // the whole table is read, one A is struck off `inside`, and A and B go to `outside`. The second
  // A finds its twin there and is unchanged. No insert is batched before this scan has run, so the
  // sync's own inserts are not counted as twins.
  auto twin_outside = [&](const diff::Digest& sig) -> kelpotter::Result<bool> {
    if (!filtered) return false;
    if (!outside) {
      outside = std::make_unique<diff::SignatureCounts>();
      auto whole = left.StreamRows(ctx, opts.LeftTable, compared, "",
                                   [&](Row& row) -> kelpotter::Result<void> {
                                     KO_TRY(ctx.Err());
                                     left_norm.Apply(row);
                                     left_late.Apply(row);
                                     const diff::Digest d =
                                         signer.Sign(compared, row, left_places.Of(row),
                                                     diff::SignatureTexts::kCanonical);
                                     // Rows with equal digests are interchangeable, so it doesn't
                                     // matter which of them the filter admitted, only how many.
                                     if (!inside->Take(d)) outside->Add(d);
                                     return {};
                                   });
      if (!whole) {
        return FailWrap("scan left rows outside the row filter", std::move(whole).error());
      }
      // Its entries have served their purpose, and the memory is released for the rest of the
      // right scan.
      inside.reset();
    }
    return outside->Take(sig);
  };
  Report(opts.Progress, texts::kScanStart, {right_count});
  int64_t right_seen = 0, right_mark = interval;
  auto right_scan = right.StreamRows(
      ctx, opts.RightTable, sc.RightCompared, opts.Where,
      [&](Row& row) -> kelpotter::Result<void> {
        KO_TRY(ctx.Err());
        right_norm.Apply(row);
        right_late.Apply(row);
        ++right_seen;
        // Too many rows show as soon as the count is passed, before the extra row is handled; too
        // few can only be told after the scan.
        if (right_seen > right_count) {
          KO_TRY(diff::CheckReadAgainstCount("right", right_count, right_seen));
        }
        // The right row is signed under the left's column names, as the left rows were, with
        // right_places locating its values.
        const diff::Digest sig =
            signer.Sign(compared, row, right_places.Of(row), diff::SignatureTexts::kCanonical);
        // Take uses the entry up, so a later duplicate needs a twin of its own.
        bool twin = inventory.Take(sig);
        if (!twin) {
          KO_TRY(twin, twin_outside(sig));
        }
        if (twin) {
          ++summary.Unchanged;
        } else {
          ++summary.ToInsert;
          // The limits are checked with this insert already counted and before it can reach the
          // batch.
          KO_TRY(CheckApplyLimits(opts, summary));
          Row insert = relabel(std::move(row));
          // Sampled before left_form changes the row for writing, so the sample shows the values
          // as compared.
          if (result.Samples.Insert.size() < limit) {
            result.Samples.Insert.push_back(RowSample{insert.Key, DisplayValues(insert)});
          }
          std::vector<InexactValue> inexact = exact.Check(insert);
          if (auto big = exact.CheckStatementSize(insert)) inexact.push_back(std::move(*big));
          for (InexactValue& v : inexact) {
            ++summary.Inexact;
            Report(opts.Progress, texts::kInexactValue, {v.Key, v.Column, v.Value, v.Type});
            // When applying, the first such value ends the sync before its row joins the batch.
            // Otherwise all are counted, but only the first kInexactNamed are kept by name.
            if (opts.Apply) return Fail(InexactError(v));
            if (result.Inexact.size() < kInexactNamed) result.Inexact.push_back(std::move(v));
          }
          if (opts.Apply) {
            KO_TRY(left_form.Apply(insert));
            batch.AddInsert(std::move(insert));
            // The first row of a new batch is reported at once, so the bucket figures don't wait
            // for the next interval.
            if (batch.size() == 1 && opts.Progress) report_scan(right_seen);
            if (batch.ShouldFlush(opts.WriteBatchSize)) {
              auto flushed = FlushBatch(ctx, target, batch, summary, committed);
              if (!flushed) return FailWrap("flush sync batch", std::move(flushed).error());
            }
          }
        }
        if (opts.Progress && right_seen >= right_mark) {
          report_scan(right_seen);
          right_mark += interval;
        }
        return {};
      });
  if (!right_scan) {
    // Errors raised inside the row callback, a failed flush included, also arrive here. Earlier
    // batches may already be written, so the error is given the committed count.
    return Fail(NoteCommitted(Wrap("scan right rows", std::move(right_scan).error()), committed,
                              summary, opts.Apply && summary.ToInsert > 0));
  }
  // Done before the last flush, so a failed check leaves the remaining batch unwritten.
  if (auto read = diff::CheckReadAgainstCount("right", right_count, right_seen); !read) {
    return Fail(NoteCommitted(std::move(read).error(), committed, summary,
                              opts.Apply && summary.ToInsert > 0));
  }
  if (opts.Apply) {
    // Writes what is left below the batch size, which the scan itself never flushes.
    auto flushed = FlushBatch(ctx, target, batch, summary, committed);
    if (!flushed) {
      return Fail(
          NoteCommitted(Wrap("flush sync batch", std::move(flushed).error()), committed, summary,
                        summary.ToInsert > 0));
    }
  }

  result.CompletedAt = base::Now().UTC();
  Report(opts.Progress, texts::kNoKeyComplete, {summary.Unchanged, summary.ToInsert});
  if (opts.Apply) Report(opts.Progress, texts::kNoKeyApplied, {summary.AppliedInserts});
  return result;
}

}  // namespace kelpotter::syncer::internal
