// The keyed sync: the merge of two key-ordered row streams into a plan of
// inserts, updates and deletes, written batch by batch.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "config/identifiers.h"
#include "schema/filter.h"
#include "syncer/exactness.h"
#include "syncer/progress_texts.h"
#include "syncer/sync_internal.h"

namespace kelpotter::syncer {

using datasource::Client;
using datasource::Row;
using datasource::Value;
using internal::Report;

kelpotter::Result<SyncSchema> ValidateSyncSchema(const std::vector<datasource::ColumnInfo>& left,
                                                 const std::vector<datasource::ColumnInfo>& right,
                                                 const std::vector<std::string>& key_columns,
                                                 const std::vector<std::string>& ignored_columns,
                                                 bool strict_types) {
  KO_TRY(diff::SchemaComparison comparison,
         diff::CompareSchema(left, right, key_columns, ignored_columns, strict_types));
  SyncSchema out;
  out.Check = comparison.Diff;
  out.Comparison = std::move(comparison);
  return out;
}

namespace {

namespace texts = progress;

const std::string kNoText;


// The state of one keyed sync call.
class KeyedSync {
 public:
  KeyedSync(const Context& ctx, Client& left, Client& right, const Options& opts,
            syncer::Result& result)
      : ctx_(ctx), left_(left), right_(right), opts_(opts), result_(result) {}

  kelpotter::Result<void> Run(const std::vector<datasource::ColumnInfo>& left_schema,
                              const std::vector<datasource::ColumnInfo>& right_schema);
  int64_t committed() const { return committed_; }
  // Whether a write was planned into a batch: from then on a failure says
  // what committed, none included.
  bool wrote() const { return wrote_; }

 private:
  kelpotter::Result<void> Merge(diff::RowIterator& left_rows, diff::RowIterator& right_rows);
  kelpotter::Result<void> Pair(Row& left, Row& right);
  kelpotter::Result<void> AfterMutation();
  kelpotter::Result<void> NoteInexact(const Row& row, size_t first);
  void ReportStream(int64_t processed);
  size_t Limit() const { return opts_.SampleLimit < 1 ? 0 : static_cast<size_t>(opts_.SampleLimit); }

  const Context& ctx_;
  Client& left_;
  Client& right_;
  const Options& opts_;
  syncer::Result& result_;

  std::vector<std::string> keys_;  // as the user wrote them
  std::string joined_keys_;
  size_t key_count_ = 0;
  size_t width_ = 0;  // key and compared columns
  std::vector<std::string> compared_;
  int64_t right_count_ = 0;
  diff::RowIterator* right_stream_ = nullptr;

