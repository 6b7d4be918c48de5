#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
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

// Records of texts in an unnamed scratch file, written one after the other
// and read back in the same order once the writing is done. A record is
// its length, then each text as its length and its bytes, so that a record
// not wanted is passed over whole.
class TextRecords {
 public:
  kelpotter::Result<void> Open() {
    KO_TRY(file_, base::ScratchFile::Create());
    return {};
  }
  // A record: Begin, Text for each of its texts, then End to write it.
  void Begin() { record_.clear(); }
  void Text(std::string_view text) {
    AppendLength(record_, text.size());
    record_ += text;
  }
  kelpotter::Result<void> End() {
    header_.clear();
    AppendLength(header_, record_.size());
    KO_TRY(file_.Append(header_));
    return file_.Append(record_);
  }
  kelpotter::Result<void> Rewind() { return file_.Rewind(); }
  // The next record into texts (as many as it holds), or past it when it
  // is not wanted.
  kelpotter::Result<void> Read(bool wanted, std::vector<std::string>& texts) {
    KO_TRY(uint64_t size, ReadLength());
    if (!wanted) return file_.Skip(size);
    for (auto& text : texts) {
      KO_TRY(uint64_t n, ReadLength());
      text.resize(n);
      KO_TRY(file_.Read(text.data(), n));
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
      KO_TRY(file_.Read(&c, 1));
      n |= uint64_t{static_cast<unsigned char>(c) & 0x7fu} << shift;
      if ((static_cast<unsigned char>(c) & 0x80) == 0) return n;
    }
    return Fail("a length out of range");
  }

  base::ScratchFile file_;
  std::string record_, header_;
};

// The display texts of a row's compared columns (-1: a column the row
// lacks, empty text) as the texts of one record.
void AppendDisplayTexts(TextRecords& records, const Row& row, const std::vector<int>& places,
                        std::string& scratch) {
  for (int p : places) {
    records.Text(p < 0 ? std::string_view() : row.DisplayView(static_cast<size_t>(p), scratch));
  }
}

// The left side of a compare without a key, which holds one entry per
// distinct left row: a count per signature, and of the first row of each
// signature the display texts a report of it shows, written to a scratch
// file in the order the signatures were first read. The leftovers are read
// back from it in that order, so they are reported in the order the left
// side gave them, without holding any row's texts in memory.
class KeylessInventory {
 public:
  kelpotter::Result<void> Open() { return texts_.Open(); }

  kelpotter::Result<void> Add(const Digest& d, const Row& row, const std::vector<int>& places) {
    ++rows_left_;
    if (!counts_.Add(d)) return {};
    texts_.Begin();
    AppendDisplayTexts(texts_, row, places, scratch_);
    return texts_.End();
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
      if (auto r = texts_.Read(count > 0, texts); !r) return failed(std::move(r).error());
      if (count > 0) KO_TRY(fn(count, texts));
    }
    return {};
  }

 private:
  SignatureCounts counts_;
  TextRecords texts_;
  int64_t rows_left_ = 0;
  // Holds a display text the row has to make; reused from row to row.
  std::string scratch_;
};

// Right rows read while the left side is still being read whose signature
// no left row read so far can take: whether they have a partner is known
// only once the whole left side is in. Each waits as a record of its
// signature, key and display texts in a scratch file, in read order, and
// once one row of a signature waits, every later right row of it waits
// too, so that the left rows are taken in the order the right rows came.
class WaitingRows {
 public:
  // Whether a right row of this signature is waiting.
  bool Holds(const Digest& d) const { return rows_ > 0 && signatures_.Contains(d); }

