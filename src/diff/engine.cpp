#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "diff/diff.h"
#include "diff/row_stream.h"
#include "diff/signature_counts.h"
#include "diff/streamed_rows.h"

namespace kelpotter::diff {

using datasource::Client;
using datasource::Row;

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

const std::string kNoText;

void Report(const ProgressFunc& progress, std::string_view format,
            std::initializer_list<base::FormatArg> args) {
  if (progress) progress(format, std::span<const base::FormatArg>(args.begin(), args.size()));
}

// Whether two cells (-1: a column the row lacks, empty text) compare equal.
bool SameCanonical(const Row& left, int lp, const Row& right, int rp) {
  if (lp >= 0 && rp >= 0) {
    return Row::SameCanonical(left, static_cast<size_t>(lp), right, static_cast<size_t>(rp));
  }
  std::string scratch;
  if (lp >= 0) return left.CanonicalView(static_cast<size_t>(lp), scratch).empty();
  if (rp >= 0) return right.CanonicalView(static_cast<size_t>(rp), scratch).empty();
  return true;
}
std::string DisplayAt(const Row& row, int place) {
  return place < 0 ? kNoText : row.DisplayAt(static_cast<size_t>(place));
}

// Left rows with one signature still without a partner; the first of them
// stands for all. Of it the entry keeps what a report of it shows, its key
// text and the display texts of the compared columns, not the whole row:
// a compare without a key holds one entry per distinct left row. Entries
// keep their first-seen order, so the leftovers are reported in the order
// the left side gave them.
struct InventoryEntry {
  int64_t count = 0;
  std::string key;
  std::vector<std::string> values;  // in compared-column order
};

class Inventory {
 public:
  void Clear() {
    entries_.clear();
    index_.clear();
  }
  void Add(const Digest& d, const Row& row, const std::vector<int>& places) {
    auto [it, inserted] = index_.try_emplace(d, entries_.size());
    if (inserted) {
      InventoryEntry e{1, row.Key, {}};
      e.values.reserve(places.size());
      for (int p : places) e.values.push_back(DisplayAt(row, p));
      entries_.push_back(std::move(e));
    } else {
      ++entries_[it->second].count;
    }
  }
  // Takes one left row of the signature; false when none is left.
  bool Take(const Digest& d) {
    auto it = index_.find(d);
    if (it == index_.end() || entries_[it->second].count <= 0) return false;
    --entries_[it->second].count;
    return true;
  }
  const std::vector<InventoryEntry>& entries() const { return entries_; }

 private:
  std::vector<InventoryEntry> entries_;
  std::unordered_map<Digest, size_t, DigestHash> index_;
};

// The left side of a compare without a key, which holds one entry per
// distinct left row: a count per signature, and of the first row of each
// signature the display texts a report of it shows, written to a scratch
// file in the order the signatures were first read. The leftovers are read
// back from it in that order, so they are reported in the order the left
// side gave them, without holding any row's texts in memory.
class KeylessInventory {
 public:
  kelpotter::Result<void> Open() {
    KO_TRY(texts_, base::ScratchFile::Create());
    return {};
  }

  kelpotter::Result<void> Add(const Digest& d, const Row& row, const std::vector<int>& places) {
    ++rows_left_;
    if (!counts_.Add(d)) return {};
    // A record: its length, then each text as its length and its bytes.
    record_.clear();
    for (int p : places) {
      const std::string_view text =
          p < 0 ? std::string_view() : row.DisplayView(static_cast<size_t>(p), scratch_);
      AppendLength(record_, text.size());
      record_ += text;
    }
    header_.clear();
    AppendLength(header_, record_.size());
    KO_TRY(texts_.Append(header_));
    return texts_.Append(record_);
  }

  void Prefetch(const Digest& d) const { counts_.Prefetch(d); }

  bool Take(const Digest& d) {
    if (!counts_.Take(d)) return false;
    --rows_left_;
    return true;
  }

  // fn(count, texts) for each signature with rows left, in first-read
  // order; an error of fn comes back as it is.
  template <typename F>
  kelpotter::Result<void> Leftovers(size_t width, const F& fn) {
    if (rows_left_ == 0) return {};
    auto failed = [](Error err) {
      return FailWrap("read back the left rows' texts", std::move(err));
    };
    if (auto r = texts_.Rewind(); !r) return failed(std::move(r).error());
    std::vector<std::string> texts(width);
    for (size_t i = 0; i < counts_.size(); ++i) {
      const int64_t count = counts_.CountAt(i);
      if (auto r = ReadRecord(count > 0, texts); !r) return failed(std::move(r).error());
      if (count > 0) KO_TRY(fn(count, texts));
    }
    return {};
  }

