#include "diff/signature_counts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace kelpotter::diff {
namespace {

// A digest from a number: spread over the whole digest, or, for `crowded`,
// only in the last bytes, so that every such digest lands on one slot with
// one tag and is told apart by its whole signature alone.
Digest Make(uint64_t n, bool crowded) {
  Digest d{};
  if (crowded) {
    std::memcpy(d.data() + 24, &n, sizeof n);
    return d;
  }
  uint64_t x = n * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < d.size(); i += 8) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    std::memcpy(d.data() + i, &x, sizeof x);
  }
  return d;
}

// Counts match a plain map through the index's growth, for spread and for
// crowded signatures; entries keep the order their signatures came first.
TEST(SignatureCounts, CountsAndFirstSeenOrderThroughGrowth) {
  for (bool crowded : {false, true}) {
    SCOPED_TRACE(crowded);
    const uint64_t distinct = crowded ? 3000 : 200000;
    SignatureCounts counts;
    std::map<uint64_t, int64_t> want;
    std::vector<uint64_t> order;
    // Every third number comes again later, every seventh three times.
    for (uint64_t i = 0; i < distinct; ++i) {
      const uint64_t n = (i * 7919) % distinct;
      const bool first = want.find(n) == want.end();
      EXPECT_EQ(counts.Add(Make(n, crowded)), first) << n;
      if (first) order.push_back(n);
      ++want[n];
      if (i % 3 == 0) {
        const uint64_t again = (i / 3 * 7919) % distinct;
        EXPECT_EQ(counts.Add(Make(again, crowded)), want.find(again) == want.end());
        if (want.find(again) == want.end()) order.push_back(again);
        ++want[again];
      }
    }
    ASSERT_EQ(counts.size(), order.size());
    for (size_t i = 0; i < order.size(); i += crowded ? 1 : 97) {
      EXPECT_EQ(counts.CountAt(i), want[order[i]]) << i;
    }
    // Taking lowers a count to 0 and no further; an unknown signature has
    // nothing to take.
    const uint64_t n = order[order.size() / 2];
    for (int64_t k = 0; k < want[n]; ++k) EXPECT_TRUE(counts.Take(Make(n, crowded)));
    EXPECT_FALSE(counts.Take(Make(n, crowded)));
    EXPECT_EQ(counts.CountAt(order.size() / 2), 0);
    EXPECT_FALSE(counts.Take(Make(distinct + 5, crowded)));
    EXPECT_FALSE(counts.Add(Make(n, crowded)));
    EXPECT_EQ(counts.CountAt(order.size() / 2), 1);
  }
}

}  // namespace
}  // namespace kelpotter::diff