  kelpotter::Result<void> Add(const Digest& d, const Row& row, const std::vector<int>& places) {
    if (!opened_) {
      KO_TRY(texts_.Open());
      opened_ = true;
    }
    signatures_.Add(d);
    ++rows_;
    texts_.Begin();
    texts_.Text(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    texts_.Text(row.Key);
    AppendDisplayTexts(texts_, row, places, scratch_);
    return texts_.End();
  }

  // fn(signature, key, texts) for each waiting row in read order; an error
  // of fn comes back as it is. Nothing waits afterwards.
  template <typename F>
  kelpotter::Result<void> Drain(size_t width, const F& fn) {
    if (rows_ == 0) return {};
    auto failed = [](Error err) {
      return FailWrap("read back the right rows' texts", std::move(err));
    };
    if (auto r = texts_.Rewind(); !r) return failed(std::move(r).error());
    std::vector<std::string> fields(width + 2), texts(width);
    Digest d;
    for (int64_t i = 0; i < rows_; ++i) {
      if (auto r = texts_.Read(true, fields); !r) return failed(std::move(r).error());
      if (fields[0].size() != d.size()) return failed(Error("a signature out of shape"));
      std::memcpy(d.data(), fields[0].data(), d.size());
      for (size_t j = 0; j < width; ++j) texts[j].swap(fields[j + 2]);
      KO_TRY(fn(d, fields[1], texts));
    }
    rows_ = 0;
    return {};
  }

 private:
  SignatureCounts signatures_;
  TextRecords texts_;
  bool opened_ = false;
  int64_t rows_ = 0;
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
    // A key that several rows share on a side pairs nothing by key: the
    // group can only be matched as a whole. Where it is not, a row would be
    // reported missing on a side that holds its key, so the compare stops
    // as a sync does, naming the key and the side.
    inventory_.Clear();
    for (const Row& row : left_rows) AddLeft(inventory_, row);
    bool whole = true;
    for (const Row& row : right_rows) whole = whole && inventory_.Take(SignRight(row));
    for (const auto& entry : inventory_.entries()) whole = whole && entry.count <= 0;
    if (!whole) return DuplicateKeyGroup(left_rows, right_rows);
    result_.Summary.MatchedRows += static_cast<int64_t>(right_rows.size());
    return {};
  }

  static kelpotter::Result<void> DuplicateKeyGroup(const std::vector<Row>& left_rows,
                                                   const std::vector<Row>& right_rows) {
    const size_t l = left_rows.size();
    const size_t r = right_rows.size();
    const std::string side = l > 1 && r > 1 ? "both sides" : (l > 1 ? "the left" : "the right");
    const std::string& key = l > 0 ? left_rows.front().Key : right_rows.front().Key;
    return Fail(fmt::format(
        "duplicate key group encountered for {}: the key is not unique on {} ({} {} on the left, "
        "{} on the right) and the group's rows do not match one for one; keyed compare requires "
        "a truly unique key (use a more specific key or remove the duplicates)",
        base::Quote(key), side, l, l == 1 ? "row" : "rows", r));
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

  // A right row without a partner, shown by its key and display texts.
  kelpotter::Result<void> UnpairedRight(const std::string& key,
                                        const std::vector<std::string>& values) {
    ++result_.Summary.ExtraInRight;
    auto project = [&] { return ProjectTexts(values); };
    AppendSample(result_.Samples.ExtraInRight, key, project);
    return WriteUnpaired("extra_in_right", key, project);
  }

  void AddLeft(Inventory& inventory, const Row& row) {
    const auto& places = left_places_.Of(row);
    inventory.Add(signer_.Sign(compared_, row, places, SignatureTexts::kCanonical), row, places);
  }

  Digest SignRight(const Row& row) {
    return signer_.Sign(compared_, row, right_places_.Of(row), SignatureTexts::kCanonical);
  }

  // The one row of a key on each side.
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

 private:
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
  std::vector<bool> left_fold_case, right_fold_case;
  SchemaComparison schema;
  NormalizationRules rules;
  CountDiff counts;
};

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
    try {
      thread_ = std::thread([this] { Count(); });
    } catch (const std::system_error&) {
      Count();
    }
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

// Rows handed over at a time by the thread that reads a side without a key:
// enough that the handover costs nothing beside the rows, few enough that
// the rows in flight stay well within one page.
constexpr size_t kScanBatch = 512;
// Full batches of a side that may wait for the pairing: the two sides are
// paired in turn, and a few batches in hand let each side's reader go on
// through the other's hiccups instead of waiting for them.
constexpr size_t kScanDepth = 4;

// A row of a side read without a key, with its signature over the compared
// columns.
struct SignedRow {
  Row row;
  Digest digest;
};

// Normalises and signs the rows of one side on a thread of that side, with
// a normaliser and a signer of its own, so that the thread that pairs the
// rows of both sides only looks their signatures up. Columns are named as
// the left side names them.
class SignedRowPreparer {
 public:
  SignedRowPreparer(const NormalizationRules& rules, const std::vector<std::string>& compared,
                    const std::vector<std::string>& side_columns)
      : normalizer_(std::make_unique<RowNormalizer>(rules, side_columns,
                                                    EmptyStringTest::kTrimmed)),
        compared_(&compared),
        places_(side_columns),
        signer_(std::make_unique<RowSigner>()) {}
  SignedRow operator()(Row& row) {
    normalizer_->Apply(row);
    SignedRow out{std::move(row), {}};
    out.digest =
        signer_->Sign(*compared_, out.row, places_.Of(out.row), SignatureTexts::kCanonical);
    return out;
  }

