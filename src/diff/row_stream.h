// The keyed row stream shared by the compare, sync and dedupe engines, the
// row normalisers, the key-group collectors, row signatures and the merge of
// column lists. Internal to the table engines; nothing here is part of a
// report.
//
// Rows leave the stream by move: a row handed out by Next belongs to the
// caller and stays valid; a pointer from Peek stays valid until the next
// Next or Peek call on the same stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "config/rules.h"
#include "datasource/client.h"
#include "datasource/row.h"

namespace kelpotter::diff {

// How the empty-as-null normaliser recognises a blank text: compare trims
// the canonical text first, sync takes it as it is.
enum class EmptyStringTest { kTrimmed, kExact };

// Which texts a row signature digests.
enum class SignatureTexts { kCanonical, kDisplay };

// What differs between the engines that walk a keyed stream.
struct StreamVariant {
  EmptyStringTest empty_test;
  std::string_view guard_option;  // the option the page guard's message names
};
inline constexpr StreamVariant kCompareStream{EmptyStringTest::kTrimmed, "batch size"};
inline constexpr StreamVariant kSyncStream{EmptyStringTest::kExact, "batch size"};
inline constexpr StreamVariant kDedupeStream{EmptyStringTest::kExact, "batch-size"};

// The page size of a batch size: 1000 when it is below 1.
int64_t PageSizeFor(int64_t batch_size);

// The place of a column in a row's shape: the column of exactly that name,
// else the last one whose normal name (trimmed, lower-cased) is the same;
// -1 when the row has none.
int ColumnPlace(const datasource::Row& row, std::string_view name);

// The places of a fixed list of columns, worked out once per row shape (all
// rows of one read share their shape) instead of once per row.
class ColumnPlaces {
 public:
  ColumnPlaces() = default;
  explicit ColumnPlaces(std::vector<std::string> names);
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<int>& Of(const datasource::Row& row);

 private:
  std::vector<std::string> names_;
  std::shared_ptr<const datasource::RowShape> shape_;
  bool resolved_ = false;
  std::vector<int> places_;
};

// What the normalisers rewrite, and with which maps.
struct NormalizationRules {
  std::vector<std::string> date_only_columns;
  std::vector<std::string> date_time_columns;
  std::vector<std::string> numeric_columns;
  // Values that two databases spell differently: booleans and flag
  // integers, UUIDs in either case, JSON documents, times of day.
  std::vector<std::string> boolean_columns;
  std::vector<std::string> uuid_columns;
  std::vector<std::string> json_columns;
  std::vector<std::string> time_columns;
  std::optional<config::DateTimeTimezoneMap> timezones;
  std::optional<config::EquivalentValueMap> equivalent_values;
  bool empty_string_as_null = false;
};

// The column lists of the rules, chosen from both table descriptions once
// per run (the operator's date-only columns merged in front of the
// automatic ones); the maps and the blank-as-NULL switch are left unset.
NormalizationRules ColumnRulesFor(const std::vector<datasource::ColumnInfo>& left,
                                  const std::vector<datasource::ColumnInfo>& right,
                                  const std::vector<std::string>& date_only_columns,
                                  const std::vector<std::string>& ignored_columns);

// The five normalisers, each over a list of column names. They rewrite
// canonical texts (and, for blank texts as NULL, the raw value) in place and
// never fail; a value that does not parse keeps its canonical text.
void ApplyDateTimeNormalization(datasource::Row& row, std::span<const std::string> columns,
                                const config::DateTimeTimezoneMap* timezones);
void ApplyDateOnlyNormalization(datasource::Row& row, std::span<const std::string> columns);
void ApplyNumericNormalization(datasource::Row& row, std::span<const std::string> columns);
void ApplyEmptyStringAsNullNormalization(datasource::Row& row,
                                         std::span<const std::string> columns,
                                         EmptyStringTest test);
void ApplyEquivalentValueNormalization(datasource::Row& row, std::span<const std::string> columns,
                                       const config::EquivalentValueMap* equivalents);

// All of them in their order (datetime, date-only, numeric, then booleans,
// UUIDs, JSON documents and times, blank as NULL over `columns` when
// switched on, equivalences over `columns`), with the column places and the
// zone and group lookups resolved once per row shape.
class RowNormalizer {
 public:
  RowNormalizer(NormalizationRules rules, std::vector<std::string> columns,
                EmptyStringTest test);
  RowNormalizer(const RowNormalizer&) = delete;
  RowNormalizer& operator=(const RowNormalizer&) = delete;
  ~RowNormalizer();
  void Apply(datasource::Row& row);

