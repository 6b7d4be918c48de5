// The engine's messages as formatted, read back by the panel's readers.
#include "syncer/progress_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/printf.h"

namespace kelpotter::syncer::progress {
namespace {

// Formats the engine's message templates with sample arguments and hands the resulting text to the
// classifier and the figure parsers, so that a template and its reader cannot drift apart
// unnoticed. The first test pairs each message with the kind it must be given, the next two cover
// figures that can be read back and texts that must yield none, and the last covers the parser for
// a single count. A few texts are written out literally, for spellings the templates do not
// produce here. No state is shared between the tests.
std::string Format(std::string_view format, std::vector<base::FormatArg> args) {
  return base::Sprintf(format, args);
}

TEST(ProgressTextsTest, EveryEngineMessageIsClassifiedByItsLeadingWords) {
  // The message is an owning string because Format returns a temporary; a view of it would dangle
  // once the table is built.
  struct Case {
    std::string message;
    EngineMessage kind;
  };
  // Several templates may share one kind: both streaming texts give kStreaming and both
  // pending-flush texts give kFlushing. The last row differs from a real plan message in its
  // capital S and must fall to kOther, so matching is case-sensitive.
  const Case cases[] = {
      {Format(kInspectingSchemas, {std::string("a"), std::string("b")}), EngineMessage::kOther},
      {Format(kComparingRowCounts, {}), EngineMessage::kComparingRowCounts},
      {Format(kNoKeyComparingRowCounts, {}), EngineMessage::kOther},
      {Format(kCountingLeftRows, {}), EngineMessage::kCountingLeftRows},
      {Format(kCountingRightRows, {}), EngineMessage::kCountingRightRows},
      {Format(kRowCountsLoaded, {int64_t{3}, int64_t{4}}), EngineMessage::kRowCountsLoaded},
      {Format(kStreamingStart, {std::string("id, region"), int64_t{9}}), EngineMessage::kStreaming},
      {Format(kStreamingBucket,
              {std::string("id"), int64_t{5}, int64_t{9}, int64_t{1}, int64_t{500}}),
       EngineMessage::kStreaming},
      {Format(kInventory, {int64_t{1}, int64_t{2}}), EngineMessage::kInventory},
      {Format(kScanBucket, {int64_t{1}, int64_t{2}, int64_t{1}, int64_t{2}}), EngineMessage::kScan},
      {Format(kNoKeyStart, {}), EngineMessage::kNoKeyStart},
      {Format(kSyncPlan, {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}}), EngineMessage::kSyncPlan},
      {Format(kFlushingMutations, {int64_t{3}}), EngineMessage::kFlushing},
      {Format(kFlushingInserts, {int64_t{3}}), EngineMessage::kFlushing},
      {Format(kFlushStarted, {int64_t{3}}), EngineMessage::kOther},
      {Format(kCommittingBatch, {int64_t{3}, int64_t{3}}), EngineMessage::kOther},
      {Format(kFlushComplete, {int64_t{3}, int64_t{3}}), EngineMessage::kFlushComplete},
      {Format(kFlushOtherPhase, {std::string("x"), int64_t{1}, int64_t{3}}), EngineMessage::kOther},
      {Format(kSyncApplied, {int64_t{1}, int64_t{2}, int64_t{3}}), EngineMessage::kSyncApplied},
      {Format(kNoKeyComplete, {int64_t{1}, int64_t{2}}), EngineMessage::kOther},
      {Format(kNoKeyApplied, {int64_t{1}}), EngineMessage::kOther},
      {Format(kInexactValue, {std::string("2"), std::string("v"), std::string("1.5"),
                              std::string("int")}),
       EngineMessage::kInexact},
      {"Sync plan: 1 unchanged | 2 insert | 3 update | 4 delete", EngineMessage::kOther},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed message tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyEngineMessage(c.message), c.kind) << c.message;
  }
}

TEST(ProgressTextsTest, FiguresReadBackFromTheFormattedMessages) {
  auto counts = ParseSyncCounts(Format(kRowCountsLoaded, {int64_t{1234567}, int64_t{0}}));
  // ASSERT ends the test on an empty result, before the lines below dereference it. The right
  // count of 0 is a figure that was read, not a missing one.
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->left, 1234567);
  EXPECT_EQ(counts->right, 0);

  // The plan's first figure, 10, counts unchanged rows, so inserts must come from the second,
  // 1234. Reading one place too early would give 10.
  auto plan = ParseSyncPlan(Format(kSyncPlan, {int64_t{10}, int64_t{1234}, int64_t{0}, int64_t{5}}));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->inserts, 1234);
  EXPECT_EQ(plan->updates, 0);
  EXPECT_EQ(plan->deletes, 5);

  // Three different figures, so that a swap of any two fields shows.
  auto applied = ParseSyncApplied(Format(kSyncApplied, {int64_t{7}, int64_t{8}, int64_t{9}}));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->inserts, 7);
  EXPECT_EQ(applied->updates, 8);
  EXPECT_EQ(applied->deletes, 9);

  auto batch = ParseAppliedProgress(Format(kFlushComplete, {int64_t{500}, int64_t{500}}));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->done, 500);
  EXPECT_EQ(batch->total, 500);

  // Grouped figures, as another sender may write them, read as numbers.
  auto grouped = ParseSyncCounts("row counts loaded: left=1,000 right=20,000");
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->left, 1000);
  EXPECT_EQ(grouped->right, 20000);
}

TEST(ProgressTextsTest, MessagesWithoutReadableFiguresAreDropped) {
  EXPECT_FALSE(ParseSyncCounts("row counts loaded"));
  // The delete figure is absent; three of the four are not enough for a partial result.
  EXPECT_FALSE(ParseSyncPlan("sync plan: 1 unchanged | 2 insert | 3 update"));
  EXPECT_FALSE(ParseSyncApplied("sync applied: x insert | 2 update | 3 delete"));
  // The total after the slash is missing.
  EXPECT_FALSE(ParseAppliedProgress("flush batch complete: 1/"));
  // A figure beyond 64 bits matches the pattern but does not read.
  EXPECT_FALSE(ParseSyncCounts("left=99999999999999999999 right=1"));
}

TEST(ProgressTextsTest, ProgressCounts) {
  struct Case {
    std::string_view text;
    // nullopt marks a text that must be refused, which keeps it apart from a valid 0.
    std::optional<int64_t> value;
  };
  // Outer spaces and commas are ignored wherever the commas stand, so "1,2,3" reads as 123, but a
  // lone comma leaves no digits and is refused. 9223372036854775808 is one more than int64_t can
  // hold.
  const Case cases[] = {
      {"0", 0}, {" 1,234 ", 1234}, {"1,2,3", 123}, {"-5", -5}, {"", std::nullopt},
      {",", std::nullopt}, {"12a", std::nullopt}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseProgressCount(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelpotter::syncer::progress