 private:
  std::unique_ptr<RowNormalizer> normalizer_;
  const std::vector<std::string>* compared_;
  ColumnPlaces places_;
  std::unique_ptr<RowSigner> signer_;
};

// One side of a compare without a key, read on one thread and normalised
// and signed on a second, so that decoding the rows and making the texts
// their signatures digest overlap; the pairing takes its signed batches.
class SignedSide {
 public:
  explicit SignedSide(SignedRowPreparer prepare)
      : rows_(kScanDepth), signed_(kScanDepth), prepare_(std::move(prepare)) {}
  SignedSide(const SignedSide&) = delete;
  SignedSide& operator=(const SignedSide&) = delete;
  ~SignedSide() { Stop(); }

  // Starts both threads; false when they cannot be had (nothing is read).
  // The arguments must outlive the side.
  bool Start(const Context& ctx, Client& client, const std::string& table,
             const std::vector<std::string>& columns, const std::string& where) {
    if (!rows_.Start(ctx, client, table, columns, where, kScanBatch,
                     [](Row& row) { return std::move(row); })) {
      return false;
    }
    try {
      thread_ = std::thread([this] { SignAll(); });
    } catch (const std::system_error&) {
      rows_.Stop();
      return false;
    }
    return true;
  }
  // The next signed batch in place of the one the pairing is done with;
  // false at the end of the read, whose outcome Status then gives.
  bool Take(std::vector<SignedRow>& rows) { return signed_.Take(rows); }
  kelpotter::Result<void> Status() { return signed_.Status(); }
  // Ends the read early (a no-op once it has ended) and waits for both
  // threads.
  void Stop() {
    if (thread_.joinable()) {
      signed_.Stop();
      thread_.join();
    }
    rows_.Stop();
  }

 private:
  // The signing thread. Rows read before a failed read are signed and
  // handed on before the failure.
  void SignAll() {
    std::vector<Row> batch;
    std::vector<SignedRow> out;
    out.reserve(kScanBatch);
    while (rows_.Take(batch)) {
      for (Row& row : batch) out.push_back(prepare_(row));
      if (!signed_.Put(out)) {
        rows_.Stop();
        signed_.Finish(Fail("read stopped"));
        return;
      }
    }
    signed_.Finish(rows_.Status());
  }

  RowsAhead<Row> rows_;
  streamed_rows_internal::Handoff<SignedRow> signed_;
  SignedRowPreparer prepare_;
  std::thread thread_;
};

// How far ahead in a batch the index slot of a signature is fetched into
// the cache, so that its lookup does not wait for memory.
constexpr size_t kPrefetchAhead = 8;

// The pairing of a compare without a key, on the calling thread, fed with
// the signed batches of both sides as they come. A right row is taken by
// a left row of its signature; one that finds none while the left side is
// still being read waits until the whole left side is in, and is then
// taken or reported extra in read order, before any later right row. The
// counts, samples, records and progress lines are those of reading the
// whole left side first and the right side after it.
class KeylessScan {
 public:
  KeylessScan(const Context& ctx, const CompareOptions& opts, const Prepared& prep,
              int64_t interval, diff::Result& result, Differ& differ,
              KeylessInventory& inventory)
      : ctx_(ctx),
        opts_(opts),
        prep_(prep),
        interval_(interval),
        result_(result),
        differ_(differ),
        inventory_(inventory),
        left_places_(prep.schema.Compared),
        right_places_(prep.schema.RightCompared),
        left_mark_(interval),
        right_mark_(interval) {}