 private:
  struct Op;
  struct Plan;
  const Plan& PlanFor(const datasource::Row& row);
  NormalizationRules rules_;
  std::vector<std::string> columns_;
  EmptyStringTest test_;
  std::unique_ptr<Plan> plan_;
};

// What a keyed stream reads and how it rewrites what it read.
struct RowStreamSpec {
  datasource::Client* client = nullptr;  // borrowed, never closed
  std::string table;
  std::vector<std::string> columns;      // select order
  std::vector<std::string> key_columns;  // key order
  NormalizationRules rules;
  std::string where;  // blank for none
  // How each key part orders (KeyOrderFor, PairKeyOrder); parts beyond it
  // order by value. The two streams of a merge share one.
  std::vector<datasource::KeyOrder> key_order;
  // Key parts this side reads in case-folded order (CaseFoldedKeys).
  std::vector<bool> fold_case;
};

// One table read page by page in key order. Every row is normalised once,
// as it is read, and every page is checked by the page guard: on every full
// page the rows of its last key are counted (unless the database proves the
// key unique and that row alone carries it, or the client reads the table
// in one ordered read kept from page to page and has seen past the page:
// datasource::PageCursor), and a key group that goes on
// beyond the page is left to the next page, which then starts with it and
// holds it whole; only a group of more rows than a page fails the read. So
// no key group ever spans two pages.
//
// While one page is being consumed the next one is read, normalised and
// guarded on a thread of its own, so that the two sides of a merge are read
// at once and the merge itself overlaps the reads. A stream therefore holds
// at most two pages: the one being consumed and the one in flight. A page
// consumed goes back to the reader, which builds the page after next in its
// rows, keeping their storage. Errors of the page read ahead surface when
// the stream reaches that page, exactly where a read on demand would fail.
//
// Threads: a stream is used by one thread at a time, its owner. The reader
// thread touches only the client (FetchPageInto, CountRowsForKey,
// KeyIsUnique), the normaliser and the page in flight, handed over under
// the reader's lock; its client calls overlap whatever the owner does with
// the same client, which client.h allows. The stream's own client calls come one at a time,
// in the same order. The client and the context given to Peek and Next
// must outlive the stream: the page in flight is read with them until the
// destructor has joined the thread. A row that Peek shows, and the rows of
// its page, stay valid until the next Peek or Next that moves the stream
// past that page.
class RowIterator {
 public:
  RowIterator(RowStreamSpec spec, int64_t batch_size, StreamVariant variant);
  RowIterator(const RowIterator&) = delete;
  RowIterator& operator=(const RowIterator&) = delete;
  // Waits for the page in flight, if any.
  ~RowIterator();

  // Starts reading the first page on the stream's own thread, so that both
  // sides of a merge, and whatever the caller does meanwhile, wait for one
  // round trip instead of one after the other. Without it the first Peek
  // or Next reads the first page on demand.
  void Start(const Context& ctx);
  // Peek, Next and HeadIsAlone run for every row a merge meets: inline, so
  // that only the turn to the next page is a call.
  // The next row without consuming it; nullptr at the end of the stream.
  [[gnu::always_inline]] kelpotter::Result<const datasource::Row*> Peek(const Context& ctx) {
    KO_TRY(Ensure(ctx));
    if (done_) return nullptr;
    if (position_ + 2 * kAhead < page_.size()) page_[position_ + 2 * kAhead].Prefetch<false>();
    if (position_ + kAhead < page_.size()) page_[position_ + kAhead].PrefetchTexts();
    return &page_[position_];
  }
  // Consumes the next row, moved into *out when out is given; false at the
  // end of the stream.
  [[gnu::always_inline]] kelpotter::Result<bool> Next(const Context& ctx,
                                                      datasource::Row* out = nullptr) {
    KO_TRY(Ensure(ctx));
    if (done_) return false;
    if (out) *out = std::move(page_[position_]);
    ++position_;
    ++processed_;
    return true;
  }
  // Whether the row Peek shows is the only one of its key: no group spans
  // two pages, so the page it is on tells. False at the end of the stream.
  [[gnu::always_inline]] kelpotter::Result<bool> HeadIsAlone() const {
    if (done_ || position_ >= page_.size()) return false;
    if (position_ + 1 == page_.size()) return true;
    KO_TRY(int c, datasource::CompareKeys(page_[position_ + 1].KeyRaw, page_[position_].KeyRaw,
                                          key_order_));
    return c != 0;
  }
  // Rows consumed by Next so far.
  int64_t Processed() const { return processed_; }
  int64_t PageSize() const { return page_size_; }
  std::span<const datasource::KeyOrder> KeyOrder() const { return key_order_; }