 private:
  static void AppendLength(std::string& out, uint64_t n) {
    for (; n >= 0x80; n >>= 7) out += static_cast<char>(n | 0x80);
    out += static_cast<char>(n);
  }
  kelpotter::Result<uint64_t> ReadLength() {
    uint64_t n = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      char c;
      KO_TRY(texts_.Read(&c, 1));
      n |= uint64_t{static_cast<unsigned char>(c) & 0x7fu} << shift;
      if ((static_cast<unsigned char>(c) & 0x80) == 0) return n;
    }
    return Fail("a length out of range");
  }
  // The next record into texts, or past it when it is not wanted.
  kelpotter::Result<void> ReadRecord(bool wanted, std::vector<std::string>& texts) {
    KO_TRY(uint64_t size, ReadLength());
    if (!wanted) return texts_.Skip(size);
    for (auto& text : texts) {
      KO_TRY(uint64_t n, ReadLength());
      text.resize(n);
      KO_TRY(texts_.Read(text.data(), n));
    }
    return {};
  }

  SignatureCounts counts_;
  base::ScratchFile texts_;
  int64_t rows_left_ = 0;
  std::string record_, header_;
  // Holds a display text the row has to make; reused from row to row.
  std::string scratch_;
};

// The row differences of one compare: counters, samples and records. Both
// sides' rows are read through the compared columns' places in each side's
// rows, named as the left side names them.
class Differ {
 public:
  Differ(diff::Result& result, const std::vector<std::string>& compared,
         const std::vector<std::string>& right_compared, int64_t sample_limit,
         const MismatchWriter& writer)
      : result_(result),
        compared_(compared),
        left_places_(compared),
        right_places_(right_compared),
        limit_(sample_limit),
        writer_(writer) {}

  // A row of one side without a partner on the other.
  kelpotter::Result<void> Unpaired(const Row& row, bool left_side) {
    const auto& places = left_side ? left_places_.Of(row) : right_places_.Of(row);
    if (left_side) {
      ++result_.Summary.MissingInRight;
    } else {
      ++result_.Summary.ExtraInRight;
    }
    auto project = [&] { return Project(row, places); };
    AppendSample(left_side ? result_.Samples.MissingInRight : result_.Samples.ExtraInRight,
                 row.Key, project);
    return WriteUnpaired(left_side ? "missing_in_right" : "extra_in_right", row.Key, project);
  }

  // The rows of one key on both sides, each list holding at least one row.
  kelpotter::Result<void> Aligned(std::vector<Row>& left_rows, std::vector<Row>& right_rows) {
    if (left_rows.size() == 1 && right_rows.size() == 1) {
      return OnePair(left_rows.front(), right_rows.front());
    }
    inventory_.Clear();
    for (const Row& row : left_rows) AddLeft(inventory_, row);
    for (const Row& row : right_rows) {
      if (inventory_.Take(SignRight(row))) {
        ++result_.Summary.MatchedRows;
      } else {
        KO_TRY(Unpaired(row, false));
      }
    }
    return Leftovers(inventory_);
  }

  // Every left row still in the inventory is missing in right: one sample
  // per signature, one record per row.
  kelpotter::Result<void> Leftovers(const Inventory& inventory) {
    for (const auto& entry : inventory.entries()) {
      if (entry.count <= 0) continue;
      KO_TRY(Leftover(entry.count, entry.key, entry.values));
    }
    return {};
  }

  // count left rows of one signature, shown by the texts of the first.
  kelpotter::Result<void> Leftover(int64_t count, const std::string& key,
                                   const std::vector<std::string>& values) {
    result_.Summary.MissingInRight += count;
    auto project = [&] { return ProjectTexts(values); };
    AppendSample(result_.Samples.MissingInRight, key, project);
    for (int64_t i = 0; i < count; ++i) {
      KO_TRY(WriteUnpaired("missing_in_right", key, project));
    }
    return {};
  }

  void AddLeft(Inventory& inventory, const Row& row) {
    const auto& places = left_places_.Of(row);
    inventory.Add(signer_.Sign(compared_, row, places, SignatureTexts::kCanonical), row, places);
  }

  Digest SignRight(const Row& row) {
    return signer_.Sign(compared_, row, right_places_.Of(row), SignatureTexts::kCanonical);
  }

