// The progress messages of the sync engine and the readers that recognise
// them again. The sync panel of the progress reporter picks these messages
// out of the stream by their leading words and reads their figures back, so
// the texts written and the patterns that read them are kept side by side
// here: a change to one that the other does not follow fails to compile
// (the prefix checks below) or fails the tests of this header.
//
// Formats use the program's printf verbs (base::Sprintf): the engine hands
// a format and its arguments to its ProgressFunc, the receiver formats it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kelpotter::syncer::progress {

// --- What the keyed sync reports, in order of emission ---------------------
inline constexpr std::string_view kInspectingSchemas =
    "inspecting schemas for sync on left=%s right=%s";
inline constexpr std::string_view kComparingRowCounts = "comparing row counts before sync";
inline constexpr std::string_view kCountingLeftRows = "counting left rows";
inline constexpr std::string_view kCountingRightRows = "counting right rows";
inline constexpr std::string_view kRowCountsLoaded = "row counts loaded: left=%d right=%d";
inline constexpr std::string_view kStreamingStart = "streaming ordered rows by key %s: 0/%d";
inline constexpr std::string_view kStreaming = "streaming ordered rows by key %s: %d/%d";
inline constexpr std::string_view kStreamingBucket =
    "streaming ordered rows by key %s: %d/%d | bucket %d/%d";
inline constexpr std::string_view kFlushingMutations = "flushing %d pending mutations to left";
// One per planned value the left column would not store as it is, with the
// key text, the column, the value and the column's declared type; also on
// the path without a key.
inline constexpr std::string_view kInexactValue =
    "value the left cannot hold exactly: key %s column %s value %s type %s";
inline constexpr std::string_view kSyncPlan =
    "sync plan: %d unchanged | %d insert | %d update | %d delete";
inline constexpr std::string_view kSyncApplied = "sync applied: %d insert | %d update | %d delete";

// --- The insert-only sync without a key --------------------------------------
inline constexpr std::string_view kNoKeyStart =
    "running insert-only sync without keys; matching rows by full row contents";
inline constexpr std::string_view kNoKeyComparingRowCounts =
    "comparing row counts before insert-only sync";
inline constexpr std::string_view kInventoryStart =
    "building left-side row signature inventory: 0/%d";
inline constexpr std::string_view kInventory = "building left-side row signature inventory: %d/%d";
inline constexpr std::string_view kScanStart = "scanning right rows for inserts: 0/%d";
inline constexpr std::string_view kScan = "scanning right rows for inserts: %d/%d";
inline constexpr std::string_view kScanBucket =
    "scanning right rows for inserts: %d/%d | bucket %d/%d";
inline constexpr std::string_view kFlushingInserts = "flushing %d pending inserts to left";
inline constexpr std::string_view kNoKeyComplete =
    "insert-only sync complete: unchanged=%d to_insert=%d";
inline constexpr std::string_view kNoKeyApplied = "applied: inserts=%d";

// --- The phases of one write batch, as the engine words them -----------------
inline constexpr std::string_view kFlushStarted = "flush batch started: 0/%d";
inline constexpr std::string_view kRowWiseApply = "row-wise apply: %d/%d";
inline constexpr std::string_view kCommittingBatch = "committing batch: %d/%d";
inline constexpr std::string_view kFlushComplete = "flush batch complete: %d/%d";
inline constexpr std::string_view kSetInsert = "set-based insert into target";
inline constexpr std::string_view kSetUpdate = "set-based update on target";
inline constexpr std::string_view kSetDelete = "set-based delete on target";
inline constexpr std::string_view kStagingInserts = "bulk copy inserts to temp: %d/%d";
inline constexpr std::string_view kStagingUpdates = "bulk copy updates to temp: %d/%d";
inline constexpr std::string_view kStagingDeletes = "bulk copy deletes to temp: %d/%d";
inline constexpr std::string_view kFlushOtherPhase = "flush batch %s: %d/%d";

