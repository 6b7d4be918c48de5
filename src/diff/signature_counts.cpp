#include "diff/signature_counts.h"

#include <bit>
#include <cstring>

namespace kelpotter::diff {

namespace {

constexpr uint64_t kIndexMask = (uint64_t{1} << 40) - 1;

// The three bytes after the ones that place the slot.
uint64_t TagOf(const Digest& d) {
  return (uint64_t{d[8]} << 16 | uint64_t{d[9]} << 8 | uint64_t{d[10]}) << 40;
}

}  // namespace

SignatureCounts::SignatureCounts() : slots_(1024, 0) {}

size_t SignatureCounts::Find(const Digest& digest) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = TagOf(digest);
  for (size_t at = PlaceOf(digest) & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return at;
    if ((slot & ~kIndexMask) == tag && EntryAt((slot & kIndexMask) - 1).digest == digest) {
      return at;
    }
  }
}

void SignatureCounts::Grow() {
  const size_t capacity = std::bit_ceil(size_ * 2);
  // The entries rebuild the index, so the old one goes first and the two
  // are never held at once.
  std::vector<uint64_t>().swap(slots_);
  slots_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t i = 0; i < size_; ++i) {
    const Digest& d = EntryAt(i).digest;
    size_t at = PlaceOf(d) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = TagOf(d) | (i + 1);
  }
}

bool SignatureCounts::Add(const Digest& digest) {
  uint64_t* slot = &slots_[Find(digest)];
  if (*slot != 0) {
    ++EntryAt((*slot & kIndexMask) - 1).count;
    return false;
  }
  if ((size_ >> kBlockBits) == blocks_.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<Entry[]>(size_t{1} << kBlockBits));
  }
  EntryAt(size_) = Entry{digest, 1};
  *slot = TagOf(digest) | (size_ + 1);
  ++size_;
  // At most half the slots in use keeps the probes short.
  if (size_ * 2 > slots_.size()) Grow();
  return true;
}

bool SignatureCounts::Take(const Digest& digest) {
  const uint64_t slot = slots_[Find(digest)];
  if (slot == 0) return false;
  int64_t& count = EntryAt((slot & kIndexMask) - 1).count;
  if (count <= 0) return false;
  --count;
  return true;
}

}  // namespace kelpotter::diff
