#include <algorithm>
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
#include "diff/engine_internal.h"
#include "diff/streamed_rows.h"

namespace kelpotter::diff::internal {
namespace {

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
    if (!base::StartThread(thread_, [this] { SignAll(); })) {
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
        KO_TRY_WRAP(scan.Step(), scan.Left(left_rows));
      } else {
        left_open = false;
        KO_TRY_WRAP("scan left rows", left.Status());
        KO_TRY_WRAP(scan.Step(), scan.LeftDone());
        if (!right_status) return FailWrap("scan right rows", std::move(right_status).error());
      }
    }
    if (right_open) {
      if (right.Take(right_rows)) {
        KO_TRY_WRAP(scan.Step(), scan.Right(right_rows));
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

}  // namespace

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
  KO_TRY_WRAP("scan left rows", inventory.Open());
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
    KO_TRY_WRAP("scan right rows", scan.LeftDone());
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

}  // namespace kelpotter::diff::internal