 private:
  kelpotter::Result<void> OnePair(const Row& left, const Row& right) {
    const auto& lp = left_places_.Of(left);
    const auto& rp = right_places_.Of(right);
    mismatched_.clear();
    for (size_t j = 0; j < compared_.size(); ++j) {
      if (!SameCanonical(left, lp[j], right, rp[j])) mismatched_.push_back(j);
    }
    if (mismatched_.empty()) {
      ++result_.Summary.MatchedRows;
      return {};
    }
    ++result_.Summary.ChangedRows;
    const bool sample = result_.Samples.Changed.size() < Limit();
    if (!sample && !writer_) return {};
    ChangedRowSample s;
    s.Key = left.Key;
    for (size_t j : mismatched_) {
      s.MismatchedColumns.push_back(compared_[j]);
      s.Left.emplace(compared_[j], DisplayAt(left, lp[j]));
      s.Right.emplace(compared_[j], DisplayAt(right, rp[j]));
    }
    if (writer_) {
      MismatchRecord record;
      record.Category = "changed";
      record.Key = s.Key;
      record.MismatchedColumns = s.MismatchedColumns;
      record.Left = s.Left;
      record.Right = s.Right;
      if (sample) result_.Samples.Changed.push_back(std::move(s));
      return writer_(record);
    }
    result_.Samples.Changed.push_back(std::move(s));
    return {};
  }

  size_t Limit() const { return limit_ < 1 ? 0 : static_cast<size_t>(limit_); }

  ValueMap Project(const Row& row, const std::vector<int>& places) const {
    ValueMap out;
    for (size_t j = 0; j < compared_.size(); ++j) out.emplace(compared_[j], DisplayAt(row, places[j]));
    return out;
  }

  ValueMap ProjectTexts(const std::vector<std::string>& values) const {
    ValueMap out;
    for (size_t j = 0; j < compared_.size(); ++j) out.emplace(compared_[j], values[j]);
    return out;
  }

  template <typename F>
  void AppendSample(std::vector<RowSample>& list, const std::string& key, const F& project) {
    if (list.size() >= Limit()) return;
    list.push_back(RowSample{key, project()});
  }

  template <typename F>
  kelpotter::Result<void> WriteUnpaired(std::string_view category, const std::string& key,
                                        const F& project) {
    if (!writer_) return {};
    MismatchRecord record;
    record.Category = std::string(category);
    record.Key = key;
    record.Values = project();
    return writer_(record);
  }

  diff::Result& result_;
  const std::vector<std::string>& compared_;
  ColumnPlaces left_places_;
  ColumnPlaces right_places_;
  int64_t limit_;
  const MismatchWriter& writer_;
  RowSigner signer_;
  Inventory inventory_;
  std::vector<size_t> mismatched_;
};

struct Prepared {
  std::vector<std::string> keys;
  std::vector<datasource::KeyOrder> key_order;
  SchemaComparison schema;
  NormalizationRules rules;
  CountDiff counts;
};


// Rows handed over at a time by the thread that reads a side without a key:
// enough that the handover costs nothing beside the rows, few enough that
// the rows in flight stay well within one page.
constexpr size_t kScanBatch = 512;

// Normalises the rows of one side on the thread that reads them, with a
// normaliser of its own.
class RowPreparer {
 public:
  RowPreparer(const NormalizationRules& rules, const std::vector<std::string>& side_columns)
      : normalizer_(rules, side_columns, EmptyStringTest::kTrimmed) {}
  Row operator()(Row& row) {
    normalizer_.Apply(row);
    return std::move(row);
  }

 private:
  RowNormalizer normalizer_;
};

// The signatures of a batch of rows of one side over the compared columns,
// named as the left side names them.
class BatchSigner {
 public:
  BatchSigner(const std::vector<std::string>& compared,
              const std::vector<std::string>& side_columns)
      : compared_(compared), places_(side_columns) {}
  const std::vector<Digest>& Sign(const std::vector<Row>& rows) {
    digests_.clear();
    for (const Row& row : rows) {
      digests_.push_back(signer_.Sign(compared_, row, places_.Of(row), SignatureTexts::kCanonical));
    }
    return digests_;
  }

 private:
  const std::vector<std::string>& compared_;
  ColumnPlaces places_;
  RowSigner signer_;
  std::vector<Digest> digests_;
};

