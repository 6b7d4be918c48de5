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
  // deletes_written: whether the left-only keys are deleted, for what
  // foreign keys they reach; a dry run plans them for an apply with
  // deletes, which alone may say so.
  KeyedSync(const Context& ctx, Client& left, Client& right, const Options& opts,
            syncer::Result& result, bool deletes_written)
      : ctx_(ctx),
        left_(left),
        right_(right),
        opts_(opts),
        result_(result),
        deletes_written_(deletes_written) {}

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

  // A foreign key referencing the left table whose action changes child
  // rows, and the referenced values of the planned writes that reach it,
  // counted a statement's worth at a time.
  struct Reach {
    datasource::ReferencingKey key;
    bool on_delete = false;
    // An insert's replace-on-conflict delete of the left rows that hold its
    // values of those columns.
    bool on_replace = false;
    bool on_update = false;
    std::vector<size_t> at;  // each referenced column's place in a left row
    std::vector<std::vector<Value>> deletes, updates;
    std::vector<std::vector<Value>> replacing;  // inserts' replace-on-conflict values
    int64_t deleted = 0, updated = 0;
  };
  kelpotter::Result<void> FindReaches(std::vector<std::string>& left_read);
  // Inside a batch's transaction: the rows it inserted and updated, read
  // back and compared as the plan compared them with the right rows.
  kelpotter::Result<void> Verify(const internal::MutationBatch& batch,
                                 const datasource::BatchReader& read);
  std::vector<std::string> left_names_;
  std::unique_ptr<diff::RowNormalizer> verify_normalizer_;
  void NoteReach(const Row& left, const Row* right);
  kelpotter::Result<void> CountReaches(bool all);
  std::vector<Reach> reaches_;
  bool deletes_written_ = false;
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
  key_order_ = key_order;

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

  // Only a plan counts what foreign keys would reach: an apply run is
  // preceded by one (Engine::Sync).
  if (!opts_.Apply) KO_TRY(FindReaches(left_read));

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

  if (opts_.Apply) {
    left_names_ = left_names;
    verify_normalizer_ = std::make_unique<diff::RowNormalizer>(rules, left_names,
                                                               diff::kSyncStream.empty_test);
    target_.verify = [this](const internal::MutationBatch& batch,
                            const datasource::BatchReader& read) { return Verify(batch, read); };
  }

  filtered_ = !base::TrimSpace(opts_.Where).empty();
  if (filtered_) {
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
      rules, opts_.EmptyStringAsNull, key_count_, left_catalogue);

  KO_TRY_WRAP("read the left server's statement size limit", const int64_t statement_bytes,
              left_.StatementByteLimit(ctx_));
  KO_TRY_WRAP("read the left server's sql_mode", const std::string sql_mode,
              left_.SQLMode(ctx_));
  exact_ = std::make_unique<internal::ExactWrites>(
      left_names, left_catalogue, internal::LeftDatabaseOf(left_.Rules()), statement_bytes,
      internal::ZeroDateModes::OfSQLMode(sql_mode));

  KO_TRY(Merge(left_rows, right_rows));
  KO_TRY(CountReaches(true));
  for (const Reach& r : reaches_) {
    if (r.on_delete || r.on_replace) {
      result_.Cascades.push_back(
          {r.key.Name, r.key.ChildTable, "delete", r.key.OnDelete, r.deleted});
    }
    if (r.on_update) {
      result_.Cascades.push_back(
          {r.key.Name, r.key.ChildTable, "update", r.key.OnUpdate, r.updated});
    }
  }
  if (opts_.Apply) {
    auto flushed = internal::FlushBatch(ctx_, target_, batch_, result_.Summary, committed_);
    if (!flushed) return FailWrap("flush sync batch", std::move(flushed).error());
  }
  return {};
}

kelpotter::Result<void> KeyedSync::FindReaches(std::vector<std::string>& left_read) {
  KO_TRY_WRAP("read the foreign keys that reference the left table",
              std::vector<datasource::ReferencingKey> keys,
              left_.ReferencingKeys(ctx_, opts_.LeftTable));
  auto place = [](const std::vector<std::string>& names, const std::string& name) {
    const std::string normal = schema::NormalizeName(name);
    return static_cast<size_t>(
        std::find_if(names.begin(), names.end(),
                     [&](const std::string& n) { return schema::NormalizeName(n) == normal; }) -
        names.begin());
  };
  for (datasource::ReferencingKey& key : keys) {
    Reach r;
    r.on_delete = deletes_written_ && datasource::ChangesChildRows(key.OnDelete);
    r.on_replace =
        !target_.replace_on_conflict.empty() && datasource::ChangesChildRows(key.OnDelete);
    // An update writes only compared columns; a key stays as the left has it.
    if (datasource::ChangesChildRows(key.OnUpdate) && !opts_.InsertOnly) {
      for (const auto& c : key.ParentColumns) {
        if (place(compared_, c) < compared_.size()) r.on_update = true;
      }
    }
    if (!r.on_delete && !r.on_update && !r.on_replace) continue;
    for (const auto& c : key.ParentColumns) {
      size_t at = place(left_read, c);
      if (at == left_read.size()) left_read.push_back(c);
      r.at.push_back(at);
    }
    r.key = std::move(key);
    reaches_.push_back(std::move(r));
  }
  return {};
}