 private:
  // What reading one page needs, at a fixed address for the thread that
  // reads ahead. Only one page is read at a time.
  class Reader;
  using Page = std::vector<datasource::Row>;
  // How far ahead of the merge a row's cells are asked for.
  static constexpr size_t kAhead = 4;

  kelpotter::Result<void> Ensure(const Context& ctx) {
    if (done_ || position_ < page_.size()) return {};
    return TurnPage(ctx);
  }
  // Takes the page read ahead (or reads it now) once the current one is
  // consumed.
  kelpotter::Result<void> TurnPage(const Context& ctx);

  int64_t page_size_;
  std::vector<datasource::KeyOrder> key_order_;
  std::unique_ptr<Reader> reader_;
  bool ahead_ = false;  // the reader is reading the next page
  Page page_;
  size_t position_ = 0;
  std::vector<datasource::Value> after_key_;
  int64_t processed_ = 0;
  bool done_ = false;
};

// The rows of the key both streams stand at, from each stream, in stream
// order. Callers call it only when the current keys are equal; when either
// stream is at its end, both lists come back empty. The lists are cleared
// first, so a caller can reuse them from group to group.
kelpotter::Result<void> CollectAlignedKeyGroup(const Context& ctx, RowIterator& left,
                                               RowIterator& right,
                                               std::vector<datasource::Row>& left_rows,
                                               std::vector<datasource::Row>& right_rows);

// The consecutive rows of one stream whose key equals `key` (which may be
// the KeyRaw of the stream's current row).
kelpotter::Result<void> CollectKeyGroup(const Context& ctx, RowIterator& stream,
                                        std::span<const datasource::Value> key,
                                        std::vector<datasource::Row>& rows);

using Digest = std::array<unsigned char, 32>;

struct DigestHash {
  size_t operator()(const Digest& d) const noexcept;
};

// SHA-256 over "name:text\0" for each column in list order, fed piece by
// piece. One signer reuses its digest context from row to row.
class RowSigner {
 public:
  RowSigner();
  ~RowSigner();
  RowSigner(const RowSigner&) = delete;
  RowSigner& operator=(const RowSigner&) = delete;
  // names[i] is hashed with the text at places[i] (-1: empty text).
  Digest Sign(std::span<const std::string> names, const datasource::Row& row,
              std::span<const int> places, SignatureTexts texts);

