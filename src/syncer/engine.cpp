// The keyed sync: the merge of two key-ordered row streams into a plan of
// inserts, updates and deletes, written batch by batch.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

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

std::string DuplicateKeyText(const std::string& key) {
  return fmt::format(
      "duplicate key group encountered for {}; keyed sync requires a truly unique key",
      base::Quote(key));
}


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
  kelpotter::Result<void> PlanInsert(Row row);
  kelpotter::Result<void> PlanDelete(Row row);
  // With a row filter: a key that only one side's filtered read holds
  // waits here, with the pairs that follow it, until the other side has
  // been asked for it without the filter; the plan then goes on in key
  // order.
  struct Pending {
    enum class Kind { kPair, kLeftOnly, kRightOnly };
    Kind kind;
    Row left, right;
  };
  kelpotter::Result<void> Defer(Pending::Kind kind, Row left, Row right);
  kelpotter::Result<void> Resolve();
  kelpotter::Result<void> AfterMutation();
  kelpotter::Result<void> NoteInexact(const Row& row, size_t first,
                                      const Row* before = nullptr);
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

  // What a look-up without the filter reads on each side: the stream's
  // columns, keys and key folding, normalised as the stream normalises.
  struct LookupSide {
    Client* client = nullptr;
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::string> keys;
    std::vector<bool> fold_case;
    std::unique_ptr<diff::RowNormalizer> normalizer;
  };
  bool filtered_ = false;
  std::vector<datasource::KeyOrder> key_order_;
  LookupSide left_lookup_, right_lookup_;
  std::vector<Pending> pending_;
  size_t one_sided_ = 0;
  size_t lookup_size_ = 1;
  size_t pending_cap_ = 1;
  int64_t committed_ = 0;
  bool wrote_ = false;
};