// How far ahead in a batch the index slot of a signature is fetched into
// the cache, so that its lookup does not wait for memory.
constexpr size_t kPrefetchAhead = 8;

kelpotter::Result<void> CompareWithoutKeys(const Context& ctx, Client& left, Client& right,
                                           const CompareOptions& opts, const Prepared& prep,
                                           diff::Result& result) {
  const auto& compared = prep.schema.Compared;
  if (compared.empty()) return Fail("compare without keys requires at least one shared column");
  result.Key.clear();
  result.ComparedCols = compared;

  const int64_t interval =
      ProgressIntervalForCount(opts.ChunkSize, std::max(prep.counts.Left, prep.counts.Right));
  Differ differ(result, compared, prep.schema.RightCompared, opts.SampleLimit,
                opts.MismatchWriter);
  KeylessInventory inventory;
  if (auto opened = inventory.Open(); !opened) {
    return FailWrap("scan left rows", std::move(opened).error());
  }

  Report(opts.Progress, "building left-side row signature inventory: 0/%d", {prep.counts.Left});
  int64_t left_seen = 0, left_mark = interval;
  ColumnPlaces left_places(compared);
  BatchSigner left_signer(compared, compared);
  auto left_scan = StreamRowsAhead<Row>(
      ctx, left, opts.LeftTable, compared, opts.Where, kScanBatch,
      RowPreparer(prep.rules, compared),
      [&](std::vector<Row>& rows) -> kelpotter::Result<void> {
        const auto& digests = left_signer.Sign(rows);
        for (size_t i = 0; i < rows.size(); ++i) {
          if (i + kPrefetchAhead < rows.size()) inventory.Prefetch(digests[i + kPrefetchAhead]);
          KO_TRY(ctx.Err());
          ++left_seen;
          KO_TRY(inventory.Add(digests[i], rows[i], left_places.Of(rows[i])));
          if (opts.Progress && left_seen >= left_mark) {
            Report(opts.Progress, "building left-side row signature inventory: %d/%d",
                   {left_seen, prep.counts.Left});
            left_mark += interval;
          }
        }
        return {};
      });
  if (!left_scan) return FailWrap("scan left rows", std::move(left_scan).error());

  Report(opts.Progress, "scanning right rows by full row contents: 0/%d", {prep.counts.Right});
  int64_t right_seen = 0, right_mark = interval;
  BatchSigner right_signer(compared, prep.schema.RightCompared);
  auto right_scan = StreamRowsAhead<Row>(
      ctx, right, opts.RightTable, prep.schema.RightCompared, opts.Where, kScanBatch,
      RowPreparer(prep.rules, prep.schema.RightCompared),
      [&](std::vector<Row>& rows) -> kelpotter::Result<void> {
        const auto& digests = right_signer.Sign(rows);
        for (size_t i = 0; i < rows.size(); ++i) {
          if (i + kPrefetchAhead < rows.size()) inventory.Prefetch(digests[i + kPrefetchAhead]);
          KO_TRY(ctx.Err());
          ++right_seen;
          if (inventory.Take(digests[i])) {
            ++result.Summary.MatchedRows;
          } else {
            KO_TRY(differ.Unpaired(rows[i], false));
          }
          if (opts.Progress && right_seen >= right_mark) {
            Report(opts.Progress, "scanning right rows by full row contents: %d/%d",
                   {right_seen, prep.counts.Right});
            right_mark += interval;
          }
        }
        return {};
      });
  if (!right_scan) return FailWrap("scan right rows", std::move(right_scan).error());

  static const std::string kNoKey;
  return inventory.Leftovers(compared.size(),
                             [&](int64_t count, const std::vector<std::string>& texts) {
                               return differ.Leftover(count, kNoKey, texts);
                             });
}

// The two key-ordered streams of a keyed compare.
struct KeyedStreams {
  KeyedStreams(Client& left_client, Client& right_client, const CompareOptions& opts,
               const Prepared& prep)
      : left(Spec(left_client, opts.LeftTable, prep.schema.LeftKeys, prep.schema.Compared, opts,
                  prep),
             opts.BatchSize, kCompareStream),
        right(Spec(right_client, opts.RightTable, prep.schema.RightKeys,
                   prep.schema.RightCompared, opts, prep),
              opts.BatchSize, kCompareStream) {}

