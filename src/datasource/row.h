// The row model that passes between the datasource layer and the engines.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/prefetch.h"
#include "datasource/column_info.h"
#include "datasource/value.h"

namespace kelpotter::datasource {

// The result columns of one read, shared by every row of that read so that a
// row stores its cells positionally and looks names up without a map of its
// own.
class RowShape {
 public:
  explicit RowShape(std::vector<std::string> names);
  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return names_.size(); }
  // Position of a column by its exact reported name; when a result has two
  // columns of one name, the later one. -1 when absent.
  int Find(std::string_view name) const;
  // Distinct names in sorted byte order, each with the position that holds
  // its value (the later one for repeated names): the order of the
  // serialized "values" map.
  const std::vector<std::pair<std::string, int>>& SortedNames() const { return sorted_; }

 private:
  friend class Row;
  void Rebuild();
  void Append(std::string name);
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> index_;
  std::vector<std::pair<std::string, int>> sorted_;
};

class ScanPlan;
class Rows;

// One fetched row. Cells are stored in result-column order; the map-style
// accessors look a column up by its reported name, letter case included.
//
// A cell keeps its typed value. Its display text and, until a normaliser
// rewrites it, its canonical text are functions of that value, made only
// when asked for: most cells are compared and never shown, and most
// comparisons are settled on the typed values without making any text.
class Row {
 public:
  Row() = default;
  explicit Row(std::shared_ptr<const RowShape> shape);

  std::vector<Value> KeyRaw;  // key values in the order of the key list; not serialized
  std::string Key;            // key text; serialized "key"

  const std::shared_ptr<const RowShape>& shape() const { return shape_; }
  size_t size() const { return cells_.size(); }
  // Asks the processor for the row's cells and key values ahead of their
  // use. A page's rows are built on the reader's thread and compared on the
  // merge's, and each page goes back and forth between the two: by the time
  // either thread comes back to a row, its storage has left that core's
  // caches.
  template <bool kForWrite>
  void Prefetch() const {
    base::Prefetch<kForWrite>(cells_.data(), cells_.size() * sizeof(Cell));
    base::Prefetch<kForWrite>(KeyRaw.data(), KeyRaw.size() * sizeof(Value));
  }
  // The same for the texts the cells hold, once the cells are in: a
  // comparison reads them where the reader left them.
  void PrefetchTexts() const {
    for (const Cell& c : cells_) {
      if (c.raw.kind() == Value::Kind::kText) base::Prefetch(c.raw.as_text().data(), 1);
    }
  }

  // Positional cells (result-column order).
  std::string DisplayAt(size_t i) const;
  // The display text as a view: of the cell's own text where it holds one,
  // else of the text made into `scratch`. Valid while both are unchanged.
  std::string_view DisplayView(size_t i, std::string& scratch) const;
  const Value& RawAt(size_t i) const { return cells_[i].raw; }
  std::string CanonicalAt(size_t i) const;
  std::string_view CanonicalView(size_t i, std::string& scratch) const;
  // Whether cell i of a and cell j of b have equal canonical texts.
  static bool SameCanonical(const Row& a, size_t i, const Row& b, size_t j);
  void SetCell(size_t i, Value raw, std::string display, std::string canonical);
  // Positional forms of the engines' rewrites, for callers that resolved
  // the column's place once per shape. SetRawAt keeps the display and
  // canonical texts.
  void OverrideCanonicalAt(size_t i, std::string text);
  void SetRawAt(size_t i, Value raw);

  // The rewrites of the date-only, datetime and numeric normalisers where
  // the typed value gives their result without a text to parse: true when
  // done, false when the caller must reduce the display text itself.
  // An instant's canonical text already is its UTC moment, an integer's
  // its exact number.
  bool CanonicalAsInstantAt(size_t i);
  bool CanonicalAsDateAt(size_t i);
  bool CanonicalAsNumberAt(size_t i);
  // The boolean normaliser's rewrite of a flag's 0 or 1: "b:false" or
  // "b:true", without a text stored for it.
  void CanonicalAsFlagAt(size_t i, bool flag);
  // The same rewrites for a text cell as read (a MariaDB date, datetime or
  // decimal, a PostgreSQL numeric): its canonical text is the reduction of
  // its text, or the text's own canonical text when the text reads as no
  // such value, made only when asked for. Two cells of one rewrite whose
  // texts are equal are equal without either text being made: the
  // reduction is a function of the text. True when done, false for another
  // cell. A zoneless datetime text is read in UTC.
  bool DeferDateTimeAt(size_t i);
  bool DeferDateAt(size_t i);
  bool DeferNumberAt(size_t i);

  // Map-style access by reported name: nullopt when the row has no such column.
  std::optional<std::string> DisplayValue(std::string_view column) const;
  const Value* RawValue(std::string_view column) const;
  bool HasColumn(std::string_view column) const;

