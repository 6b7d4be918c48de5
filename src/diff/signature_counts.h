// Counts of rows by row signature, for the engines that match rows by their
// whole contents. Internal to the table engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "diff/row_stream.h"

namespace kelpotter::diff {

// One entry per distinct signature, numbered in the order the signatures
// were first added. A table of millions of distinct rows is held at about
// 60 bytes a row: the entries (signature and count) lie in fixed blocks
// that never move, and an open-addressing index of 8-byte slots finds them.
class SignatureCounts {
 public:
  SignatureCounts();
  SignatureCounts(const SignatureCounts&) = delete;
  SignatureCounts& operator=(const SignatureCounts&) = delete;

  // Counts one more row of the signature; true when it is the first.
  bool Add(const Digest& digest);
  // Starts fetching the index slot of a signature about to be looked up.
  void Prefetch(const Digest& digest) const {
    __builtin_prefetch(&slots_[PlaceOf(digest) & (slots_.size() - 1)]);
  }
  // Takes one row of the signature away; false when none is left.
  bool Take(const Digest& digest);
  // Whether the signature was ever added.
  bool Contains(const Digest& digest) const { return slots_[Find(digest)] != 0; }
  // Distinct signatures added, and the rows left of the one numbered i.
  size_t size() const { return size_; }
  int64_t CountAt(size_t i) const { return EntryAt(i).count; }

 private:
  // Signatures are SHA-256 digests: any of their bytes are evenly spread,
  // so the first eight place a slot and the next three tell slots apart.
  static uint64_t PlaceOf(const Digest& d) {
    uint64_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
  struct Entry {
    Digest digest;
    int64_t count;
  };
  static constexpr size_t kBlockBits = 14;

  Entry& EntryAt(size_t i) { return blocks_[i >> kBlockBits][i & ((size_t{1} << kBlockBits) - 1)]; }
  const Entry& EntryAt(size_t i) const {
    return blocks_[i >> kBlockBits][i & ((size_t{1} << kBlockBits) - 1)];
  }
  // The place of the slot that holds the signature, or of the empty slot
  // where it belongs.
  size_t Find(const Digest& digest) const;
  void Grow();

  std::vector<std::unique_ptr<Entry[]>> blocks_;
  // 0 for an empty slot; else the entry's number + 1 in the low 40 bits and
  // 24 more bits of its signature above them, so that most slots of other
  // signatures are passed over without reading their entry.
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

}  // namespace kelpotter::diff