  // What an error of the pairing is reported as: while the left side is
  // being read, part of its scan.
  const char* Step() const { return left_done_ ? "scan right rows" : "scan left rows"; }

  kelpotter::Result<void> Left(const std::vector<SignedRow>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i + kPrefetchAhead < rows.size()) inventory_.Prefetch(rows[i + kPrefetchAhead].digest);
      KO_TRY(ctx_.Err());
      ++left_seen_;
      const Row& row = rows[i].row;
      KO_TRY(inventory_.Add(rows[i].digest, row, left_places_.Of(row)));
      if (opts_.Progress && left_seen_ >= left_mark_) {
        Report(opts_.Progress, "building left-side row signature inventory: %d/%d",
               {left_seen_, prep_.counts.Left});
        left_mark_ += interval_;
      }
    }
    return {};
  }

  // The whole left side is in: the waiting right rows are settled.
  kelpotter::Result<void> LeftDone() {
    left_done_ = true;
    Report(opts_.Progress, "scanning right rows by full row contents: 0/%d",
           {prep_.counts.Right});
    ReportRight();
    return waiting_.Drain(prep_.schema.Compared.size(),
                          [&](const Digest& d, const std::string& key,
                              const std::vector<std::string>& texts) -> kelpotter::Result<void> {
                            if (inventory_.Take(d)) {
                              ++result_.Summary.MatchedRows;
                              return {};
                            }
                            return differ_.UnpairedRight(key, texts);
                          });
  }

  kelpotter::Result<void> Right(const std::vector<SignedRow>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i + kPrefetchAhead < rows.size()) inventory_.Prefetch(rows[i + kPrefetchAhead].digest);
      KO_TRY(ctx_.Err());
      ++right_seen_;
      const Digest& d = rows[i].digest;
      const Row& row = rows[i].row;
      if (!left_done_) {
        if (!waiting_.Holds(d) && inventory_.Take(d)) {
          ++result_.Summary.MatchedRows;
        } else {
          KO_TRY(waiting_.Add(d, row, right_places_.Of(row)));
        }
        continue;
      }
      if (inventory_.Take(d)) {
        ++result_.Summary.MatchedRows;
      } else {
        KO_TRY(differ_.Unpaired(row, false));
      }
      ReportRight();
    }
    return {};
  }

  // Both sides' rows against their counts, once both are read.
  kelpotter::Result<void> CheckAgainstCounts() const {
    KO_TRY(CheckReadAgainstCount("left", prep_.counts.Left, left_seen_));
    return CheckReadAgainstCount("right", prep_.counts.Right, right_seen_);
  }

 private:
  // A line for every step of right rows passed, once the left side is in.
  void ReportRight() {
    if (!opts_.Progress) return;
    for (; right_seen_ >= right_mark_; right_mark_ += interval_) {
      Report(opts_.Progress, "scanning right rows by full row contents: %d/%d",
             {right_mark_, prep_.counts.Right});
    }
  }

  const Context& ctx_;
  const CompareOptions& opts_;
  const Prepared& prep_;
  const int64_t interval_;
  diff::Result& result_;
  Differ& differ_;
  KeylessInventory& inventory_;
  WaitingRows waiting_;
  ColumnPlaces left_places_;
  ColumnPlaces right_places_;
  bool left_done_ = false;
  int64_t left_seen_ = 0, left_mark_;
  int64_t right_seen_ = 0, right_mark_;
};

// Both sides read at once, each on a thread of its own, their batches
// paired in turn on the calling thread, so that neither side runs more than
// kScanDepth batches ahead of the other. A failed right read is reported once
// the left side is in, as if it had been read second.
kelpotter::Result<void> ScanBothSides(SignedSide& left, SignedSide& right, KeylessScan& scan) {
  std::vector<SignedRow> left_rows, right_rows;
  left_rows.reserve(kScanBatch);
  right_rows.reserve(kScanBatch);
  bool left_open = true, right_open = true;
  kelpotter::Result<void> right_status;
  while (left_open || right_open) {
    if (left_open) {
      if (left.Take(left_rows)) {
        if (auto r = scan.Left(left_rows); !r) return FailWrap(scan.Step(), std::move(r).error());
      } else {
        left_open = false;
        if (auto r = left.Status(); !r) return FailWrap("scan left rows", std::move(r).error());
        if (auto r = scan.LeftDone(); !r) return FailWrap(scan.Step(), std::move(r).error());
        if (!right_status) return FailWrap("scan right rows", std::move(right_status).error());
      }
    }
    if (right_open) {
      if (right.Take(right_rows)) {
        if (auto r = scan.Right(right_rows); !r) return FailWrap(scan.Step(), std::move(r).error());
      } else {
        right_open = false;
        right_status = right.Status();
        if (!right_status && !left_open) {
          return FailWrap("scan right rows", std::move(right_status).error());
        }
      }
    }
  }
  return {};
}