// The referenced values of a planned delete (right absent) or update: an
// update reaches a key only when it changes one of the referenced columns.
void KeyedSync::NoteReach(const Row& left, const Row* right) {
  for (Reach& r : reaches_) {
    if (right == nullptr ? !r.on_delete : !r.on_update) continue;
    if (right != nullptr) {
      bool changes = false;
      for (size_t at : r.at) {
        changes = changes || (at >= key_count_ && at < width_ && at < right->size() &&
                              !Row::SameCanonical(left, at, *right, at));
      }
      if (!changes) continue;
    }
    std::vector<Value> tuple;
    tuple.reserve(r.at.size());
    for (size_t at : r.at) tuple.push_back(at < left.size() ? left.RawAt(at) : Value());
    (right == nullptr ? r.deletes : r.updates).push_back(std::move(tuple));
  }
}

kelpotter::Result<void> KeyedSync::CountReaches(bool all) {
  constexpr size_t kCountedTogether = 500;
  for (Reach& r : reaches_) {
    // The left rows an insert replaces, read for their referenced values.
    if (!r.replacing.empty() && (all || r.replacing.size() >= kCountedTogether)) {
      KO_TRY_WRAP("read the left rows that replace-on-conflict deletes",
                  std::vector<Row> replaced,
                  left_.FetchRowsMatching(ctx_, opts_.LeftTable, r.key.ParentColumns,
                                          target_.keys, target_.replace_on_conflict,
                                          r.replacing));
      r.replacing.clear();
      for (const Row& row : replaced) {
        std::vector<Value> tuple;
        for (size_t i = 0; i < r.key.ParentColumns.size(); ++i) {
          tuple.push_back(i < row.size() ? row.RawAt(i) : Value());
        }
        r.deletes.push_back(std::move(tuple));
      }
    }
    for (auto [tuples, count] : {std::pair{&r.deletes, &r.deleted}, {&r.updates, &r.updated}}) {
      if (tuples->empty() || (!all && tuples->size() < kCountedTogether)) continue;
      KO_TRY_WRAP(fmt::format("count the rows of {} that foreign key {} references",
                              r.key.ChildTable, r.key.Name),
                  int64_t n, left_.CountReferencingRows(ctx_, r.key, *tuples));
      *count += n;
      tuples->clear();
    }
  }
  return {};
}