kelpotter::Result<void> KeyedSync::Run(const std::vector<datasource::ColumnInfo>& left_schema,
                                       const std::vector<datasource::ColumnInfo>& right_schema) {
  if (opts_.KeyColumns.empty()) return Fail("key is required");
  keys_ = opts_.KeyColumns;
  KO_TRY(internal::SyncSetup setup, internal::PrepareSync(ctx_, left_, right_, left_schema,
                                                          right_schema, opts_, result_));
  const diff::SchemaComparison& sc = setup.comparison;
  const std::vector<datasource::KeyOrder>& key_order = setup.key_order;
  const std::vector<datasource::CatalogueColumn>& left_catalogue = setup.left_catalogue;
  // Empty-as-null and equivalences run after the stream (LateNormalizer).
  const diff::NormalizationRules& rules = setup.rules;
  compared_ = sc.Compared;
  key_count_ = keys_.size();
  width_ = key_count_ + compared_.size();
  joined_keys_ = base::Join(keys_, ", ");
  right_count_ = result_.Counts.Right;
  target_ = std::move(setup.target);

  std::vector<std::string> left_names = sc.LeftKeys;
  left_names.insert(left_names.end(), compared_.begin(), compared_.end());
  std::vector<std::string> right_names = sc.RightKeys;
  right_names.insert(right_names.end(), sc.RightCompared.begin(), sc.RightCompared.end());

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

  filtered_ = !base::TrimSpace(opts_.Where).empty();
  if (filtered_) {
    key_order_ = key_order;
    auto side = [&](LookupSide& out, Client& client, const std::string& table,
                    const std::vector<std::string>& columns, const std::vector<std::string>& keys,
                    const std::vector<datasource::ColumnInfo>& described) {
      out.client = &client;
      out.table = table;
      out.columns = columns;
      out.keys = keys;
      out.fold_case = diff::CaseFoldedKeys(key_order, described, keys);
      out.normalizer = std::make_unique<diff::RowNormalizer>(rules, columns,
                                                             diff::kSyncStream.empty_test);
    };
    side(left_lookup_, left_, opts_.LeftTable, left_read, sc.LeftKeys, left_schema);
    side(right_lookup_, right_, opts_.RightTable, right_names, sc.RightKeys, right_schema);
    // One look-up per side for every write batch's worth of such keys; a
    // page's worth of waiting keys bounds what is held meanwhile.
    lookup_size_ = static_cast<size_t>(std::max<int64_t>(1, opts_.WriteBatchSize));
    pending_cap_ = std::max(lookup_size_, static_cast<size_t>(left_rows.PageSize()));
  }

  left_late_ = std::make_unique<internal::LateNormalizer>(compared_, opts_.EmptyStringAsNull,
                                                          opts_.EquivalentValues, true);
  right_late_ = std::make_unique<internal::LateNormalizer>(
      sc.RightCompared, opts_.EmptyStringAsNull, opts_.EquivalentValues, false);
  relabel_ = std::make_unique<internal::Relabeler>(left_names);
  left_form_ = std::make_unique<internal::LeftForm>(
      left_names, internal::WithCatalogueNullability(left_schema, left_catalogue), left_.Rules(),
      rules, opts_.EmptyStringAsNull, key_count_);

  KO_TRY_WRAP("read the left server's statement size limit", const int64_t statement_bytes,
              left_.StatementByteLimit(ctx_));
  exact_ = std::make_unique<internal::ExactWrites>(
      left_names, left_catalogue, internal::LeftDatabaseOf(left_.Rules()), statement_bytes);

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
kelpotter::Result<void> KeyedSync::NoteInexact(const Row& row, size_t first,
                                               const Row* before) {
  if (exact_->empty()) return {};
  std::vector<InexactValue> inexact = exact_->Check(row, first);
  // An update sends the before-image of its key and compared columns too.
  if (auto big = exact_->CheckStatementSize(row, before, before ? width_ : 0)) {
    inexact.push_back(std::move(*big));
  }
  for (InexactValue& v : inexact) {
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
  bool left_ended = false, right_ended = false;
  std::vector<Row> left_group, right_group;
  Row row;
  for (;;) {
    KO_TRY(ctx_.Err());
    KO_TRY(const auto head, diff::PeekMergeHead(ctx_, left_rows, right_rows));
    const Row* l = head.left;
    const Row* r = head.right;
    // A side whose rows ran out is held to its count before anything is
    // planned from the end of its rows.
    if (!l && !left_ended) {
      KO_TRY(diff::CheckReadAgainstCount("left", result_.Counts.Left, left_rows.Processed()));
      left_ended = true;
    }
    if (!r && !right_ended) {
      KO_TRY(diff::CheckReadAgainstCount("right", result_.Counts.Right, right_rows.Processed()));
      right_ended = true;
    }
    if (!l && !r) break;
    const int order = head.order;
    if (!l || (r && order > 0)) {
      KO_TRY_WRAP("advance right rows", bool taken, right_rows.Next(ctx_, &row));
      (void)taken;
      if (filtered_) {
        KO_TRY(Defer(Pending::Kind::kRightOnly, Row(), std::move(row)));
      } else {
        KO_TRY(PlanInsert(std::move(row)));
      }
      ++steps;
    } else if (!r || order < 0) {
      KO_TRY_WRAP("advance left rows", bool taken, left_rows.Next(ctx_, &row));
      (void)taken;
      if (filtered_) {
        KO_TRY(Defer(Pending::Kind::kLeftOnly, std::move(row), Row()));
      } else {
        KO_TRY(PlanDelete(std::move(row)));
      }
      ++steps;
    } else {
      KO_TRY(diff::CollectAlignedKeyGroup(ctx_, left_rows, right_rows, left_group, right_group));
      if (left_group.size() != 1 || right_group.size() != 1) {
        const std::string& key = left_group.empty() ? kNoText : left_group.front().Key;
        return Fail(DuplicateKeyText(key));
      }
      if (pending_.empty()) {
        KO_TRY(Pair(left_group.front(), right_group.front()));
      } else {
        KO_TRY(Defer(Pending::Kind::kPair, std::move(left_group.front()),
                     std::move(right_group.front())));
      }
      steps += 1;
    }
    // A side that gives more rows than it counted stops the plan at once.
    if (left_rows.Processed() > result_.Counts.Left) {
      KO_TRY(diff::CheckReadAgainstCount("left", result_.Counts.Left, left_rows.Processed()));
    }
    if (right_rows.Processed() > result_.Counts.Right) {
      KO_TRY(diff::CheckReadAgainstCount("right", result_.Counts.Right, right_rows.Processed()));
    }
    if (opts_.Progress && steps >= mark) {
      ReportStream(right_rows.Processed());
      mark += interval;
    }
  }
  return Resolve();
}

kelpotter::Result<void> KeyedSync::PlanInsert(Row row) {
  right_late_->Apply(row);
  ++result_.Summary.ToInsert;
  KO_TRY(internal::CheckApplyLimits(opts_, result_.Summary));
  Row insert = (*relabel_)(std::move(row));
  auto& samples = result_.Samples;
  if (samples.Insert.size() < Limit()) {
    samples.Insert.push_back(RowSample{insert.Key, internal::DisplayValues(insert)});
  }
  KO_TRY(NoteInexact(insert, 0));
  if (!opts_.Apply) return {};
  KO_TRY(left_form_->Apply(insert));
  batch_.AddInsert(std::move(insert));
  return AfterMutation();
}

kelpotter::Result<void> KeyedSync::PlanDelete(Row row) {
  ++result_.Summary.ToDelete;
  KO_TRY(internal::CheckApplyLimits(opts_, result_.Summary));
  auto& samples = result_.Samples;
  if (samples.Delete.size() < Limit()) {
    samples.Delete.push_back(
        RowSample{row.Key, internal::DisplayValues(row, static_cast<int>(width_))});
  }
  if (!opts_.Apply || !opts_.DeleteMissing) return {};
  batch_.AddDelete(std::move(row));
  return AfterMutation();
}

kelpotter::Result<void> KeyedSync::Defer(Pending::Kind kind, Row left, Row right) {
  pending_.push_back(Pending{kind, std::move(left), std::move(right)});
  if (kind != Pending::Kind::kPair) ++one_sided_;
  if (one_sided_ >= lookup_size_ || pending_.size() >= pending_cap_) return Resolve();
  return {};
}

// The keys that only one side's filtered read holds, looked up on the other
// side without the filter: both sides at once, one statement each. The
// database finds rows by its own equality, so what it returns is paired by
// the merge's key order; a key it returns nothing for is what it seemed.
kelpotter::Result<void> KeyedSync::Resolve() {
  if (pending_.empty()) return {};
  std::vector<std::vector<Value>> on_left, on_right;  // keys to ask each side for
  for (const Pending& p : pending_) {
    if (p.kind == Pending::Kind::kRightOnly) on_left.push_back(p.right.KeyRaw);
    if (p.kind == Pending::Kind::kLeftOnly) on_right.push_back(p.left.KeyRaw);
  }
  auto look_up = [this](LookupSide& side, const std::vector<std::vector<Value>>& keys)
      -> kelpotter::Result<std::vector<Row>> {
    if (keys.empty()) return std::vector<Row>{};
    KO_TRY(std::vector<Row> rows, side.client->FetchRowsByKeys(ctx_, side.table, side.columns,
                                                               side.keys, keys, side.fold_case));
    for (Row& row : rows) side.normalizer->Apply(row);
    std::optional<Error> failed;
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      auto c = datasource::CompareKeys(a.KeyRaw, b.KeyRaw, key_order_);
      if (!c) {
        if (!failed) failed = std::move(c).error();
        return false;
      }
      return *c < 0;
    });
    if (failed) return std::unexpected(std::move(*failed));
    return rows;
  };
  kelpotter::Result<std::vector<Row>> left_found = std::vector<Row>{};
  kelpotter::Result<std::vector<Row>> right_found = std::vector<Row>{};
  diff::BothSides([&] { left_found = look_up(left_lookup_, on_left); },
                  [&] { right_found = look_up(right_lookup_, on_right); });
  if (!left_found) {
    return FailWrap("look up left rows outside the row filter", std::move(left_found).error());
  }
  if (!right_found) {
    return FailWrap("look up right rows outside the row filter", std::move(right_found).error());
  }

  // Both the pending keys of a side and the rows found for them rise in key
  // order, so one cursor per side finds each key's rows.
  size_t left_at = 0, right_at = 0;
  auto match = [this](std::vector<Row>& found, size_t& at,
                      const Row& wanted) -> kelpotter::Result<Row*> {
    Row* hit = nullptr;
    while (at < found.size()) {
      KO_TRY(int c, datasource::CompareKeys(found[at].KeyRaw, wanted.KeyRaw, key_order_));
      if (c > 0) break;
      if (c == 0) {
        if (hit) return Fail(DuplicateKeyText(wanted.Key));
        hit = &found[at];
      }
      ++at;
    }
    return hit;
  };
  std::vector<Pending> pending = std::move(pending_);
  pending_.clear();
  one_sided_ = 0;
  for (Pending& p : pending) {
    switch (p.kind) {
      case Pending::Kind::kPair:
        KO_TRY(Pair(p.left, p.right));
        break;
      case Pending::Kind::kLeftOnly: {
        KO_TRY(Row* right, match(*right_found, right_at, p.left));
        KO_TRY(right ? Pair(p.left, *right) : PlanDelete(std::move(p.left)));
        break;
      }
      case Pending::Kind::kRightOnly: {
        KO_TRY(Row* left, match(*left_found, left_at, p.right));
        KO_TRY(left ? Pair(*left, p.right) : PlanInsert(std::move(p.right)));
        break;
      }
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
  KO_TRY(internal::CheckApplyLimits(opts_, summary));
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
  KO_TRY(NoteInexact(right, key_count_, &left));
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

namespace internal {

kelpotter::Result<void> CheckApplyLimits(const Options& opts, const Summary& planned) {
  if (!opts.Apply) return {};
  if (auto exceeded = ApplyLimitExceeded(planned, opts.MaxWrites, opts.MaxDeletes)) {
    return std::unexpected(std::move(*exceeded));
  }
  return {};
}

kelpotter::Result<SyncSetup> PrepareSync(const Context& ctx, Client& left, Client& right,
                                         const std::vector<datasource::ColumnInfo>& left_schema,
                                         const std::vector<datasource::ColumnInfo>& right_schema,
                                         const Options& opts, syncer::Result& result) {
  const std::vector<std::string>& keys = opts.KeyColumns;
  const bool keyed = !keys.empty();
  KO_TRY(SyncSchema schema, ValidateSyncSchema(left_schema, right_schema, keys,
                                               opts.IgnoreColumns, opts.StrictTypes));
  if (!schema.Check.Match) {
    return Fail(fmt::format("{}sync requires matching schemas; run compare first to inspect "
                            "differences",
                            keyed ? "" : "insert-only "));
  }
  SyncSetup out;
  out.comparison = std::move(schema.Comparison);
  const diff::SchemaComparison& sc = out.comparison;
  if (keyed) {
    KO_TRY(out.key_order, diff::PairKeyOrder(left_schema, right_schema, sc.LeftKeys, sc.RightKeys));
    KO_TRY(out.left_catalogue,
           diff::CheckKeyCollations(ctx, left, opts.LeftTable, sc.LeftKeys, "left"));
    KO_TRY(diff::CheckKeyCollations(ctx, right, opts.RightTable, sc.RightKeys, "right"));
  }
  out.rules = diff::ColumnRulesFor(left_schema, right_schema, opts.DateOnlyColumns,
                                   opts.IgnoreColumns);
  out.rules.timezones = opts.DateTimeTimezones;

  // Each side's count and rows as of one moment, the one the run began at:
  // a table that changes meanwhile is planned as it was, never as a mix,
  // and the left's reads never see the run's own writes.
  KO_TRY(diff::PinBothSides(ctx, *out.left_moment, left, opts.LeftTable, *out.right_moment, right,
                            opts.RightTable));
  Report(opts.Progress, keyed ? texts::kComparingRowCounts : texts::kNoKeyComparingRowCounts, {});
  Report(opts.Progress, texts::kCountingLeftRows, {});
  KO_TRY_WRAP("count left rows", result.Counts.Left,
              left.RowCount(ctx, opts.LeftTable, opts.Where));
  Report(opts.Progress, texts::kCountingRightRows, {});
  KO_TRY_WRAP("count right rows", result.Counts.Right,
              right.RowCount(ctx, opts.RightTable, opts.Where));
  Report(opts.Progress, texts::kRowCountsLoaded, {result.Counts.Left, result.Counts.Right});
  if (keyed) {
    Report(opts.Progress, texts::kStreamingStart, {base::Join(keys, ", "), result.Counts.Right});
  }

  result.LeftDriver = left.Driver();
  result.RightDriver = right.Driver();
  // The sync without a key starts its clock once the counts are in.
  if (!keyed) result.StartedAt = base::Now().UTC();
  result.DateOnlyColumns = out.rules.date_only_columns;
  result.Schema = schema.Check;

  FlushTarget& target = out.target;
  target.left = &left;
  target.table = opts.LeftTable;
  target.keys = sc.LeftKeys;
  target.insert_columns = sc.LeftKeys;
  target.insert_columns.insert(target.insert_columns.end(), sc.Compared.begin(),
                               sc.Compared.end());
  if (keyed) target.update_columns = sc.Compared;
  target.replace_on_conflict = LeftSpelling(left_schema, opts.ReplaceOnConflict);
  for (const auto& c : left_schema) target.all_left_columns.push_back(c.Name);
  target.compared_width = static_cast<int>(target.insert_columns.size());
  target.flushing_text = keyed ? texts::kFlushingMutations : texts::kFlushingInserts;
  target.backup = &opts.BackupWriter;
  target.backup_batch = &opts.BackupBatch;
  target.progress = &opts.Progress;
  if (opts.Apply) {
    KO_TRY_WRAP("read generated columns of the left table", auto generated,
                left.GeneratedColumns(ctx, opts.LeftTable));
    DropGeneratedColumns(generated, target.insert_columns, target.update_columns);
  }
  return out;
}

}  // namespace internal

std::optional<Error> ApplyLimitExceeded(const Summary& plan, int64_t max_writes,
                                        int64_t max_deletes) {
  const int64_t writes = plan.ToInsert + plan.ToUpdate;
  if (max_writes > 0 && writes > max_writes) {
    return Error(fmt::format("sync plan exceeds max-writes: planned {} inserts+updates, limit {}",
                             writes, max_writes));
  }
  if (max_deletes > 0 && plan.ToDelete > max_deletes) {
    return Error(fmt::format("sync plan exceeds max-deletes: planned {} deletes, limit {}",
                             plan.ToDelete, max_deletes));
  }
  return std::nullopt;
}

kelpotter::Result<syncer::Result> Engine::Sync(const Context& ctx, Client& left, Client& right,
                                               const Options& opts) const {
  const base::Instant started = base::Now().UTC();
  Report(opts.Progress, texts::kInspectingSchemas, {opts.LeftTable, opts.RightTable});
  KO_TRY_WRAP("inspect left schema", auto left_schema, left.Schema(ctx, opts.LeftTable));
  KO_TRY_WRAP("inspect right schema", auto right_schema, right.Schema(ctx, opts.RightTable));
  syncer::Result result;
  static_cast<diff::ReportHeader&>(result) = diff::HeaderFor(opts);
  result.ReplaceOnConflict = opts.ReplaceOnConflict;
  result.Apply = opts.Apply;
  if (opts.InsertOnly && opts.KeyColumns.empty()) {
    // The report of a run without a key names the two tables only, and no key.
    result.Table.clear();
    result.Key.clear();
    return internal::SyncInsertOnlyNoKey(ctx, left, right, left_schema, right_schema, opts,
                                         std::move(result));
  }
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