  // The canonical text stored for the column, or empty text when the row
  // holds none; never falls back to the display text.
  std::string CanonicalValue(std::string_view column) const;
  // Stores text as the column's canonical text, in place.
  void OverrideCanonicalValue(std::string_view column, std::string text);

  // Rows built by hand (the engines' tests, the no-key sync): appends a
  // column that the shape does not have yet. Copies the shape on write.
  void Set(std::string_view column, Value raw, std::string display, std::string canonical);

 private:
  friend Result<void> TakeRowValuesInto(Row& row, std::span<Value> cells, const ScanPlan& plan);
  friend Result<void> TakeRowValuesInto(Row& row, Rows& rows, const ScanPlan& plan);
  // The key values and key text of a row whose cells are in; the plan's
  // key columns sit at key_cell (result positions, -1 when absent).
  Result<void> TakeKeys(const ScanPlan& plan, const int* key_cell);
  int Position(std::string_view column) const;

  // What a cell's canonical text is.
  enum class Canon : uint8_t {
    kOfValue,   // the value's own form (NormalizeValue)
    kStored,    // texts_[canonical]
    kNumber,    // the exact number of a finite float's display text
    kDate,      // the UTC calendar date of an instant
    // The reduction of a text value, else its own form, made when asked.
    kDateTimeText,  // DateTimeCanonicalInLocation in UTC
    kDateText,      // DateOnlyCanonical
    kNumberText,    // NumericCanonical
    kTrue,          // "b:true": a flag's 1
    kFalse,         // "b:false": a flag's 0
  };
  // What a cell's display text is.
  enum class Shown : uint8_t {
    kOfValue,  // the value's own text
    kOwn,      // texts_[display]
    kBlank,    // empty text: a cell that no value was stored in
  };
  // A place in texts_. A cell holds at most one text of each kind, and a
  // result has at most a few thousand columns, so 16 bits are plenty.
  using Slot = uint16_t;
  static constexpr Slot kNoSlot = 0xFFFF;  // empty text
  // 48 bytes: the value and what its texts are.
  struct Cell {
    Cell() = default;
    explicit Cell(Value&& v) : raw(std::move(v)) {}
    Value raw;
    Slot canonical = kNoSlot;
    Slot display = kNoSlot;
    Canon canon = Canon::kStored;
    Shown shown = Shown::kBlank;
    // A 32-bit float widened into raw: it displays at its own precision.
    bool float32 = false;
  };
  std::string_view CanonicalOf(const Cell& c, std::string& scratch) const;
  std::string_view TextAt(Slot slot) const;
  void PutText(Slot& slot, std::string text);
  // A plain instant's canonical text as `canon`; false for another cell.
  bool InstantCanonicalAs(size_t i, Canon canon);
  // A text cell as read, its canonical text deferred as `canon`; false for
  // another cell.
  bool DeferTextCanonical(size_t i, Canon canon);

  std::shared_ptr<const RowShape> shape_;
  // One allocation per row for all its cells.
  std::vector<Cell> cells_;
  // The texts that the values do not give: canonical texts a normaliser
  // stored, display texts of hand-built rows and of values replaced after
  // the read.
  std::vector<std::string> texts_;
  // Canonical texts stored for names that are not result columns.
  std::vector<std::pair<std::string, std::string>> extra_canonical_;
};

struct IndexInfo {
  std::string Name;
  std::vector<std::string> Columns;
  bool Unique = false;
  bool Primary = false;
  bool operator==(const IndexInfo&) const = default;
};

struct DuplicateKeyStats {
  int64_t DuplicateGroups = 0;
  int64_t DuplicateRows = 0;
  int64_t MaxGroupSize = 0;
  std::vector<std::string> SampleKeys;
};

enum class MutationKind { kInsert, kUpdate, kDelete };
// "insert", "update", "delete".
std::string_view MutationKindName(MutationKind kind);

struct Mutation {
  MutationKind Kind = MutationKind::kInsert;
  datasource::Row Before;  // the left row as stored (update, delete)
  datasource::Row Row;     // the row to write (insert, update)
  std::vector<Value> KeyValue;  // the key of the row to delete
};

// rows done, rows in the batch, phase name.
using MutationProgressFunc = std::function<void(int64_t done, int64_t total, std::string_view phase)>;

// The three forms of one typed value (normalizeValue).
struct NormalizedValue {
  Value raw;
  std::string display;
  std::string canonical;
};
NormalizedValue NormalizeValue(const Value& v);