kelpotter::Result<void> CompareWithoutKeys(const Context& ctx, Client& left, Client& right,
                                           const CompareOptions& opts, const Prepared& prep,
                                           diff::Result& result) {
  const auto& compared = prep.schema.Compared;
  const auto& right_compared = prep.schema.RightCompared;
  if (compared.empty()) return Fail("compare without keys requires at least one shared column");
  result.Key.clear();
  result.ComparedCols = compared;

  const int64_t interval =
      ProgressIntervalForCount(opts.ChunkSize, std::max(prep.counts.Left, prep.counts.Right));
  Differ differ(result, compared, right_compared, opts.SampleLimit, opts.MismatchWriter);
  KeylessInventory inventory;
  if (auto opened = inventory.Open(); !opened) {
    return FailWrap("scan left rows", std::move(opened).error());
  }
  KeylessScan scan(ctx, opts, prep, interval, result, differ, inventory);

  Report(opts.Progress, "building left-side row signature inventory: 0/%d", {prep.counts.Left});
  bool paired = false;
  {
    SignedSide left_read(SignedRowPreparer(prep.rules, compared, compared));
    SignedSide right_read(SignedRowPreparer(prep.rules, compared, right_compared));
    if (left_read.Start(ctx, left, opts.LeftTable, compared, opts.Where) &&
        right_read.Start(ctx, right, opts.RightTable, right_compared, opts.Where)) {
      KO_TRY(ScanBothSides(left_read, right_read, scan));
      paired = true;
    }
  }
  if (!paired) {
    // No threads to read both sides at once: one side after the other.
    auto left_scan = StreamRowsAhead<SignedRow>(
        ctx, left, opts.LeftTable, compared, opts.Where, kScanBatch,
        SignedRowPreparer(prep.rules, compared, compared),
        [&](std::vector<SignedRow>& rows) { return scan.Left(rows); });
    if (!left_scan) return FailWrap("scan left rows", std::move(left_scan).error());
    if (auto r = scan.LeftDone(); !r) return FailWrap("scan right rows", std::move(r).error());
    auto right_scan = StreamRowsAhead<SignedRow>(
        ctx, right, opts.RightTable, right_compared, opts.Where, kScanBatch,
        SignedRowPreparer(prep.rules, compared, right_compared),
        [&](std::vector<SignedRow>& rows) { return scan.Right(rows); });
    if (!right_scan) return FailWrap("scan right rows", std::move(right_scan).error());
  }

  KO_TRY(scan.CheckAgainstCounts());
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
  int64_t interval = 0, steps = 0, mark = 0, counted_at = 0;
  auto take_counts = [&]() -> kelpotter::Result<void> {
    KO_TRY(prep.counts, pending.Wait());
    result.Counts = prep.counts;
    counted = true;
    counted_at = steps;
    interval =
        ProgressIntervalForCount(opts.ChunkSize, std::max(prep.counts.Left, prep.counts.Right));
    mark = interval;
    return {};
  };
  auto progress = [&] {
    if (opts.Progress && steps >= mark) {
      Report(opts.Progress, "streaming ordered rows by key %s: %d/%d",
             {opts.Key, right_rows.Processed(), prep.counts.Right});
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
  // A merge that outran its counts has yet to show the lines it passed.
  const bool late = !counted || counted_at > 0;
  if (!counted) {
    // A count that failed only because the compare was cancelled leaves
    // the merge's own account of where the cancel met it.
    if (auto taken = take_counts(); !taken && (merged || !ctx.Err())) return taken;
  }
  if (!merged) return merged;
  while (late && opts.Progress && steps >= mark) progress();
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