  static RowStreamSpec Spec(Client& client, const std::string& table,
                            const std::vector<std::string>& keys,
                            const std::vector<std::string>& compared, const CompareOptions& opts,
                            const Prepared& prep) {
    RowStreamSpec spec;
    spec.client = &client;
    spec.table = table;
    spec.columns = keys;
    spec.columns.insert(spec.columns.end(), compared.begin(), compared.end());
    spec.key_columns = keys;
    spec.rules = prep.rules;
    spec.where = opts.Where;
    spec.key_order = prep.key_order;
    return spec;
  }

  RowIterator left;
  RowIterator right;
};

kelpotter::Result<void> CompareByKey(const Context& ctx, KeyedStreams& streams,
                                     const CompareOptions& opts, const Prepared& prep,
                                     diff::Result& result) {
  const auto& sc = prep.schema;
  RowIterator& left_rows = streams.left;
  RowIterator& right_rows = streams.right;
  Differ differ(result, sc.Compared, sc.RightCompared, opts.SampleLimit, opts.MismatchWriter);

  const int64_t interval =
      ProgressIntervalForCount(opts.ChunkSize, std::max(prep.counts.Left, prep.counts.Right));
  int64_t steps = 0, mark = interval;
  std::vector<Row> left_group, right_group;
  Row row;
  for (;;) {
    KO_TRY(ctx.Err());
    KO_TRY(const auto head, PeekMergeHead(ctx, left_rows, right_rows));
    const Row* l = head.left;
    const Row* r = head.right;
    if (!l && !r) break;
    const int order = head.order;
    if (!l || (r && order > 0)) {
      KO_TRY_WRAP("advance right rows", bool taken, right_rows.Next(ctx, &row));
      (void)taken;
      KO_TRY(differ.Unpaired(row, false));
      ++steps;
    } else if (!r || order < 0) {
      KO_TRY_WRAP("advance left rows", bool taken, left_rows.Next(ctx, &row));
      (void)taken;
      KO_TRY(differ.Unpaired(row, true));
      ++steps;
    } else {
      KO_TRY(CollectAlignedKeyGroup(ctx, left_rows, right_rows, left_group, right_group));
      KO_TRY(differ.Aligned(left_group, right_group));
      steps += static_cast<int64_t>(std::max(left_group.size(), right_group.size()));
    }
    if (opts.Progress && steps >= mark) {
      Report(opts.Progress, "streaming ordered rows by key %s: %d/%d",
             {opts.Key, right_rows.Processed(), prep.counts.Right});
      mark += interval;
    }
  }
  return {};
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

  prep.rules =
      ColumnRulesFor(left_columns, right_columns, opts.DateOnlyColumns, opts.IgnoreColumns);
  prep.rules.timezones = opts.DateTimeTimezones;
  prep.rules.equivalent_values = opts.EquivalentValues;
  prep.rules.empty_string_as_null = opts.EmptyStringAsNull;

  // The first pages are read while the rows are counted: every read of the
  // setup is in flight at once. A failed count still fails the compare
  // first, as it is reported before any page.
  std::optional<KeyedStreams> streams;
  if (!prep.keys.empty()) {
    streams.emplace(left, right, opts, prep);
    streams->left.Start(ctx);
    streams->right.Start(ctx);
  }
  kelpotter::Result<int64_t> left_count, right_count;
  BothSides([&] { left_count = left.RowCount(ctx, opts.LeftTable, opts.Where); },
            [&] { right_count = right.RowCount(ctx, opts.RightTable, opts.Where); });
  if (!left_count) return FailWrap("count left rows", std::move(left_count).error());
  if (!right_count) return FailWrap("count right rows", std::move(right_count).error());
  prep.counts.Left = *left_count;
  prep.counts.Right = *right_count;
  prep.counts.Match = prep.counts.Left == prep.counts.Right;
  Report(opts.Progress, "row counts loaded: left=%d right=%d",
         {prep.counts.Left, prep.counts.Right});
  if (!prep.keys.empty()) {
    Report(opts.Progress, "streaming ordered rows by key %s: 0/%d", {opts.Key, prep.counts.Right});
  } else {
    Report(opts.Progress, "scanning rows by full row contents because no key was provided", {});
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
    KO_TRY(CompareByKey(ctx, *streams, opts, prep, result));
  }
  const auto& s = result.Summary;
  Report(opts.Progress, "compare finished: %d matched | %d changed | %d missing | %d extra",
         {s.MatchedRows, s.ChangedRows, s.MissingInRight, s.ExtraInRight});
  result.CompletedAt = base::Now();
  return result;
}

}  // namespace kelpotter::diff
