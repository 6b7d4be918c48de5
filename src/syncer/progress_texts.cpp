/*
 * Recognises formatted progress messages by their leading words and reads their figures back into
 * numbers. Classification walks a fixed table of prefixes. The message readers each run one RE2
 * pattern, take the captures as views into the message and convert them through the same count
 * parser. A message that doesn't fit yields an empty optional, while the count parser itself
 * returns an error. Apart from the compiled patterns there is no shared state, so calls can come
 * in any order.
 */
#include "syncer/progress_texts.h"

#include <re2/re2.h>

#include <charconv>
#include <string>
#include <utility>

#include "base/strings.h"

namespace kelpotter::syncer::progress {

namespace {

// The first match wins, so a prefix that begins another one would have to stand after it. A
// message with no entry here is classified as kOther.
constexpr std::pair<std::string_view, EngineMessage> kOrder[] = {
    {kPrefixComparingRowCounts, EngineMessage::kComparingRowCounts},
    {kPrefixCountingLeftRows, EngineMessage::kCountingLeftRows},
    {kPrefixCountingRightRows, EngineMessage::kCountingRightRows},
    {kPrefixRowCountsLoaded, EngineMessage::kRowCountsLoaded},
    {kPrefixStreaming, EngineMessage::kStreaming},
    {kPrefixInventory, EngineMessage::kInventory},
    {kPrefixScan, EngineMessage::kScan},
    {kPrefixNoKeyStart, EngineMessage::kNoKeyStart},
    {kPrefixSyncPlan, EngineMessage::kSyncPlan},
    {kPrefixFlushing, EngineMessage::kFlushing},
    {kPrefixFlushComplete, EngineMessage::kFlushComplete},
    {kPrefixSyncApplied, EngineMessage::kSyncApplied},
    {kPrefixInexact, EngineMessage::kInexact},
};

// Compiled once; RE2 matches in linear time and is safe to share between
// threads.
const RE2& CountsPattern() {
  static const RE2 re(R"(left=(\d[\d,]*) right=(\d[\d,]*))");
  return re;
}
const RE2& PlanPattern() {
  // The bars are escaped because a bare one means alternation in a pattern.
  static const RE2 re(
      R"(sync plan: (\d[\d,]*) unchanged \| (\d[\d,]*) insert \| (\d[\d,]*) update \| (\d[\d,]*) delete)");
  return re;
}
const RE2& AppliedPattern() {
  static const RE2 re(
      R"(sync applied: (\d[\d,]*) insert \| (\d[\d,]*) update \| (\d[\d,]*) delete)");
  return re;
}
const RE2& BatchPattern() {
  static const RE2 re(R"(flush batch complete: (\d[\d,]*)/(\d[\d,]*))");
  return re;
}

// Copies nothing: the piece and any capture taken from it are valid only while the message's
// characters are.
re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The patterns let through only digits and commas starting with a digit, so what can still fail
// here is a number too large for 64 bits.
std::optional<int64_t> Count(const re2::StringPiece& piece) {
  auto n = ParseProgressCount(std::string_view(piece.data(), piece.size()));
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

EngineMessage ClassifyEngineMessage(std::string_view message) {
  for (const auto& [prefix, kind] : kOrder) {
    if (message.starts_with(prefix)) return kind;
  }
  return EngineMessage::kOther;
}

// " 1,234 " becomes "1234" and reads as 1234. Commas are dropped wherever they stand, so "1,2"
// reads as 12.
Result<int64_t> ParseProgressCount(std::string_view text) {
  std::string digits;
  for (char c : base::TrimSpace(text)) {
    if (c != ',') digits.push_back(c);
  }
  int64_t value = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(first, last, value);
  // from_chars stops at the first character it can't use, so "12x" is refused by the end check.
  // Text of commas or blanks alone leaves no digits and is refused too.
  if (digits.empty() || ec != std::errc() || end != last) {
    return Fail("invalid progress count " + base::Quote(text));
  }
  return value;
}

std::optional<RowCounts> ParseSyncCounts(std::string_view message) {
  re2::StringPiece a, b;
  if (!RE2::PartialMatch(Piece(message), CountsPattern(), &a, &b)) return std::nullopt;
  auto left = Count(a), right = Count(b);
  if (!left || !right) return std::nullopt;
  return RowCounts{*left, *right};
}

std::optional<PlanFigures> ParseSyncPlan(std::string_view message) {
  re2::StringPiece unchanged, ins, upd, del;
  if (!RE2::PartialMatch(Piece(message), PlanPattern(), &unchanged, &ins, &upd, &del)) {
    return std::nullopt;
  }
  auto u = Count(unchanged), i = Count(ins), p = Count(upd), d = Count(del);
  // The unchanged figure has to read as well, although it is not returned.
  if (!u || !i || !p || !d) return std::nullopt;
  return PlanFigures{*i, *p, *d};
}

std::optional<PlanFigures> ParseSyncApplied(std::string_view message) {
  re2::StringPiece ins, upd, del;
  if (!RE2::PartialMatch(Piece(message), AppliedPattern(), &ins, &upd, &del)) return std::nullopt;
  auto i = Count(ins), p = Count(upd), d = Count(del);
  if (!i || !p || !d) return std::nullopt;
  return PlanFigures{*i, *p, *d};
}

std::optional<BatchFigures> ParseAppliedProgress(std::string_view message) {
  re2::StringPiece a, b;
  if (!RE2::PartialMatch(Piece(message), BatchPattern(), &a, &b)) return std::nullopt;
  auto done = Count(a), total = Count(b);
  if (!done || !total) return std::nullopt;
  // "flush batch complete: 1,000/2,500" gives done 1000 and total 2500.
  return BatchFigures{*done, *total};
}

}  // namespace kelpotter::syncer::progress