 private:
  void* ctx_;  // EVP_MD_CTX
  std::string scratch_;  // texts made for the row being signed
  std::string message_;  // what is digested for the row being signed
};

std::string DigestHex(const Digest& digest);

// 64 lower-case hex digits over the texts under exactly the given names.
std::string RowSignature(std::span<const std::string> columns, const datasource::Row& row,
                         SignatureTexts texts = SignatureTexts::kCanonical);

// The rows at the head of the two streams of a keyed merge and their key
// order: order < 0 takes the left row next, > 0 the right row, 0 a key
// group of both. A side at its end is null (order then stays 0).
struct MergeHead {
  const datasource::Row* left = nullptr;
  const datasource::Row* right = nullptr;
  int order = 0;
};
// The failure of a merge whose two head keys could not be ordered.
Error MergeKeysFailed(const MergeHead& head, Error cause);
// Inline, with the stream's own steps: the merge calls it for every row.
[[gnu::always_inline]] inline kelpotter::Result<MergeHead> PeekMergeHead(const Context& ctx,
                                                                          RowIterator& left,
                                                                          RowIterator& right) {
  MergeHead head;
  KO_TRY_WRAP("read left rows", head.left, left.Peek(ctx));
  KO_TRY_WRAP("read right rows", head.right, right.Peek(ctx));
  if (head.left && head.right) {
    auto c = datasource::CompareKeys(head.left->KeyRaw, head.right->KeyRaw, left.KeyOrder());
    if (!c) return std::unexpected(MergeKeysFailed(head, std::move(c).error()));
    head.order = *c;
  }
  return head;
}

// The key order of one table's key columns, each part by its column's type
// (datasource::KeyOrderOfType).
std::vector<datasource::KeyOrder> KeyOrderFor(const std::vector<datasource::ColumnInfo>& columns,
                                              const std::vector<std::string>& keys);

// The key order of a merge: a part orders by value only where its column is
// a number on both sides, and byte by byte where it is not a number on
// either side (a side whose driver names no type takes the other's order).
// A key column that is a number on one side only is refused: the two
// databases would deliver it in different orders (numbers by value, text
// by its collation), and no merge of the two streams could pair its rows.
kelpotter::Result<std::vector<datasource::KeyOrder>> PairKeyOrder(
    const std::vector<datasource::ColumnInfo>& left, const std::vector<datasource::ColumnInfo>& right,
    const std::vector<std::string>& left_keys, const std::vector<std::string>& right_keys);

// Where a key part pairs a MariaDB UUID column with a PostgreSQL column or
// another MariaDB UUID (order kUuid), the merge takes MariaDB's own UUID
// order instead (kUuidSegments), and both clients are told
// (Client::OrderKeysAs): MariaDB orders its UUID type by the value's
// segments, which its index holds, where an order by the text would sort
// the whole table for every page; a PostgreSQL side sorts once in that
// order. Other pairs keep their order.
void PreferUuidSegmentOrder(std::vector<datasource::KeyOrder>& order, datasource::Client& left,
                            const std::string& left_table,
                            const std::vector<datasource::ColumnInfo>& left_columns,
                            const std::vector<std::string>& left_keys, datasource::Client& right,
                            const std::string& right_table,
                            const std::vector<datasource::ColumnInfo>& right_columns,
                            const std::vector<std::string>& right_keys);
// The same for the one table of a dedupe: its MariaDB UUID key parts.
void PreferUuidSegmentOrder(std::vector<datasource::KeyOrder>& order, datasource::Client& client,
                            const std::string& table,
                            const std::vector<datasource::ColumnInfo>& columns,
                            const std::vector<std::string>& keys);

// The key parts of one side that its read must order by their case-folded
// text: a text column paired with a UUID (order kUuid), which may hold
// UUIDs in upper, lower or mixed case.
std::vector<bool> CaseFoldedKeys(std::span<const datasource::KeyOrder> order,
                                 const std::vector<datasource::ColumnInfo>& columns,
                                 const std::vector<std::string>& keys);

// Reads the table's catalogue (empty when the client reads none) and refuses
// a key column whose collation does not order texts byte by byte: the
// database would deliver its keys in another order than the merge pairs
// them in, and count as one key texts that the merge tells apart. `side`
// ("left", "right"; empty for the one table of a dedupe) names the table in
// the message, which names the column, its collation and a fix.
kelpotter::Result<std::vector<datasource::CatalogueColumn>> CheckKeyCollations(
    const Context& ctx, datasource::Client& client, const std::string& table,
    const std::vector<std::string>& keys, std::string_view side);

// left() on the calling thread and right() on a thread of its own, at once
// (one after the other when no thread can be had); returns once both are
// done. Each side must use its own client, or calls that client.h lets
// overlap.
template <typename L, typename R>
void BothSides(L&& left, R&& right) {
  std::thread thread;
  (void)base::StartThread(thread, [&] { right(); });
  left();
  if (thread.joinable()) {
    thread.join();
  } else {
    right();
  }
}

// One side of a run read as of one moment: the client's read snapshot
// (Client::PinReadSnapshot) pinned for as long as this lives.
class ReadSnapshot {
 public:
  ReadSnapshot() = default;
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot() { Release(); }
  // `side` ("left", "right"; empty for the one table of a dedupe) names
  // the table in the error.
  kelpotter::Result<void> Pin(const Context& ctx, datasource::Client& client,
                              const std::string& table, std::string_view side);
  void Release() {
    if (client_) std::exchange(client_, nullptr)->ReleaseReadSnapshot();
  }

 private:
  datasource::Client* client_ = nullptr;
};

// Both sides pinned at once.
kelpotter::Result<void> PinBothSides(const Context& ctx, ReadSnapshot& left_pin,
                                     datasource::Client& left, const std::string& left_table,
                                     ReadSnapshot& right_pin, datasource::Client& right,
                                     const std::string& right_table);

// The rows a side's read gave against its count, both of one snapshot: a
// difference means the side was not read as of one moment (its database
// kept no snapshot, or a filter that selects other rows from statement to
// statement), and nothing is planned from such a read.
kelpotter::Result<void> CheckReadAgainstCount(std::string_view side, int64_t counted,
                                              int64_t read);

// The names of both lists in order, each normal name once, as first written.
std::vector<std::string> MergeColumnLists(std::span<const std::string> first,
                                          std::span<const std::string> second);

}  // namespace kelpotter::diff
