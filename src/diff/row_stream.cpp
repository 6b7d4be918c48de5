#include "diff/row_stream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "normalize/normalize.h"
#include "schema/auto_columns.h"
#include "schema/compatibility.h"
#include "schema/filter.h"

namespace kelpotter::diff {

using datasource::Row;
using datasource::RowShape;
using datasource::Value;

int64_t PageSizeFor(int64_t batch_size) { return batch_size < 1 ? 1000 : batch_size; }

// ---------------------------------------------------------------------------
// Column places

namespace {

const std::string kEmpty;

int PlaceInShape(const RowShape& shape, std::string_view name) {
  if (int i = shape.Find(name); i >= 0) return i;
  // Each side reads its columns under its own spelling, while option lists
  // and the compared columns use the operator's or the left side's: names
  // meet in their normal form.
  const std::string normal = schema::NormalizeName(name);
  const auto& names = shape.names();
  for (size_t i = names.size(); i-- > 0;) {
    if (schema::NormalizeName(names[i]) == normal) return static_cast<int>(i);
  }
  return -1;
}

int PlaceIn(const Row& row, std::string_view name) {
  const auto& shape = row.shape();
  if (!shape) return -1;
  int i = PlaceInShape(*shape, name);
  return i >= 0 && static_cast<size_t>(i) < row.size() ? i : -1;
}

}  // namespace

int ColumnPlace(const Row& row, std::string_view name) { return PlaceIn(row, name); }

ColumnPlaces::ColumnPlaces(std::vector<std::string> names) : names_(std::move(names)) {}

const std::vector<int>& ColumnPlaces::Of(const Row& row) {
  if (resolved_ && row.shape() == shape_) return places_;
  shape_ = row.shape();
  resolved_ = true;
  places_.resize(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) places_[i] = PlaceIn(row, names_[i]);
  return places_;
}

// ---------------------------------------------------------------------------
// Normalisers

namespace {

const normalize::Location* ZoneFor(const config::DateTimeTimezoneMap* timezones,
                                   std::string_view column) {
  if (!timezones) return nullptr;
  auto it = timezones->find(schema::NormalizeName(column));
  return it == timezones->end() ? nullptr : &it->second;
}

const config::EquivalentValueGroups* GroupsFor(const config::EquivalentValueMap* equivalents,
                                               std::string_view column) {
  if (!equivalents) return nullptr;
  auto it = equivalents->find(schema::NormalizeName(column));
  return it == equivalents->end() ? nullptr : &it->second;
}

// The display text reduced as a text, for the cells that the checks of its
// callers below leave. Kept out of line: those checks run for every cell of
// every row, and need no text of their own.
template <typename Reduce>
[[gnu::noinline]] void ReduceDisplayAt(Row& row, int place, Reduce reduce) {
  std::string scratch;
  if (auto c = reduce(row.DisplayView(place, scratch))) row.OverrideCanonicalAt(place, std::move(*c));
}

// A typed instant's canonical text already is the UTC instant that its
// display text (RFC 3339 with "Z") would parse back to, whatever the zone
// rule says; a typed instant's date, a float's and an integer's exact
// number likewise come from the value without a text to parse. They are
// most of the cells of a wide table. A text as read (a MariaDB datetime,
// date or decimal) is reduced only when its canonical text is asked for:
// two equal texts are equal under any reduction, and most cells meet an
// equal text.
void DateTimeAt(Row& row, int place, const normalize::Location* zone) {
  if (row.CanonicalAsInstantAt(place)) return;
  if (zone == nullptr && row.DeferDateTimeAt(place)) return;
  ReduceDisplayAt(row, place, [zone](std::string_view text) {
    return normalize::DateTimeCanonicalInLocation(text, zone);
  });
}

void DateOnlyAt(Row& row, int place) {
  if (row.CanonicalAsDateAt(place) || row.DeferDateAt(place)) return;
  ReduceDisplayAt(row, place, [](std::string_view text) { return normalize::DateOnlyCanonical(text); });
}

void NumericAt(Row& row, int place) {
  if (row.CanonicalAsNumberAt(place) || row.DeferNumberAt(place)) return;
  ReduceDisplayAt(row, place, [](std::string_view text) { return normalize::NumericCanonical(text); });
}

// The unsigned number a bit string holds: PostgreSQL's BIT(n) text of 0s
// and 1s, or MariaDB's BIT(n) bytes, most significant first. Its canonical
// text is that of the integer, or for more than 64 bits "bits:" and its hex
// digits without leading zeros, so that the two spellings of one value meet
// whatever their width. nullopt for anything else.
std::optional<std::string> BitStringCanonical(const Value& v, bool as_text) {
  const std::string& s = v.as_text();
  std::vector<bool> bits;
  if (as_text) {
    if (s.size() < 2 || s.find_first_not_of("01") != std::string::npos) return std::nullopt;
    for (char c : s) bits.push_back(c == '1');
  } else {
    if (s.empty()) return std::nullopt;
    for (unsigned char c : s) {
      for (int b = 7; b >= 0; --b) bits.push_back(((c >> b) & 1) != 0);
    }
  }
  size_t first = 0;
  while (first < bits.size() && !bits[first]) ++first;
  if (bits.size() - first <= 64) {
    uint64_t n = 0;
    for (size_t i = first; i < bits.size(); ++i) n = (n << 1) | (bits[i] ? 1 : 0);
    if (n <= 1) return std::string(n == 1 ? "flag:1" : "flag:0");
    return "n:" + std::to_string(n);
  }
  std::string hex;
  size_t lead = (bits.size() - first) % 4;
  if (lead == 0) lead = 4;
  for (size_t i = first; i < bits.size();) {
    int d = 0;
    for (size_t k = 0; k < lead; ++k, ++i) d = (d << 1) | (bits[i] ? 1 : 0);
    hex += "0123456789abcdef"[d];
    lead = 4;
  }
  return "bits:" + hex;
}

// A boolean, or the 0 and 1 of a flag column (an integer, a BIT(1) byte, a
// bit text): true and 1 are one value, any other integer stays a number,
// and a wider bit string compares by the number its bits hold.
void BooleanAt(Row& row, int place) {
  const Value& v = row.RawAt(place);
  std::optional<bool> flag;
  switch (v.kind()) {
    case Value::Kind::kInt:
      if (v.as_int() == 0 || v.as_int() == 1) flag = v.as_int() == 1;
      break;
    case Value::Kind::kUint:
      if (v.as_uint() <= 1) flag = v.as_uint() == 1;
      break;
    case Value::Kind::kBytes:
    case Value::Kind::kText:
      if (v.as_text() == std::string_view("\0", 1) || v.as_text() == "0") flag = false;
      if (v.as_text() == "\x01" || v.as_text() == "1") flag = true;
      if (!flag) {
        if (auto bits = BitStringCanonical(v, v.kind() == Value::Kind::kText)) {
          if (*bits == "flag:0" || *bits == "flag:1") {
            flag = *bits == "flag:1";
          } else {
            row.OverrideCanonicalAt(static_cast<size_t>(place), std::move(*bits));
            return;
          }
        }
      }
      break;
    default: break;
  }
  if (flag) row.CanonicalAsFlagAt(static_cast<size_t>(place), *flag);
}

// The canonical form that `canonical` gives the display text of a value;
// NULL keeps "<null>" (its display text "null" is a JSON document).
template <typename F>
void SpellingAt(Row& row, int place, F canonical) {
  if (row.RawAt(place).is_null()) return;
  std::string scratch;
  if (auto c = canonical(row.DisplayView(place, scratch))) {
    row.OverrideCanonicalAt(place, std::move(*c));
  }
}

bool IsBlankTextCanonical(std::string_view canonical, EmptyStringTest test) {
  if (test == EmptyStringTest::kTrimmed) canonical = base::TrimSpace(canonical);
  return canonical == "s:";
}

void EmptyAsNullAt(Row& row, int place, EmptyStringTest test) {
  std::string scratch;
  if (!IsBlankTextCanonical(row.CanonicalView(place, scratch), test)) return;
  row.OverrideCanonicalAt(place, "<null>");
  const Value& raw = row.RawAt(place);
  // Only a blank text becomes NULL for the writers; another kind whose
  // canonical text looked blank keeps its value.
  if ((raw.kind() == Value::Kind::kText || raw.kind() == Value::Kind::kBytes) &&
      base::TrimSpace(raw.as_text()).empty()) {
    row.SetRawAt(place, Value::Null());
  }
}

void EquivalentAt(Row& row, int place, const config::EquivalentValueGroups& groups) {
  auto it = groups.find(row.CanonicalAt(place));
  if (it == groups.end()) return;
  std::string text;
  text.reserve(3 + it->second.size());
  text.append("eq:").append(it->second);
  row.OverrideCanonicalAt(place, std::move(text));
}

}  // namespace

void ApplyDateTimeNormalization(Row& row, std::span<const std::string> columns,
                                const config::DateTimeTimezoneMap* timezones) {
  for (const auto& c : columns) {
    if (int p = PlaceIn(row, c); p >= 0) DateTimeAt(row, p, ZoneFor(timezones, c));
  }
}

void ApplyDateOnlyNormalization(Row& row, std::span<const std::string> columns) {
  for (const auto& c : columns) {
    if (int p = PlaceIn(row, c); p >= 0) DateOnlyAt(row, p);
  }
}

void ApplyNumericNormalization(Row& row, std::span<const std::string> columns) {
  for (const auto& c : columns) {
    if (int p = PlaceIn(row, c); p >= 0) NumericAt(row, p);
  }
}

void ApplyEmptyStringAsNullNormalization(Row& row, std::span<const std::string> columns,
                                         EmptyStringTest test) {
  for (const auto& c : columns) {
    if (int p = PlaceIn(row, c); p >= 0) EmptyAsNullAt(row, p, test);
  }
}

void ApplyEquivalentValueNormalization(Row& row, std::span<const std::string> columns,
                                       const config::EquivalentValueMap* equivalents) {
  if (!equivalents || equivalents->empty()) return;
  for (const auto& c : columns) {
    const auto* groups = GroupsFor(equivalents, c);
    if (!groups) continue;
    if (int p = PlaceIn(row, c); p >= 0) EquivalentAt(row, p, *groups);
  }
}

NormalizationRules ColumnRulesFor(const std::vector<datasource::ColumnInfo>& left,
                                  const std::vector<datasource::ColumnInfo>& right,
                                  const std::vector<std::string>& date_only_columns,
                                  const std::vector<std::string>& ignored_columns) {
  NormalizationRules rules;
  rules.date_only_columns = MergeColumnLists(
      date_only_columns, schema::AutoDateOnlyColumns(left, right, ignored_columns));
  rules.date_time_columns = schema::AutoDateTimeColumns(left, right, ignored_columns);
  rules.numeric_columns = schema::AutoNumericColumns(left, right, ignored_columns);
  rules.boolean_columns = schema::AutoBooleanColumns(left, right, ignored_columns);
  rules.uuid_columns = schema::AutoUuidColumns(left, right, ignored_columns);
  rules.json_columns = schema::AutoJsonColumns(left, right, ignored_columns);
  rules.time_columns = schema::AutoTimeColumns(left, right, ignored_columns);
  return rules;
}

// One rewrite of one cell. A row's rewrites run in one list, in the order
// of the normalisers (every datetime rewrite, then every date-only one, and
// so on), so that a column named by several rules meets them in that order.
struct RowNormalizer::Op {
  enum class Kind : uint8_t {
    kDateTime, kDateOnly, kNumeric, kBoolean, kUuid, kJson, kTime, kEmptyAsNull, kEquivalent
  };
  Kind kind;
  int place;
  const void* arg = nullptr;  // the zone of kDateTime, the groups of kEquivalent
};

struct RowNormalizer::Plan {
  std::shared_ptr<const RowShape> shape;
  std::vector<Op> ops;
};

RowNormalizer::RowNormalizer(NormalizationRules rules, std::vector<std::string> columns,
                             EmptyStringTest test)
    : rules_(std::move(rules)), columns_(std::move(columns)), test_(test) {}

RowNormalizer::~RowNormalizer() = default;

const RowNormalizer::Plan& RowNormalizer::PlanFor(const Row& row) {
  if (plan_ && plan_->shape == row.shape()) return *plan_;
  auto plan = std::make_unique<Plan>();
  plan->shape = row.shape();
  auto& ops = plan->ops;
  const auto* zones = rules_.timezones ? &*rules_.timezones : nullptr;
  for (const auto& c : rules_.date_time_columns) {
    if (int p = PlaceIn(row, c); p >= 0) ops.push_back({Op::Kind::kDateTime, p, ZoneFor(zones, c)});
  }
  auto places = [&](const std::vector<std::string>& columns, Op::Kind kind) {
    for (const auto& c : columns) {
      if (int p = PlaceIn(row, c); p >= 0) ops.push_back({kind, p});
    }
  };
  places(rules_.date_only_columns, Op::Kind::kDateOnly);
  places(rules_.numeric_columns, Op::Kind::kNumeric);
  places(rules_.boolean_columns, Op::Kind::kBoolean);
  places(rules_.uuid_columns, Op::Kind::kUuid);
  places(rules_.json_columns, Op::Kind::kJson);
  places(rules_.time_columns, Op::Kind::kTime);
  if (rules_.empty_string_as_null) places(columns_, Op::Kind::kEmptyAsNull);
  if (rules_.equivalent_values && !rules_.equivalent_values->empty()) {
    for (const auto& c : columns_) {
      const auto* groups = GroupsFor(&*rules_.equivalent_values, c);
      if (!groups) continue;
      if (int p = PlaceIn(row, c); p >= 0) ops.push_back({Op::Kind::kEquivalent, p, groups});
    }
  }
  plan_ = std::move(plan);
  return *plan_;
}

void RowNormalizer::Apply(Row& row) {
  for (const Op& op : PlanFor(row).ops) {
    switch (op.kind) {
      case Op::Kind::kDateTime:
        DateTimeAt(row, op.place, static_cast<const normalize::Location*>(op.arg));
        break;
      case Op::Kind::kDateOnly: DateOnlyAt(row, op.place); break;
      case Op::Kind::kNumeric: NumericAt(row, op.place); break;
      case Op::Kind::kBoolean: BooleanAt(row, op.place); break;
      case Op::Kind::kUuid: SpellingAt(row, op.place, normalize::UuidCanonical); break;
      case Op::Kind::kJson: SpellingAt(row, op.place, normalize::JsonCanonical); break;
      case Op::Kind::kTime: SpellingAt(row, op.place, normalize::TimeCanonical); break;
      case Op::Kind::kEmptyAsNull: EmptyAsNullAt(row, op.place, test_); break;
      case Op::Kind::kEquivalent:
        EquivalentAt(row, op.place, *static_cast<const config::EquivalentValueGroups*>(op.arg));
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// The keyed stream

class RowIterator::Reader {
 public:
  Reader(RowStreamSpec spec, int64_t page_size, StreamVariant variant)
      : spec_(std::move(spec)),
        variant_(variant),
        page_size_(page_size),
        normalizer_(spec_.rules, spec_.columns, variant.empty_test),
        prepare_([this](Row& row) { normalizer_.Apply(row); }) {}

  ~Reader() {
    if (!thread_.joinable()) return;
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    wake_.SignalAll();
    thread_.join();
  }

  // The page after `after_key` (the first page when it is empty),
  // normalised and guarded, read into the spare page when there is one.
  kelpotter::Result<Page> Read(const Context& ctx, std::span<const Value> after_key) {
    const int limit = static_cast<int>(std::min<int64_t>(page_size_, INT_MAX));
    Page page;
    {
      base::MutexLock lock(mu_);
      page = std::move(spare_);
    }
    // Each row is normalised as it is built: normalised after the page,
    // every cell would come back from memory once more.
    KO_TRY(spec_.client->FetchPageInto(ctx, spec_.table, spec_.columns, spec_.key_columns,
                                       spec_.where, after_key, limit, spec_.fold_case, page,
                                       prepare_, &cursor_));
    KO_TRY(CheckResumedGroup(page));
    KO_TRY(std::optional<int64_t> trailing, TrailingRun(page));
    if (!trailing) {
      resumed_.reset();
      return page;
    }
    const Row& last = page.back();
    // A read kept open has seen past the page: nothing need count the
    // group, unless its count is to be shown.
    const bool seen_past = cursor_ != nullptr;
    bool proved = seen_past && cursor_->LastGroupWhole();
    if (!proved && *trailing == 1) {
      KO_TRY(proved, KeyProvedUnique(ctx));
    }
    if (proved) {
      resumed_.reset();
      return page;
    }
    if (seen_past && static_cast<size_t>(*trailing) < page.size()) {
      resumed_ = Resumed{last.KeyRaw, last.Key};
      page.erase(page.end() - *trailing, page.end());
      return page;
    }
    KO_TRY_WRAP("count duplicate key group", int64_t count,
                Folded() ? spec_.client->CountRowsForKeyCaseFolded(ctx, spec_.table,
                                                                   spec_.key_columns, last.KeyRaw,
                                                                   spec_.where, spec_.fold_case)
                         : spec_.client->CountRowsForKey(ctx, spec_.table, spec_.key_columns,
                                                         last.KeyRaw, spec_.where));
    resumed_.reset();
    if (count <= *trailing) return page;
    if (static_cast<size_t>(*trailing) >= page.size()) return Fail(GuardMessage(last, count));
    // The group goes on past this page. Its rows here are left to the next
    // page, which starts right after the key before them and so holds the
    // whole group.
    resumed_ = Resumed{last.KeyRaw, last.Key};
    page.erase(page.end() - *trailing, page.end());
    return page;
  }

  // A page the stream is done with, whose rows the next read builds again
  // in place. Never called while a read is in flight.
  void Recycle(Page page) {
    base::MutexLock lock(mu_);
    spare_ = std::move(page);
  }

  // Starts reading the page after `after_key` on the reader's own thread
  // (one thread for the stream's life, so that its allocations stay warm).
  // False when no thread can be had: the caller then reads on demand.
  bool ReadAhead(const Context& ctx, std::vector<Value> after_key) {
    if (!thread_.joinable()) {
      if (!base::StartThread(thread_, [this] { Loop(); })) return false;
    }
    {
      base::MutexLock lock(mu_);
      ctx_ = &ctx;
      after_ = std::move(after_key);
      requested_ = true;
    }
    wake_.SignalAll();
    return true;
  }

  // The page that ReadAhead started, once it is in.
  kelpotter::Result<Page> TakeAhead() {
    base::MutexLock lock(mu_);
    wake_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return ready_.has_value(); });
    Result<Page> out = std::move(*ready_);
    ready_.reset();
    return out;
  }

 private:
  void Loop() KO_EXCLUDES(mu_) {
    for (;;) {
      const Context* ctx = nullptr;
      std::vector<Value> after;
      {
        base::MutexLock lock(mu_);
        wake_.Wait(mu_, [this]() KO_REQUIRES(mu_) { return stop_ || requested_; });
        if (!requested_) return;
        requested_ = false;
        ctx = ctx_;
        after = std::move(after_);
      }
      Result<Page> page = Read(*ctx, after);
      base::MutexLock lock(mu_);
      ready_.emplace(std::move(page));
      wake_.SignalAll();
    }
  }

  // The page guard's first half: on a full page, the number of rows at
  // its end that carry its last key; nothing on a page that is not full.
  kelpotter::Result<std::optional<int64_t>> TrailingRun(const Page& page) const;
  // The guard's failure when the database holds more rows of one key than
  // a page holds.
  Error GuardMessage(const Row& last, int64_t count) const;
  // The page after one whose last group was left to it must start with
  // that group: the database skips every row that its collation finds
  // equal to the after-key, and a row it counted with that key but that
  // differs from it byte by byte would otherwise be lost unseen.
  kelpotter::Result<void> CheckResumedGroup(const Page& page) const;
  // Whether the database proves that no two rows share a key, so that a
  // full page whose last row alone carries its key holds its whole group
  // without a count. Asked once per stream. A case-folded part calls more
  // texts equal than any index of its column does, so it is never proved.
  // A catalogue that cannot be read fails the read with its error, rather
  // than leaving every later page to be counted unsaid.
  kelpotter::Result<bool> KeyProvedUnique(const Context& ctx) {
    if (!key_unique_) {
      if (Folded()) {
        key_unique_ = false;
      } else {
        KO_TRY_WRAP("read the key's unique indexes", key_unique_,
                    spec_.client->KeyIsUnique(ctx, spec_.table, spec_.key_columns));
      }
    }
    return *key_unique_;
  }
  // Whether any key part is read case-folded, and so counted so.
  bool Folded() const {
    return std::ranges::find(spec_.fold_case, true) != spec_.fold_case.end();
  }

  // Used by whichever thread reads the current page: the reader's own
  // thread between ReadAhead and TakeAhead, the stream's caller otherwise.
  // The hand-over through mu_ orders the two, so these need no lock.
  RowStreamSpec spec_;
  StreamVariant variant_;
  int64_t page_size_;
  RowNormalizer normalizer_;
  datasource::RowPrepare prepare_;
  // The key of the group that the last page read left to the next one.
  struct Resumed {
    std::vector<Value> key;
    std::string text;
  };
  std::optional<Resumed> resumed_;
  std::optional<bool> key_unique_;  // KeyProvedUnique, once asked
  // The client's ordered read kept from page to page, where it keeps one.
  std::unique_ptr<datasource::PageCursor> cursor_;

  base::Mutex mu_;
  base::CondVar wake_;
  bool requested_ KO_GUARDED_BY(mu_) = false;
  bool stop_ KO_GUARDED_BY(mu_) = false;
  const Context* ctx_ KO_GUARDED_BY(mu_) = nullptr;
  std::vector<Value> after_ KO_GUARDED_BY(mu_);
  std::optional<Result<Page>> ready_ KO_GUARDED_BY(mu_);
  Page spare_ KO_GUARDED_BY(mu_);
  std::thread thread_;  // last: stopped before the members it uses go
};

RowIterator::RowIterator(RowStreamSpec spec, int64_t batch_size, StreamVariant variant)
    : page_size_(PageSizeFor(batch_size)),
      key_order_(spec.key_order),
      reader_(std::make_unique<Reader>(std::move(spec), page_size_, variant)) {}

RowIterator::~RowIterator() = default;

void RowIterator::Start(const Context& ctx) {
  if (ahead_ || done_ || processed_ > 0 || !page_.empty()) return;
  ahead_ = reader_->ReadAhead(ctx, after_key_);
}

kelpotter::Result<void> RowIterator::TurnPage(const Context& ctx) {
  // A failed read leaves after_key_ where it was: a later call reads that
  // page again, on demand.
  Result<Page> next = ahead_ ? reader_->TakeAhead() : reader_->Read(ctx, after_key_);
  ahead_ = false;
  if (!next) return std::unexpected(std::move(next).error());
  // The spent page goes back to the reader, which builds the next page
  // but one in its rows.
  reader_->Recycle(std::exchange(page_, std::move(*next)));
  position_ = 0;
  if (page_.empty()) {
    done_ = true;
    return {};
  }
  after_key_ = page_.back().KeyRaw;
  // The next page starts strictly after this page's last key; it is read
  // now, while this one is consumed.
  ahead_ = reader_->ReadAhead(ctx, after_key_);
  return {};
}

kelpotter::Result<std::optional<int64_t>> RowIterator::Reader::TrailingRun(
    const Page& page) const {
  const size_t n = page.size();
  // Every full page is checked, also when its last row alone carries its
  // key and when a page holds one row: the next page starts strictly after
  // that key, so rows of it beyond this page would never be seen.
  if (static_cast<int64_t>(n) != page_size_) return std::nullopt;
  const Row& last = page.back();
  int64_t trailing = 1;
  if (n > 1) {
    auto c = datasource::CompareKeys(page[n - 2].KeyRaw, last.KeyRaw, spec_.key_order);
    if (!c) return FailWrap("compare paged key boundary", std::move(c).error());
    if (*c == 0) {
      trailing = 2;
      for (size_t i = n - 2; i-- > 0;) {
        auto e = datasource::CompareKeys(page[i].KeyRaw, last.KeyRaw, spec_.key_order);
        if (!e) return FailWrap("compare trailing duplicate key boundary", std::move(e).error());
        if (*e != 0) break;
        ++trailing;
      }
    }
  }
  return trailing;
}

namespace {

// The database counts and skips keys by its collation, the pages by bytes:
// under a case- or accent-insensitive collation 'A' and 'a' count as one
// key, and no page size makes them one group.
void AddCollationHint(const Row& row, std::string& message) {
  bool text_key = std::ranges::any_of(
      row.KeyRaw, [](const datasource::Value& v) { return v.kind() == datasource::Value::Kind::kText; });
  if (text_key) {
    message +=
        "; if the key column's collation treats different texts as equal (case-, accent- or "
        "trailing-space-insensitive), use a numeric key or a binary collation for the key "
        "columns (for example COLLATE \"C\" on PostgreSQL, utf8mb4_0900_bin on MySQL 8, "
        "utf8mb4_nopad_bin on MariaDB, Latin1_General_BIN2 on SQL Server)";
  }
}

}  // namespace

Error RowIterator::Reader::GuardMessage(const Row& last, int64_t count) const {
  std::string message = fmt::format(
      "duplicate key group {} holds {} rows and exceeds the fetch window of {} row{}; increase "
      "{} or use a more specific key",
      base::Quote(last.Key), count, page_size_, page_size_ == 1 ? "" : "s",
      variant_.guard_option);
  AddCollationHint(last, message);
  return Error(std::move(message));
}

kelpotter::Result<void> RowIterator::Reader::CheckResumedGroup(const Page& page) const {
  if (!resumed_) return {};
  if (!page.empty()) {
    auto c = datasource::CompareKeys(page.front().KeyRaw, resumed_->key, spec_.key_order);
    if (!c) return FailWrap("compare resumed key group", std::move(c).error());
    if (*c == 0) return {};
  }
  Row shown;
  shown.KeyRaw = resumed_->key;
  std::string message = fmt::format(
      "duplicate key group {} was not read again after the page boundary it crossed: the "
      "database counts rows under that key that differ from it",
      base::Quote(resumed_->text));
  AddCollationHint(shown, message);
  return Fail(std::move(message));
}

// ---------------------------------------------------------------------------
// Key groups

namespace {

// Takes the rows of one key from one stream; the first row is compared with
// `key`, the later ones with the first row taken (equal to it), so `key`
// may point into the row that the first Next moves out.
kelpotter::Result<void> TakeGroup(const Context& ctx, RowIterator& stream,
                                  std::span<const Value> key, std::vector<Row>& rows,
                                  std::string_view read_context, std::string_view compare_context,
                                  std::string_view advance_context) {
  for (;;) {
    auto peeked = stream.Peek(ctx);
    if (!peeked) return FailWrap(std::string(read_context), std::move(peeked).error());
    const Row* row = *peeked;
    if (!row) return {};
    std::span<const Value> group = rows.empty() ? key : std::span<const Value>(rows.front().KeyRaw);
    // A row is equal to its own key: the left group starts with the row
    // whose key it is.
    if (group.empty() || group.data() != row->KeyRaw.data()) {
      auto c = datasource::CompareKeys(row->KeyRaw, group, stream.KeyOrder());
      if (!c) return FailWrap(std::string(compare_context), std::move(c).error());
      if (*c != 0) return {};
    }
    rows.emplace_back();
    auto moved = stream.Next(ctx, &rows.back());
    if (!moved) {
      rows.pop_back();
      return FailWrap(std::string(advance_context), std::move(moved).error());
    }
  }
}

}  // namespace

kelpotter::Result<void> CollectAlignedKeyGroup(const Context& ctx, RowIterator& left,
                                               RowIterator& right, std::vector<Row>& left_rows,
                                               std::vector<Row>& right_rows) {
  left_rows.clear();
  right_rows.clear();
  KO_TRY_WRAP("read left aligned rows", const Row* l, left.Peek(ctx));
  KO_TRY_WRAP("read right aligned rows", const Row* r, right.Peek(ctx));
  if (!l || !r) return {};
  // The group key is the left row's key; it is read from the first left row
  // taken, so nothing needs copying.
  KO_TRY(TakeGroup(ctx, left, l->KeyRaw, left_rows, "read left aligned rows",
                   "compare left aligned rows", "advance left aligned rows"));
  KO_TRY(TakeGroup(ctx, right, left_rows.front().KeyRaw, right_rows, "read right aligned rows",
                   "compare right aligned rows", "advance right aligned rows"));
  return {};
}

kelpotter::Result<void> CollectKeyGroup(const Context& ctx, RowIterator& stream,
                                        std::span<const Value> key, std::vector<Row>& rows) {
  rows.clear();
  return TakeGroup(ctx, stream, key, rows, "read grouped rows", "compare grouped rows",
                   "advance grouped rows");
}

// ---------------------------------------------------------------------------
// Signatures

size_t DigestHash::operator()(const Digest& d) const noexcept {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);  // the digest is already uniform
  return h;
}

namespace {

// SHA-256 fetched from its provider once: handing EVP_DigestInit_ex the
// built-in EVP_sha256() makes it look the implementation up again under
// the provider store's lock for every row signed.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

}  // namespace

RowSigner::RowSigner() : ctx_(EVP_MD_CTX_new()) {}
RowSigner::~RowSigner() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Digest RowSigner::Sign(std::span<const std::string> names, const Row& row,
                       std::span<const int> places, SignatureTexts texts) {
  // The whole message is gathered first and digested in one update: a row
  // is a few short texts, and an update per piece costs more than the
  // hashing itself.
  message_.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    const int p = i < places.size() ? places[i] : -1;
    const std::string_view text = p < 0 ? std::string_view(kEmpty)
                                  : texts == SignatureTexts::kCanonical
                                      ? row.CanonicalView(p, scratch_)
                                      : row.DisplayView(p, scratch_);
    message_ += names[i];
    message_ += ':';
    message_ += text;
    message_ += '\0';
  }
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestInit_ex(ctx, Sha256(), nullptr);
  EVP_DigestUpdate(ctx, message_.data(), message_.size());
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

std::string DigestHex(const Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

std::string RowSignature(std::span<const std::string> columns, const Row& row,
                         SignatureTexts texts) {
  // Exactly the given names: a canonical text stored under a name that is
  // not a result column counts too.
  std::vector<std::string> values;
  values.reserve(columns.size());
  for (const auto& c : columns) {
    if (texts == SignatureTexts::kCanonical) {
      values.push_back(row.CanonicalValue(c));
    } else {
      values.push_back(row.DisplayValue(c).value_or(std::string()));
    }
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static const unsigned char kColon = ':';
  static const unsigned char kZero = 0;
  EVP_DigestInit_ex(ctx, Sha256(), nullptr);
  for (size_t i = 0; i < columns.size(); ++i) {
    EVP_DigestUpdate(ctx, columns[i].data(), columns[i].size());
    EVP_DigestUpdate(ctx, &kColon, 1);
    EVP_DigestUpdate(ctx, values[i].data(), values[i].size());
    EVP_DigestUpdate(ctx, &kZero, 1);
  }
  Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return DigestHex(out);
}

namespace {

// The type of a key column as a description names it; empty when it has no
// such column.
std::string KeyType(const std::vector<datasource::ColumnInfo>& columns, const std::string& key) {
  const std::string normal = schema::NormalizeName(key);
  std::string type;
  for (const auto& c : columns) {
    if (schema::NormalizeName(c.Name) == normal) type = c.DatabaseType;
  }
  return type;
}

// The order of a key part that both databases deliver in its own order but
// in different forms: a date or a datetime as an instant on one side and as
// text on the other, a UUID in either case or as text. Both orders are the
// value's, so the merge follows the value; kBytes for every other pair.
datasource::KeyOrder SameValueOrder(std::string_view left_type, std::string_view right_type) {
  const auto fl = schema::FamilyOf(schema::NormalizeType(left_type));
  const auto fr = schema::FamilyOf(schema::NormalizeType(right_type));
  if (fl == schema::TypeFamily::kDate && fr == schema::TypeFamily::kDate) {
    return datasource::KeyOrder::kDate;
  }
  if (fl == schema::TypeFamily::kDateTime && fr == schema::TypeFamily::kDateTime) {
    return datasource::KeyOrder::kInstant;
  }
  if (schema::IsUuidComparable(left_type, right_type)) return datasource::KeyOrder::kUuid;
  return datasource::KeyOrder::kBytes;
}

}  // namespace

std::vector<datasource::KeyOrder> KeyOrderFor(const std::vector<datasource::ColumnInfo>& columns,
                                              const std::vector<std::string>& keys) {
  std::vector<datasource::KeyOrder> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(datasource::KeyOrderOfType(KeyType(columns, k)));
  return out;
}

kelpotter::Result<std::vector<datasource::KeyOrder>> PairKeyOrder(
    const std::vector<datasource::ColumnInfo>& left, const std::vector<datasource::ColumnInfo>& right,
    const std::vector<std::string>& left_keys, const std::vector<std::string>& right_keys) {
  std::vector<datasource::KeyOrder> out;
  out.reserve(left_keys.size());
  for (size_t i = 0; i < left_keys.size(); ++i) {
    const std::string lt = KeyType(left, left_keys[i]);
    const std::string rt = i < right_keys.size() ? KeyType(right, right_keys[i]) : std::string();
    const auto lo = datasource::KeyOrderOfType(lt);
    const auto ro = datasource::KeyOrderOfType(rt);
    const bool l_named = !base::TrimSpace(lt).empty();
    const bool r_named = !base::TrimSpace(rt).empty();
    if (l_named && r_named && lo != ro) {
      const bool left_number = lo == datasource::KeyOrder::kValue;
      return Fail(fmt::format(
          "key column {} is a number on the {} ({}) but not on the {} ({}): the two databases "
          "deliver it in different orders (numbers by value, text by its collation), so their "
          "rows cannot be paired by key; give the key column the same kind of type on both "
          "sides (both numeric, or both text with a binary collation)",
          base::Quote(left_keys[i]), left_number ? "left" : "right", left_number ? lt : rt,
          left_number ? "right" : "left", left_number ? rt : lt));
    }
    if (l_named && r_named && lo == datasource::KeyOrder::kBytes) {
      out.push_back(SameValueOrder(lt, rt));
    } else {
      out.push_back(l_named ? lo : ro);
    }
  }
  return out;
}

namespace {

bool IsMariaDbUuid(const datasource::Client& client, const std::string& type) {
  return client.Rules().Which() == datasource::DatabaseRules::Database::kMySQL &&
         base::EqualFold(base::TrimSpace(type), "UUID");
}

}  // namespace

void PreferUuidSegmentOrder(std::vector<datasource::KeyOrder>& order, datasource::Client& left,
                            const std::string& left_table,
                            const std::vector<datasource::ColumnInfo>& left_columns,
                            const std::vector<std::string>& left_keys, datasource::Client& right,
                            const std::string& right_table,
                            const std::vector<datasource::ColumnInfo>& right_columns,
                            const std::vector<std::string>& right_keys) {
  using Database = datasource::DatabaseRules::Database;
  bool changed = false;
  for (size_t i = 0; i < order.size() && i < left_keys.size() && i < right_keys.size(); ++i) {
    if (order[i] != datasource::KeyOrder::kUuid) continue;
    const bool l = IsMariaDbUuid(left, KeyType(left_columns, left_keys[i]));
    const bool r = IsMariaDbUuid(right, KeyType(right_columns, right_keys[i]));
    // The other side must order in it too: PostgreSQL can, by an
    // expression; a MariaDB text column or SQL Server keep the text order.
    const bool l_can = l || left.Rules().Which() == Database::kPostgres;
    const bool r_can = r || right.Rules().Which() == Database::kPostgres;
    if ((l || r) && l_can && r_can) {
      order[i] = datasource::KeyOrder::kUuidSegments;
      changed = true;
    }
  }
  if (!changed) return;
  left.OrderKeysAs(left_table, left_keys, order);
  right.OrderKeysAs(right_table, right_keys, order);
}

void PreferUuidSegmentOrder(std::vector<datasource::KeyOrder>& order, datasource::Client& client,
                            const std::string& table,
                            const std::vector<datasource::ColumnInfo>& columns,
                            const std::vector<std::string>& keys) {
  bool changed = false;
  for (size_t i = 0; i < order.size() && i < keys.size(); ++i) {
    if (!IsMariaDbUuid(client, KeyType(columns, keys[i]))) continue;
    order[i] = datasource::KeyOrder::kUuidSegments;
    changed = true;
  }
  if (changed) client.OrderKeysAs(table, keys, order);
}

std::vector<bool> CaseFoldedKeys(std::span<const datasource::KeyOrder> order,
                                 const std::vector<datasource::ColumnInfo>& columns,
                                 const std::vector<std::string>& keys) {
  std::vector<bool> out(keys.size(), false);
  for (size_t i = 0; i < keys.size() && i < order.size(); ++i) {
    out[i] = (order[i] == datasource::KeyOrder::kUuid ||
              order[i] == datasource::KeyOrder::kUuidSegments) &&
             schema::FamilyOf(schema::NormalizeType(KeyType(columns, keys[i]))) ==
                 schema::TypeFamily::kText;
  }
  return out;
}

kelpotter::Result<std::vector<datasource::CatalogueColumn>> CheckKeyCollations(
    const Context& ctx, datasource::Client& client, const std::string& table,
    const std::vector<std::string>& keys, std::string_view side) {
  // "the left table", or "the table" of an engine that reads one.
  const std::string the_table = side.empty() ? "the table" : fmt::format("the {} table", side);
  auto catalogue = client.ColumnCatalogue(ctx, table);
  if (!catalogue) {
    return FailWrap(fmt::format("read {}'s column catalogue", the_table),
                    std::move(catalogue).error());
  }
  for (const auto& key : keys) {
    const std::string normal = schema::NormalizeName(key);
    for (const auto& c : *catalogue) {
      if (schema::NormalizeName(c.Name) != normal || c.Collation.empty() || c.BinaryCollation) {
        continue;
      }
      return Fail(fmt::format(
          "key column {} of {} uses the collation {}, which does not order and match "
          "texts byte by byte (it may treat upper and lower case, accents or trailing spaces "
          "alike): the rows cannot be paired by key in the order the database delivers them; "
          "give the key column a binary collation (for example COLLATE \"C\" on PostgreSQL, "
          "utf8mb4_0900_bin on MySQL 8, utf8mb4_nopad_bin on MariaDB, Latin1_General_100_BIN2 "
          "on SQL Server, Latin1_General_100_BIN2_UTF8 for a char or varchar key) or use a "
          "numeric key",
          base::Quote(key), the_table, c.Collation));
    }
  }
  return std::move(*catalogue);
}

std::vector<std::string> MergeColumnLists(std::span<const std::string> first,
                                          std::span<const std::string> second) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(first.size() + second.size());
  for (auto list : {first, second}) {
    for (const auto& name : list) {
      if (seen.insert(schema::NormalizeName(name)).second) out.push_back(name);
    }
  }
  return out;
}

Error MergeKeysFailed(const MergeHead& head, Error cause) {
  return Error::Wrap(fmt::format("compare keys {} and {}", base::Quote(head.left->Key),
                                 base::Quote(head.right->Key)),
                     std::move(cause));
}

kelpotter::Result<void> ReadSnapshot::Pin(const Context& ctx, datasource::Client& client,
                                           const std::string& table, std::string_view side) {
  Release();
  auto pinned = client.PinReadSnapshot(ctx, table);
  if (!pinned) {
    return FailWrap(side.empty() ? std::string("begin the read snapshot")
                                 : fmt::format("begin the {} read snapshot", side),
                    std::move(pinned).error());
  }
  if (*pinned) client_ = &client;
  return {};
}

kelpotter::Result<void> PinBothSides(const Context& ctx, ReadSnapshot& left_pin,
                                     datasource::Client& left, const std::string& left_table,
                                     ReadSnapshot& right_pin, datasource::Client& right,
                                     const std::string& right_table) {
  kelpotter::Result<void> l, r;
  BothSides([&] { l = left_pin.Pin(ctx, left, left_table, "left"); },
            [&] { r = right_pin.Pin(ctx, right, right_table, "right"); });
  KO_TRY(std::move(l));
  return r;
}

kelpotter::Result<void> CheckReadAgainstCount(std::string_view side, int64_t counted,
                                              int64_t read) {
  if (counted == read) return {};
  return Fail(fmt::format(
      "the {}table changed while it was read: {} rows counted, {} rows read; nothing is planned "
      "from a table that was not read as of one moment",
      side.empty() ? std::string() : std::string(side) + " ", counted, read));
}

}  // namespace kelpotter::diff