  std::unique_ptr<internal::LateNormalizer> left_late_;
  std::unique_ptr<internal::LateNormalizer> right_late_;
  std::unique_ptr<internal::Relabeler> relabel_;
  std::unique_ptr<internal::LeftForm> left_form_;
  std::unique_ptr<internal::ExactWrites> exact_;
  internal::FlushTarget target_;
  internal::MutationBatch batch_;
  int64_t committed_ = 0;
  bool wrote_ = false;
};

kelpotter::Result<void> KeyedSync::Run(const std::vector<datasource::ColumnInfo>& left_schema,
                                       const std::vector<datasource::ColumnInfo>& right_schema) {
  if (opts_.KeyColumns.empty()) return Fail("key is required");
  keys_ = opts_.KeyColumns;
  KO_TRY(SyncSchema schema, ValidateSyncSchema(left_schema, right_schema, keys_,
                                               opts_.IgnoreColumns, opts_.StrictTypes));
  if (!schema.Check.Match) {
    return Fail("sync requires matching schemas; run compare first to inspect differences");
  }
  const diff::SchemaComparison& sc = schema.Comparison;
  KO_TRY(const auto key_order,
         diff::PairKeyOrder(left_schema, right_schema, sc.LeftKeys, sc.RightKeys));
  KO_TRY(const auto left_catalogue,
         diff::CheckKeyCollations(ctx_, left_, opts_.LeftTable, sc.LeftKeys, "left"));
  KO_TRY(diff::CheckKeyCollations(ctx_, right_, opts_.RightTable, sc.RightKeys, "right"));
  compared_ = sc.Compared;
  key_count_ = keys_.size();
  width_ = key_count_ + compared_.size();
  joined_keys_ = base::Join(keys_, ", ");

  diff::NormalizationRules rules = diff::ColumnRulesFor(left_schema, right_schema,
                                                        opts_.DateOnlyColumns, opts_.IgnoreColumns);
  rules.timezones = opts_.DateTimeTimezones;
  // Empty-as-null and equivalences run after the stream (LateNormalizer).

  Report(opts_.Progress, texts::kComparingRowCounts, {});
  Report(opts_.Progress, texts::kCountingLeftRows, {});
  KO_TRY_WRAP("count left rows", result_.Counts.Left,
              left_.RowCount(ctx_, opts_.LeftTable, opts_.Where));
  Report(opts_.Progress, texts::kCountingRightRows, {});
  KO_TRY_WRAP("count right rows", result_.Counts.Right,
              right_.RowCount(ctx_, opts_.RightTable, opts_.Where));
  right_count_ = result_.Counts.Right;
  Report(opts_.Progress, texts::kRowCountsLoaded, {result_.Counts.Left, result_.Counts.Right});
  Report(opts_.Progress, texts::kStreamingStart, {joined_keys_, right_count_});

  result_.LeftDriver = left_.Driver();
  result_.RightDriver = right_.Driver();
  result_.DateOnlyColumns = rules.date_only_columns;
  result_.Schema = schema.Check;

  std::vector<std::string> left_names = sc.LeftKeys;
  left_names.insert(left_names.end(), compared_.begin(), compared_.end());
  std::vector<std::string> right_names = sc.RightKeys;
  right_names.insert(right_names.end(), sc.RightCompared.begin(), sc.RightCompared.end());

  target_.left = &left_;
  target_.table = opts_.LeftTable;
  target_.keys = sc.LeftKeys;
  target_.insert_columns = left_names;
  target_.update_columns = compared_;
  target_.replace_on_conflict = internal::LeftSpelling(left_schema, opts_.ReplaceOnConflict);
  for (const auto& c : left_schema) target_.all_left_columns.push_back(c.Name);
  target_.compared_width = static_cast<int>(width_);
  target_.flushing_text = texts::kFlushingMutations;
  target_.backup = &opts_.BackupWriter;
  target_.backup_batch = &opts_.BackupBatch;
  target_.progress = &opts_.Progress;
  if (opts_.Apply) {
    KO_TRY_WRAP("read generated columns of the left table", auto generated,
                left_.GeneratedColumns(ctx_, opts_.LeftTable));
    internal::DropGeneratedColumns(generated, target_.insert_columns, target_.update_columns);
  }

  // A row the sync deletes is backed up whole, so the left side also reads
  // the columns it does not compare when deletes are written.
  std::vector<std::string> left_read = left_names;
  if (opts_.Apply && opts_.DeleteMissing) {
    for (const auto& name : target_.all_left_columns) {
      const std::string normal = schema::NormalizeName(name);
      bool listed = std::any_of(left_names.begin(), left_names.end(), [&](const std::string& n) {
        return schema::NormalizeName(n) == normal;
      });
      if (!listed) left_read.push_back(name);
    }
  }

  auto stream = [&](Client& client, const std::string& table, std::vector<std::string> columns,
                    const std::vector<std::string>& keys,
                    const std::vector<datasource::ColumnInfo>& described) {
    diff::RowStreamSpec spec;
    spec.client = &client;
    spec.table = table;
    spec.columns = std::move(columns);
    spec.key_columns = keys;
    spec.rules = rules;
    spec.where = opts_.Where;
    spec.key_order = key_order;
    spec.fold_case = diff::CaseFoldedKeys(key_order, described, keys);
    return diff::RowIterator(std::move(spec), opts_.BatchSize, diff::kSyncStream);
  };
  diff::RowIterator left_rows =
      stream(left_, opts_.LeftTable, left_read, sc.LeftKeys, left_schema);
  diff::RowIterator right_rows =
      stream(right_, opts_.RightTable, right_names, sc.RightKeys, right_schema);

  left_late_ = std::make_unique<internal::LateNormalizer>(compared_, opts_.EmptyStringAsNull,
                                                          opts_.EquivalentValues, true);
  right_late_ = std::make_unique<internal::LateNormalizer>(
      sc.RightCompared, opts_.EmptyStringAsNull, opts_.EquivalentValues, false);
  relabel_ = std::make_unique<internal::Relabeler>(left_names);
  left_form_ = std::make_unique<internal::LeftForm>(
      left_names, internal::WithCatalogueNullability(left_schema, left_catalogue), left_.Rules(),
      rules, opts_.EmptyStringAsNull, key_count_);

  exact_ = std::make_unique<internal::ExactWrites>(left_names, left_catalogue);

  KO_TRY(Merge(left_rows, right_rows));
  if (opts_.Apply) {
    auto flushed = internal::FlushBatch(ctx_, target_, batch_, result_.Summary, committed_);
    if (!flushed) return FailWrap("flush sync batch", std::move(flushed).error());
  }
  return {};
}

void KeyedSync::ReportStream(int64_t processed) {
  if (opts_.Apply && !batch_.empty()) {
    Report(opts_.Progress, texts::kStreamingBucket,
           {joined_keys_, processed, right_count_, static_cast<int64_t>(batch_.size()),
            opts_.WriteBatchSize});
  } else {
    Report(opts_.Progress, texts::kStreaming, {joined_keys_, processed, right_count_});
  }
}

kelpotter::Result<void> KeyedSync::AfterMutation() {
  wrote_ = true;
  if (batch_.size() == 1 && opts_.Progress) ReportStream(right_stream_->Processed());
  if (batch_.ShouldFlush(opts_.WriteBatchSize)) {
    auto flushed = internal::FlushBatch(ctx_, target_, batch_, result_.Summary, committed_);
    if (!flushed) return FailWrap("flush sync batch", std::move(flushed).error());
  }
  return {};
}

// A value the left would store as another one is named in the plan; an
// apply run stops at it, before the batch that would hold it is written,
// since every later sync would find it changed again.
kelpotter::Result<void> KeyedSync::NoteInexact(const Row& row, size_t first) {
  if (exact_->empty()) return {};
  for (InexactValue& v : exact_->Check(row, first)) {
    ++result_.Summary.Inexact;
    Report(opts_.Progress, texts::kInexactValue, {v.Key, v.Column, v.Value, v.Type});
    if (opts_.Apply) return Fail(internal::InexactError(v));
    if (result_.Inexact.size() < kInexactNamed) result_.Inexact.push_back(std::move(v));
  }
  return {};
}

kelpotter::Result<void> KeyedSync::Merge(diff::RowIterator& left_rows,
                                         diff::RowIterator& right_rows) {
  right_stream_ = &right_rows;
  const int64_t interval = diff::ProgressIntervalForCount(
      opts_.ChunkSize, std::max(result_.Counts.Left, result_.Counts.Right));
  int64_t steps = 0, mark = interval;
  std::vector<Row> left_group, right_group;
  Row row;
  auto& summary = result_.Summary;
  auto& samples = result_.Samples;
  for (;;) {
    KO_TRY(ctx_.Err());
    KO_TRY(const auto head, diff::PeekMergeHead(ctx_, left_rows, right_rows));
    const Row* l = head.left;
    const Row* r = head.right;
    if (!l && !r) break;
    const int order = head.order;
    if (!l || (r && order > 0)) {
      KO_TRY_WRAP("advance right rows", bool taken, right_rows.Next(ctx_, &row));
      (void)taken;
      right_late_->Apply(row);
      ++summary.ToInsert;
      Row insert = (*relabel_)(std::move(row));
      if (samples.Insert.size() < Limit()) {
        samples.Insert.push_back(RowSample{insert.Key, internal::DisplayValues(insert)});
      }
      KO_TRY(NoteInexact(insert, 0));
      if (opts_.Apply) {
        KO_TRY(left_form_->Apply(insert));
        batch_.AddInsert(std::move(insert));
        KO_TRY(AfterMutation());
      }
      ++steps;
    } else if (!r || order < 0) {
      KO_TRY_WRAP("advance left rows", bool taken, left_rows.Next(ctx_, &row));
      (void)taken;
      ++summary.ToDelete;
      if (samples.Delete.size() < Limit()) {
        samples.Delete.push_back(
            RowSample{row.Key, internal::DisplayValues(row, static_cast<int>(width_))});
      }
      if (opts_.Apply && opts_.DeleteMissing) {
        batch_.AddDelete(std::move(row));
        KO_TRY(AfterMutation());
      }
      ++steps;
    } else {
      KO_TRY(diff::CollectAlignedKeyGroup(ctx_, left_rows, right_rows, left_group, right_group));
      if (left_group.size() != 1 || right_group.size() != 1) {
        const std::string& key = left_group.empty() ? kNoText : left_group.front().Key;
        return Fail(fmt::format(
            "duplicate key group encountered for {}; keyed sync requires a truly unique key",
            base::Quote(key)));
      }
      KO_TRY(Pair(left_group.front(), right_group.front()));
      steps += 1;
    }
    if (opts_.Progress && steps >= mark) {
      ReportStream(right_rows.Processed());
      mark += interval;
    }
  }
  return {};
}

kelpotter::Result<void> KeyedSync::Pair(Row& left, Row& right) {
  left_late_->Apply(left);
  right_late_->Apply(right);
  // Both sides read the key columns first, then the compared columns in
  // the same order, so a compared column has one place in both rows.
  std::vector<std::string> mismatched;
  const size_t n = std::min({width_, left.size(), right.size()});
  for (size_t i = key_count_; i < n; ++i) {
    if (!Row::SameCanonical(left, i, right, i)) mismatched.push_back(compared_[i - key_count_]);
  }
  auto& summary = result_.Summary;
  if (mismatched.empty()) {
    ++summary.Unchanged;
    return {};
  }
  // Insert-only leaves every row the left already has as it is.
  if (opts_.InsertOnly) return {};
  ++summary.ToUpdate;
  if (result_.Samples.Update.size() < Limit()) {
    UpdateSample s;
    s.Key = right.Key;
    for (size_t i = key_count_; i < n; ++i) {
      if (Row::SameCanonical(left, i, right, i)) continue;
      const std::string& column = compared_[i - key_count_];
      s.Left.emplace(column, left.DisplayAt(i));
      s.Right.emplace(column, right.DisplayAt(i));
    }
    s.MismatchedColumns = std::move(mismatched);
    result_.Samples.Update.push_back(std::move(s));
  }
  // The key columns stay as the left stores them.
  KO_TRY(NoteInexact(right, key_count_));
  if (!opts_.Apply) return {};

  // The update finds its row by the key that the left table stores: keys
  // equal in key order may be spelled differently ("007" and 7), and the
  // right spelling would match no row.
  Row update = (*relabel_)(std::move(right));
  KO_TRY(left_form_->Apply(update));
  std::vector<Value> right_keys(key_count_);
  for (size_t k = 0; k < key_count_ && k < update.size() && k < left.KeyRaw.size(); ++k) {
    right_keys[k] = update.RawAt(k);
    update.SetRawAt(k, left.KeyRaw[k]);
  }
  update.KeyRaw = left.KeyRaw;
  batch_.AddUpdate(std::move(left), std::move(update), std::move(right_keys));
  return AfterMutation();
}

}  // namespace

kelpotter::Result<syncer::Result> Engine::Sync(const Context& ctx, Client& left, Client& right,
                                               const Options& opts) const {
  const base::Instant started = base::Now().UTC();
  Report(opts.Progress, texts::kInspectingSchemas, {opts.LeftTable, opts.RightTable});
  KO_TRY_WRAP("inspect left schema", auto left_schema, left.Schema(ctx, opts.LeftTable));
  KO_TRY_WRAP("inspect right schema", auto right_schema, right.Schema(ctx, opts.RightTable));
  if (opts.InsertOnly && opts.KeyColumns.empty()) {
    return internal::SyncInsertOnlyNoKey(ctx, left, right, left_schema, right_schema, opts);
  }

  syncer::Result result;
  static_cast<diff::ReportHeader&>(result) = diff::HeaderFor(opts);
  result.ReplaceOnConflict = opts.ReplaceOnConflict;
  result.Apply = opts.Apply;
  result.DeleteMissing = opts.DeleteMissing;
  result.StartedAt = started;

  KeyedSync run(ctx, left, right, opts, result);
  if (auto ran = run.Run(left_schema, right_schema); !ran) {
    return Fail(internal::NoteCommitted(std::move(ran).error(), run.committed(), result.Summary,
                                        run.wrote()));
  }
  result.CompletedAt = base::Now().UTC();
  const auto& s = result.Summary;
  Report(opts.Progress, texts::kSyncPlan, {s.Unchanged, s.ToInsert, s.ToUpdate, s.ToDelete});
  if (opts.Apply) {
    Report(opts.Progress, texts::kSyncApplied,
           {s.AppliedInserts, s.AppliedUpdates, s.AppliedDeletes});
  }
  return result;
}

}  // namespace kelpotter::syncer