// --- What the panel looks for -------------------------------------------------
// The leading words by which the panel tells the engine's messages apart,
// compared exactly and with case, in this order; the first that matches
// decides. The runner's own messages ("connecting left datasource", ...)
// are the panel's to know and are tried before these.
inline constexpr std::string_view kPrefixComparingRowCounts = "comparing row counts before sync";
inline constexpr std::string_view kPrefixCountingLeftRows = "counting left rows";
inline constexpr std::string_view kPrefixCountingRightRows = "counting right rows";
inline constexpr std::string_view kPrefixRowCountsLoaded = "row counts loaded: left=";
inline constexpr std::string_view kPrefixStreaming = "streaming ordered rows by key ";
inline constexpr std::string_view kPrefixInventory = "building left-side row signature inventory: ";
inline constexpr std::string_view kPrefixScan = "scanning right rows for inserts: ";
inline constexpr std::string_view kPrefixNoKeyStart = "running insert-only sync without keys";
inline constexpr std::string_view kPrefixSyncPlan = "sync plan: ";
inline constexpr std::string_view kPrefixFlushing = "flushing ";
inline constexpr std::string_view kPrefixFlushComplete = "flush batch complete: ";
inline constexpr std::string_view kPrefixSyncApplied = "sync applied: ";
inline constexpr std::string_view kPrefixInexact = "value the left cannot hold exactly: ";

// Every message the panel shows begins with the words it is looked for by.
static_assert(kComparingRowCounts.starts_with(kPrefixComparingRowCounts));
static_assert(!kNoKeyComparingRowCounts.starts_with(kPrefixComparingRowCounts));
static_assert(kCountingLeftRows.starts_with(kPrefixCountingLeftRows));
static_assert(kCountingRightRows.starts_with(kPrefixCountingRightRows));
static_assert(kRowCountsLoaded.starts_with(kPrefixRowCountsLoaded));
static_assert(kStreamingStart.starts_with(kPrefixStreaming));
static_assert(kStreaming.starts_with(kPrefixStreaming));
static_assert(kStreamingBucket.starts_with(kPrefixStreaming));
static_assert(kInventoryStart.starts_with(kPrefixInventory));
static_assert(kInventory.starts_with(kPrefixInventory));
static_assert(kScanStart.starts_with(kPrefixScan));
static_assert(kScan.starts_with(kPrefixScan));
static_assert(kScanBucket.starts_with(kPrefixScan));
static_assert(kNoKeyStart.starts_with(kPrefixNoKeyStart));
static_assert(kSyncPlan.starts_with(kPrefixSyncPlan));
static_assert(kFlushingMutations.starts_with(kPrefixFlushing));
static_assert(kFlushingInserts.starts_with(kPrefixFlushing));
static_assert(kFlushComplete.starts_with(kPrefixFlushComplete));
static_assert(kSyncApplied.starts_with(kPrefixSyncApplied));
static_assert(kInexactValue.starts_with(kPrefixInexact));

enum class EngineMessage {
  kOther,  // not the panel's: dropped
  kComparingRowCounts,
  kCountingLeftRows,
  kCountingRightRows,
  kRowCountsLoaded,
  kStreaming,
  kInventory,
  kScan,
  kNoKeyStart,
  kSyncPlan,
  kFlushing,
  kFlushComplete,
  kSyncApplied,
  kInexact,
};

// Which of the engine's messages a formatted message is, by its leading
// words.
EngineMessage ClassifyEngineMessage(std::string_view message);

// A figure of a message: trimmed, every "," removed, read as a signed
// decimal 64-bit number.
kelpotter::Result<int64_t> ParseProgressCount(std::string_view text);

// The figures of the messages, each read by its pattern anywhere in the
// message; nothing when the pattern does not match or a figure does not
// read.
struct RowCounts {
  int64_t left = 0;
  int64_t right = 0;
};
struct PlanFigures {  // the unchanged count is not read
  int64_t inserts = 0;
  int64_t updates = 0;
  int64_t deletes = 0;
};
struct BatchFigures {
  int64_t done = 0;
  int64_t total = 0;
};
// "left=(\d[\d,]*) right=(\d[\d,]*)"
std::optional<RowCounts> ParseSyncCounts(std::string_view message);
// "sync plan: (\d[\d,]*) unchanged \| (\d[\d,]*) insert \| (\d[\d,]*) update \| (\d[\d,]*) delete"
std::optional<PlanFigures> ParseSyncPlan(std::string_view message);
// "sync applied: (\d[\d,]*) insert \| (\d[\d,]*) update \| (\d[\d,]*) delete"
std::optional<PlanFigures> ParseSyncApplied(std::string_view message);
// "flush batch complete: (\d[\d,]*)/(\d[\d,]*)"
std::optional<BatchFigures> ParseAppliedProgress(std::string_view message);

}  // namespace kelpotter::syncer::progress