kelpotter::Result<void> KeyedSync::Verify(const internal::MutationBatch& batch,
                                          const datasource::BatchReader& read) {
  // A written row keeps the canonical texts the plan compared: the left
  // form and the left key change only what is bound.
  std::vector<size_t> written;
  for (size_t i = 0; i < batch.mutations.size(); ++i) {
    if (batch.mutations[i].Kind != datasource::MutationKind::kDelete) written.push_back(i);
  }
  if (written.empty()) return {};
  std::vector<std::vector<Value>> keys;
  keys.reserve(written.size());
  for (size_t i : written) keys.push_back(batch.mutations[i].Row.KeyRaw);
  KO_TRY_WRAP("read back the rows of the write batch", std::vector<Row> stored,
              read(left_names_, keys));
  for (Row& row : stored) {
    verify_normalizer_->Apply(row);
    left_late_->Apply(row);
  }
  // Both lists in the merge's key order, so one cursor pairs them.
  std::optional<Error> failed;
  auto before = [&](const std::vector<Value>& a, const std::vector<Value>& b) {
    auto c = datasource::CompareKeys(a, b, key_order_);
    if (!c) {
      if (!failed) failed = std::move(c).error();
      return false;
    }
    return *c < 0;
  };
  // Mostly in that order already: the plan's, and the database's.
  auto by_row = [&](const Row& a, const Row& b) { return before(a.KeyRaw, b.KeyRaw); };
  auto by_mutation = [&](size_t a, size_t b) {
    return before(batch.mutations[a].Row.KeyRaw, batch.mutations[b].Row.KeyRaw);
  };
  if (!std::is_sorted(stored.begin(), stored.end(), by_row)) {
    std::stable_sort(stored.begin(), stored.end(), by_row);
  }
  if (!std::is_sorted(written.begin(), written.end(), by_mutation)) {
    std::stable_sort(written.begin(), written.end(), by_mutation);
  }
  if (failed) return std::unexpected(std::move(*failed));

  const std::string table = base::Quote(opts_.LeftTable);
  constexpr std::string_view kCause =
      "a trigger on the left table that rewrites the rows written, or a conversion the left "
      "database applies to the column, usually causes this";
  size_t at = 0;
  for (size_t i : written) {
    const datasource::Mutation& m = batch.mutations[i];
    const Row& want = m.Row;
    const Row* found = nullptr;
    while (at < stored.size()) {
      KO_TRY(int c, datasource::CompareKeys(stored[at].KeyRaw, m.Row.KeyRaw, key_order_));
      if (c > 0) break;
      ++at;
      if (c == 0) {
        found = &stored[at - 1];
        break;
      }
    }
    if (!found) {
      return Fail(fmt::format("the left table {} does not hold the row the sync wrote for key {}, "
                              "so the write batch was rolled back; {}",
                              table, base::Quote(m.Row.Key), kCause));
    }
    const size_t n = std::min({width_, found->size(), want.size()});
    for (size_t p = key_count_; p < n; ++p) {
      if (Row::SameCanonical(*found, p, want, p)) continue;
      return Fail(fmt::format(
          "the left table {} stored another value than the sync wrote, so the write batch was "
          "rolled back: key {}, column {}: wrote {}, stored {}; {}",
          table, base::Quote(m.Row.Key), base::Quote(left_names_[p]),
          base::Quote(want.DisplayAt(p)), base::Quote(found->DisplayAt(p)), kCause));
    }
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
  bool replaces = false;
  for (Reach& r : reaches_) {
    if (!r.on_replace) continue;
    std::vector<Value> tuple;
    for (const auto& c : target_.replace_on_conflict) {
      const Value* v = insert.RawValue(c);
      tuple.push_back(v ? *v : Value());
    }
    r.replacing.push_back(std::move(tuple));
    replaces = true;
  }
  if (replaces) KO_TRY(CountReaches(false));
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
  if (!reaches_.empty() && deletes_written_) {
    NoteReach(row, nullptr);
    KO_TRY(CountReaches(false));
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
  if (!reaches_.empty()) {
    NoteReach(left, &right);
    KO_TRY(CountReaches(false));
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

std::string CascadeText(const CascadedRows& c) {
  const std::string_view done = c.Action == "CASCADE"
                                    ? (c.Event == "delete" ? "deleted" : "updated")
                                    : (c.Action == "SET NULL" ? "set to NULL"
                                                              : "set to their default");
  return fmt::format("{} row(s) of {} would be {} through foreign key {} (ON {} {})", c.Rows,
                     c.ChildTable, done, c.Constraint, base::ToUpper(c.Event), c.Action);
}

// A sync writes the left table only: before an apply run writes anything,
// a plan counts the rows that foreign keys referencing the left table
// would change with its deletes and key updates, and any such row refuses
// the run. Only a table that such a key references pays for the plan.
kelpotter::Result<std::vector<CascadedRows>> CascadesBeforeApply(
    const Context& ctx, Client& left, Client& right, const Options& opts,
    const std::vector<datasource::ColumnInfo>& left_schema,
    const std::vector<datasource::ColumnInfo>& right_schema) {
  KO_TRY_WRAP("read the foreign keys that reference the left table",
              std::vector<datasource::ReferencingKey> keys,
              left.ReferencingKeys(ctx, opts.LeftTable));
  const bool reached = std::any_of(keys.begin(), keys.end(), [&](const auto& k) {
    return datasource::ChangesChildRows(k.OnUpdate) ||
           ((opts.DeleteMissing || !opts.ReplaceOnConflict.empty()) &&
            datasource::ChangesChildRows(k.OnDelete));
  });
  if (!reached) return std::vector<CascadedRows>{};
  Options plan = opts;
  plan.Apply = false;
  plan.Progress = nullptr;
  plan.BackupWriter = nullptr;
  plan.BackupBatch = nullptr;
  syncer::Result planned;
  KeyedSync run(ctx, left, right, plan, planned, opts.DeleteMissing);
  if (auto ran = run.Run(left_schema, right_schema); !ran) {
    return FailWrap("plan the rows that foreign keys reach", std::move(ran).error());
  }
  std::vector<std::string> reached_rows;
  for (const CascadedRows& c : planned.Cascades) {
    if (c.Rows > 0) reached_rows.push_back(CascadeText(c));
  }
  if (!reached_rows.empty()) {
    return Fail(fmt::format(
        "sync refuses to apply: a sync writes only the left table, and {}; nothing was written",
        base::Join(reached_rows, "; ")));
  }
  return std::move(planned.Cascades);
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
    diff::PreferUuidSegmentOrder(out.key_order, left, opts.LeftTable, left_schema, sc.LeftKeys,
                                 right, opts.RightTable, right_schema, sc.RightKeys);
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

  if (opts.Apply) {
    KO_TRY(result.Cascades, CascadesBeforeApply(ctx, left, right, opts, left_schema,
                                                right_schema));
  }
  KeyedSync run(ctx, left, right, opts, result, !opts.Apply || opts.DeleteMissing);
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