// The key columns of one read resolved against its result columns, once per
// read, so that building a row needs no name lookups.
class ScanPlan {
 public:
  // Key columns matched to result columns by lower-cased name; when two
  // result columns match one key, the later one gives its value.
  ScanPlan(std::shared_ptr<const RowShape> shape, std::vector<std::string> key_columns);
  // The same, from a map of lower-cased key name to key position.
  ScanPlan(std::shared_ptr<const RowShape> shape, std::vector<std::string> key_columns,
           const std::unordered_map<std::string, size_t>& key_positions);
  const std::shared_ptr<const RowShape>& shape() const { return shape_; }
  const std::vector<std::string>& key_columns() const { return key_columns_; }
  // Per result column: its place in the key list, or -1.
  const std::vector<int>& column_key() const { return column_key_; }

 private:
  std::shared_ptr<const RowShape> shape_;
  std::vector<std::string> key_columns_;
  std::vector<int> column_key_;
};

// Builds a Row from the current row of a result (scanRowValues).
Result<Row> ScanRowValues(std::span<const Value> cells, const ScanPlan& plan);
// The same, moving the values out of `cells` instead of copying them.
Result<Row> TakeRowValues(std::span<Value> cells, const ScanPlan& plan);
// The same into `row`, which must be empty (default-made or cleared): a
// page builds each row in its own slot instead of moving it there.
Result<void> TakeRowValuesInto(Row& row, std::span<Value> cells, const ScanPlan& plan);
// The same from the current row of a result, whose values are built in the
// row's own cells (Rows::TakeInto). `row` may instead hold a row read
// before, which it replaces in the same storage: a page read again into its
// rows allocates none of it.
Result<void> TakeRowValuesInto(Row& row, Rows& rows, const ScanPlan& plan);
// The same with a map of the lower-cased name of each key column to its
// place in key_columns; resolves the plan for this one row.
Result<Row> ScanRowValues(std::span<const Value> cells, const std::shared_ptr<const RowShape>& shape,
                          const std::vector<std::string>& key_columns,
                          const std::unordered_map<std::string, size_t>& key_positions);

std::string FormatKey(const std::vector<std::string>& key_columns,
                      const std::vector<std::string>& key_display);
// The text of a value in messages and samples.
std::string FormatQueryValue(const Value& v);
// The float text form: shortest round trip, %g-like exponent rules.
std::string FormatFloat64(double d);
std::string FormatFloat32(float f);

// How one key part orders texts. Numbers of any kind always order by
// value, instants by moment; kValue also orders texts that read as numbers
// by their value (a PostgreSQL or MariaDB decimal arrives as text), kBytes
// orders every text byte by byte, as a text column does under a binary
// collation.
//
// The other three serve a key column whose two databases deliver one value
// in two forms (PostgreSQL an instant, MariaDB its text; a UUID in either
// case), so that the merge pairs the key exactly where the value columns
// would compare equal: kDate orders by the calendar date in UTC (an
// instant's date, the date a text spells), kInstant by the moment (a
// zoneless text read in UTC), kUuid texts byte by byte after ASCII letters
// are lower-cased. A value that gives no such form falls back to kBytes.
//
// kUuidSegments is MariaDB's own order of its UUID type (UuidSegmentText),
// which its index holds: a pair with a MariaDB UUID side merges in it, so
// that side pages by its index and the other sorts once in that order.
enum class KeyOrder { kValue, kBytes, kDate, kInstant, kUuid, kUuidSegments };

// A text that orders byte by byte as MariaDB orders its UUID type: "1" and
// the value's 32 hex digits as MariaDB stores them (its five segments in
// reverse order for versions 1 to 5 of the RFC 4122 variant, else as they
// are), for a text in the UUID's canonical form (36 characters, either
// case); "0" and the text with ASCII letters lower-cased for any other, so
// that such texts come first. Equal for two texts exactly when their
// lower-cased forms are equal.
std::string UuidSegmentText(std::string_view text);

// The order of the values of a column of this type: kValue for the integer
// and numeric families and for a type the driver did not name, kBytes for
// every other type.
KeyOrder KeyOrderOfType(std::string_view database_type);

// The order of two key tuples: -1, 0, +1. `orders` gives each part's order;
// parts beyond it (all of them, when it is empty) order by kValue.
Result<int> CompareKeyTuples(std::span<const Value> left, std::span<const Value> right,
                             std::span<const KeyOrder> orders);
// A key of one integer, the common key, is settled without a call: every
// page row's key is compared with the one before it, and every merge step
// with the other side's and with its neighbours'.
inline Result<int> CompareKeys(std::span<const Value> left, std::span<const Value> right,
                               std::span<const KeyOrder> orders = {}) {
  if (left.size() == 1 && right.size() == 1 && left[0].kind() == Value::Kind::kInt &&
      right[0].kind() == Value::Kind::kInt) {
    const int64_t a = left[0].as_int(), b = right[0].as_int();
    return (a > b) - (a < b);
  }
  return CompareKeyTuples(left, right, orders);
}

}  // namespace kelpotter::datasource
