// The insert-only sync without a key: rows are matched by their whole
// contents. The left table is counted into an inventory of row signatures,
// and every right row without an unmatched left twin is inserted.
#include "diff/signature_counts.h"
#include "syncer/exactness.h"
#include "syncer/progress_texts.h"
#include "syncer/sync_internal.h"

namespace kelpotter::syncer::internal {

using datasource::Client;
using datasource::Row;

namespace texts = progress;

kelpotter::Result<syncer::Result> SyncInsertOnlyNoKey(
    const Context& ctx, Client& left, Client& right,
    const std::vector<datasource::ColumnInfo>& left_schema,
    const std::vector<datasource::ColumnInfo>& right_schema, const Options& opts) {
  Report(opts.Progress, texts::kNoKeyStart, {});
  KO_TRY(SyncSchema schema,
         ValidateSyncSchema(left_schema, right_schema, {}, opts.IgnoreColumns, opts.StrictTypes));
  if (!schema.Check.Match) {
    return Fail(
        "insert-only sync requires matching schemas; run compare first to inspect differences");
  }
  const diff::SchemaComparison& sc = schema.Comparison;
  const std::vector<std::string>& compared = sc.Compared;

  diff::NormalizationRules rules = diff::ColumnRulesFor(left_schema, right_schema,
                                                        opts.DateOnlyColumns, opts.IgnoreColumns);
  rules.timezones = opts.DateTimeTimezones;

  Report(opts.Progress, texts::kNoKeyComparingRowCounts, {});
  Report(opts.Progress, texts::kCountingLeftRows, {});
  KO_TRY_WRAP("count left rows", int64_t left_count,
              left.RowCount(ctx, opts.LeftTable, opts.Where));
  Report(opts.Progress, texts::kCountingRightRows, {});
  KO_TRY_WRAP("count right rows", int64_t right_count,
              right.RowCount(ctx, opts.RightTable, opts.Where));
  Report(opts.Progress, texts::kRowCountsLoaded, {left_count, right_count});

  syncer::Result result;
  static_cast<diff::ReportHeader&>(result) = diff::HeaderFor(opts);
  // The report of a run without a key names the two tables only, and no key.
  result.Table.clear();
  result.Key.clear();
  result.DateOnlyColumns = rules.date_only_columns;
  result.ReplaceOnConflict = opts.ReplaceOnConflict;
  result.LeftDriver = left.Driver();
  result.RightDriver = right.Driver();
  result.Apply = opts.Apply;
  result.StartedAt = base::Now().UTC();
  result.Schema = schema.Check;
  result.Counts = CountCheck{left_count, right_count};

  FlushTarget target;
  target.left = &left;
  target.table = opts.LeftTable;
  target.insert_columns = compared;
  target.replace_on_conflict = LeftSpelling(left_schema, opts.ReplaceOnConflict);
  for (const auto& c : left_schema) target.all_left_columns.push_back(c.Name);
  target.compared_width = static_cast<int>(compared.size());
  target.flushing_text = texts::kFlushingInserts;
  target.backup = &opts.BackupWriter;
  target.backup_batch = &opts.BackupBatch;
  target.progress = &opts.Progress;
  if (opts.Apply) {
    KO_TRY_WRAP("read generated columns of the left table", auto generated,
                left.GeneratedColumns(ctx, opts.LeftTable));
    DropGeneratedColumns(generated, target.insert_columns, target.update_columns);
  }

  const int64_t interval =
      diff::ProgressIntervalForCount(opts.ChunkSize, std::max(left_count, right_count));
  const size_t limit = opts.SampleLimit < 1 ? 0 : static_cast<size_t>(opts.SampleLimit);
  diff::RowSigner signer;
  diff::SignatureCounts inventory;

  // Left scan: the inventory of row signatures.
  diff::RowNormalizer left_norm(rules, compared, diff::EmptyStringTest::kExact);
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
                                     inventory.Add(signer.Sign(compared, row, left_places.Of(row),
                                                               diff::SignatureTexts::kCanonical));
                                     if (opts.Progress && left_seen >= left_mark) {
                                       Report(opts.Progress, texts::kInventory,
                                              {left_seen, left_count});
                                       left_mark += interval;
                                     }
                                     return {};
                                   });
  if (!left_scan) return FailWrap("scan left rows", std::move(left_scan).error());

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
  const ExactWrites exact(compared, left_catalogue);
  MutationBatch batch;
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
  Report(opts.Progress, texts::kScanStart, {right_count});
  int64_t right_seen = 0, right_mark = interval;
  auto right_scan = right.StreamRows(
      ctx, opts.RightTable, sc.RightCompared, opts.Where,
      [&](Row& row) -> kelpotter::Result<void> {
        KO_TRY(ctx.Err());
        right_norm.Apply(row);
        right_late.Apply(row);
        ++right_seen;
        if (inventory.Take(signer.Sign(compared, row, right_places.Of(row),
                                       diff::SignatureTexts::kCanonical))) {
          ++summary.Unchanged;
        } else {
          ++summary.ToInsert;
          Row insert = relabel(std::move(row));
          if (result.Samples.Insert.size() < limit) {
            result.Samples.Insert.push_back(RowSample{insert.Key, DisplayValues(insert)});
          }
          for (InexactValue& v : exact.Check(insert)) {
            ++summary.Inexact;
            Report(opts.Progress, texts::kInexactValue, {v.Key, v.Column, v.Value, v.Type});
            if (opts.Apply) return Fail(InexactError(v));
            if (result.Inexact.size() < kInexactNamed) result.Inexact.push_back(std::move(v));
          }
          if (opts.Apply) {
            KO_TRY(left_form.Apply(insert));
            batch.AddInsert(std::move(insert));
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
    return Fail(NoteCommitted(Wrap("scan right rows", std::move(right_scan).error()), committed,
                              summary, opts.Apply && summary.ToInsert > 0));
  }
  if (opts.Apply) {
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
