// The pieces that the keyed compare (engine.cpp) and the compare without a
// key (nokey.cpp) share: the record of the row differences, the prepared
// schema, keys and rules of a compare, and the cell helpers. Internal to
// the package.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/printf.h"
#include "diff/diff.h"
#include "diff/row_stream.h"
#include "diff/signature_counts.h"

namespace kelpotter::diff::internal {

using datasource::Client;
using datasource::Row;

inline const std::string kNoText;

inline void Report(const ProgressFunc& progress, std::string_view format,
            std::initializer_list<base::FormatArg> args) {
  if (progress) progress(format, std::span<const base::FormatArg>(args.begin(), args.size()));
}

// Whether two cells (-1: a column the row lacks, empty text) compare equal.
inline bool SameCanonical(const Row& left, int lp, const Row& right, int rp) {
  if (lp >= 0 && rp >= 0) {
    return Row::SameCanonical(left, static_cast<size_t>(lp), right, static_cast<size_t>(rp));
  }
  std::string scratch;
  if (lp >= 0) return left.CanonicalView(static_cast<size_t>(lp), scratch).empty();
  if (rp >= 0) return right.CanonicalView(static_cast<size_t>(rp), scratch).empty();
  return true;
}
inline std::string DisplayAt(const Row& row, int place) {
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

// The rows compared by their whole contents, the left side's signatures
// held while the right side is read; the schema has no key.
kelpotter::Result<void> CompareWithoutKeys(const Context& ctx, Client& left, Client& right,
                                           const CompareOptions& opts, const Prepared& prep,
                                           diff::Result& result);

}  // namespace kelpotter::diff::internal
