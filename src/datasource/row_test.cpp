/*
 * Checks how a database value gets its raw, display and canonical forms, how a row carries those
 * forms and its key, and how key tuples are ordered. A table with a value of each kind feeds both
 * the normalising tests and the tests that scan rows. Where a row can compare or reduce cells
 * without building their texts, the tests take the plain text route as the reference and demand
 * the same answer across large sets of value pairs. The key order tests run each case in both
 * directions, so a comparison that is not antisymmetric fails.
 */
#include "datasource/row.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "normalize/normalize.h"

namespace kelpotter::datasource {
namespace {

// The seconds always count from the epoch in UTC. The offset and zone name say how the moment is
// shown locally and do not move it, so At(kNoon, 0, 7200, "CEST") is the same moment as At(kNoon,
// 0, 0, "UTC").
Instant At(int64_t utc_seconds, int32_t nanos, int32_t offset, std::string zone) {
  return Instant{utc_seconds, nanos, offset, std::move(zone)};
}
// 2024-03-01T12:00:00Z
constexpr int64_t kNoon = 1709294400;

// One input with the three forms expected of it. In the table below, raw differs from in just for
// the float32 rows, because a float32 is kept as the float64 it widens to.
struct NormCase {
  const char* name;
  Value in;
  Value raw;
  std::string display;
  std::string canonical;
};

// The prefix of a canonical text keeps kinds apart: the number 5 gives n:5 and the text 5 gives
// s:5. Null has no prefix. Valid text is trimmed and repaired for its canonical form while its
// display form stays as it came; byte strings, invalid text and kOther values get the prefix and
// nothing else. Two tests walk this table, so a new row must also work as a row key unless it is
// null.
std::vector<NormCase> EveryKind() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"null", Value::Null(), Value::Null(), "null", "<null>"},
      {"true", Value::Bool(true), Value::Bool(true), "true", "b:true"},
      {"false", Value::Bool(false), Value::Bool(false), "false", "b:false"},
      {"int", Value::Int(-42), Value::Int(-42), "-42", "n:-42"},
      {"uint max", Value::Uint(18446744073709551615ULL), Value::Uint(18446744073709551615ULL),
       "18446744073709551615", "n:18446744073709551615"},
      {"float exponent", Value::Float64(1234567), Value::Float64(1234567), "1.234567e+06",
       "n:1.234567e+06"},
      {"float 1e5", Value::Float64(100000), Value::Float64(100000), "100000", "n:100000"},
      {"float 123456", Value::Float64(123456), Value::Float64(123456), "123456", "n:123456"},
      {"float 1e6", Value::Float64(1e6), Value::Float64(1e6), "1e+06", "n:1e+06"},
      {"float 1e-5", Value::Float64(0.00001), Value::Float64(0.00001), "1e-05", "n:1e-05"},
      {"float 1e-4", Value::Float64(0.0001), Value::Float64(0.0001), "0.0001", "n:0.0001"},
      {"float -1.5", Value::Float64(-1.5), Value::Float64(-1.5), "-1.5", "n:-1.5"},
      {"float whole", Value::Float64(3), Value::Float64(3), "3", "n:3"},
      {"float 1e21", Value::Float64(1e21), Value::Float64(1e21), "1e+21", "n:1e+21"},
      {"float 1e100", Value::Float64(1e100), Value::Float64(1e100), "1e+100", "n:1e+100"},
      {"float sum", Value::Float64(0.1 + 0.2), Value::Float64(0.1 + 0.2), "0.30000000000000004",
       "n:0.30000000000000004"},
      {"float small digits", Value::Float64(1.25e-7), Value::Float64(1.25e-7), "1.25e-07",
       "n:1.25e-07"},
      {"nan", Value::Float64(nan), Value::Float64(nan), "NaN", "n:NaN"},
      {"+inf", Value::Float64(inf), Value::Float64(inf), "+Inf", "n:+Inf"},
      {"-inf", Value::Float64(-inf), Value::Float64(-inf), "-Inf", "n:-Inf"},
      {"float32 0.1", Value::Float32(0.1f), Value::Float64(static_cast<double>(0.1f)), "0.1",
       "n:0.1"},
      {"float32 exponent", Value::Float32(16777216.0f), Value::Float64(16777216.0), "1.6777216e+07",
       "n:1.6777216e+07"},
      {"text", Value::Text("abc"), Value::Text("abc"), "abc", "s:abc"},
      {"text trimmed", Value::Text("  Café "), Value::Text("  Café "), "  Café ", "s:Café"},
      {"text repaired", Value::Text("CafÃ©"), Value::Text("CafÃ©"), "CafÃ©", "s:Café"},
      {"text blank", Value::Text(" \t"), Value::Text(" \t"), " \t", "s:"},
      // Byte strings stay bytes and compare byte for byte: neither the
      // white space at their ends nor a look-alike character is folded.
      {"bytes", Value::FromBytes("abc"), Value::FromBytes("abc"), "abc", "s:abc"},
      {"bytes untrimmed", Value::FromBytes(" a\xc2\xa0"), Value::FromBytes(" a\xc2\xa0"),
       " a\xc2\xa0", "s: a\xc2\xa0"},
      {"bytes invalid", Value::FromBytes("a\xff\xfe "), Value::FromBytes("a\xff\xfe "),
       "a\xff\xfe ", "s:a\xff\xfe "},
      {"text invalid", Value::Text(" \xc3("), Value::Text(" \xc3("), " \xc3(", "s: \xc3("},
      {"instant", Value::FromInstant(At(kNoon, 0, 7200, "CEST")),
       Value::FromInstant(At(kNoon, 0, 7200, "CEST")), "2024-03-01T12:00:00Z",
       "t:2024-03-01T12:00:00Z"},
      {"instant fraction", Value::FromInstant(At(kNoon, 250000000, 0, "UTC")),
       Value::FromInstant(At(kNoon, 250000000, 0, "UTC")), "2024-03-01T12:00:00.25Z",
       "t:2024-03-01T12:00:00.25Z"},
      {"other", Value::Other(" {1 2} "), Value::Other(" {1 2} "), " {1 2} ", "s: {1 2} "},
  };
}

TEST(NormalizeValueTest, EveryKindGetsItsThreeForms) {
  for (const auto& c : EveryKind()) {
    SCOPED_TRACE(c.name);
    NormalizedValue n = NormalizeValue(c.in);
    // A NaN is unequal to itself, so comparing the raw values could not confirm a match. The kind
    // and the NaN property are checked instead; the display and canonical texts are compared as
    // usual.
    if (c.raw.kind() == Value::Kind::kFloat64 && std::isnan(c.raw.as_float64())) {
      ASSERT_EQ(n.raw.kind(), Value::Kind::kFloat64);
      EXPECT_TRUE(std::isnan(n.raw.as_float64()));
    } else {
      EXPECT_EQ(n.raw, c.raw);
    }
    EXPECT_EQ(n.display, c.display);
    EXPECT_EQ(n.canonical, c.canonical);
  }
}

// Replacing invalid bytes with a common substitute character would turn "\xff" and "\xfe" into the
// same canonical text, and two different values would then count as equal. The set includes lone
// bytes, the same bytes after a valid letter, cut-off multi-byte sequences and the empty string.
TEST(NormalizeValueTest, DifferentInvalidByteStringsNeverShareACanonicalText) {
  const std::string values[] = {"\xff", "\xfe", "a\xff", "a\xfe", "\xe2\x80", "\xe2\x81", ""};
  for (size_t i = 0; i < std::size(values); ++i) {
    // Starting at i + 1 takes each pair once and never sets a value against itself.
    for (size_t j = i + 1; j < std::size(values); ++j) {
      EXPECT_NE(NormalizeValue(Value::FromBytes(values[i])).canonical,
                NormalizeValue(Value::FromBytes(values[j])).canonical)
          << i << " " << j;
    }
  }
}

// The plain notation is rebuilt from the shortest scientific digits; it
// must agree with the shortest fixed form wherever the exponent rule picks it.
template <typename F>
void CheckFloatForms(F f) {
  // Both arms are compiled for either F, which is why each has its cast. The size test picks the
  // formatter of the argument's own width: a float passed through the double formatter would show
  // the digits of its widened value, 0.10000000149011612 for 0.1f instead of 0.1.
  std::string got = sizeof(F) == 4 ? FormatFloat32(static_cast<float>(f))
                                   : FormatFloat64(static_cast<double>(f));
  char sci[64], fixed[400];
  // Without a precision argument to_chars writes the fewest digits that read back to the same
  // value of type F. It adds no terminating zero, so the strings here are built from the returned
  // end pointer.
  auto s = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string sci_text(sci, s.ptr);
  // stoi accepts the sign and the leading zero of the exponent, so 1.234567e+06 gives 6 and
  // 9.99e-05 gives -5.
  int exp = std::stoi(sci_text.substr(sci_text.find('e') + 1));
  // The exponent alone chooses the notation, not the digit count. 123456 is 1.23456e+05, so its
  // exponent 5 keeps it plain; 999999 is plain as well, while 1e6 has exponent 6 and stays
  // scientific. At the lower end 1e-4 is plain and 9.99e-5 is not.
  if (exp < -4 || exp > 5) {
    EXPECT_EQ(got, sci_text);
  } else {
    auto x = std::to_chars(fixed, fixed + sizeof fixed, f, std::chars_format::fixed);
    EXPECT_EQ(got, std::string(fixed, x.ptr)) << sci_text;
  }
}

TEST(NormalizeValueTest, FloatFormsAgreeWithShortestFixedAndScientific) {
  // The fixed list sits on the edges: both zeros (negative zero keeps its sign and reads -0),
  // values just inside and outside the exponent limits, the smallest denormal and the largest
  // finite double.
  const double doubles[] = {0,      -0.0,    1,        0.5,     123456.789, 99999.99999,
                            999999, 1e-4,    1.5e-4,   9.99e-5, 0.30000000000000004,
                            -42.25, 5e-324,  1.7976931348623157e308, 100000, 120000.5};
  for (double d : doubles) CheckFloatForms(d);
  const float floats[] = {0.1f, 3.4028235e38f, 1e-4f, 65504.0f, 123456.7f, -0.001f, 1.17549435e-38f};
  for (float f : floats) CheckFloatForms(f);
  uint64_t x = 88172645463325252ULL;  // xorshift: many bit patterns, deterministic
  for (int i = 0; i < 20000; ++i) {
    // The shifts work on an unsigned 64-bit value, so bits pushed out are dropped without
    // undefined behaviour, and the comma operator runs the three steps in order. The state must
    // not start at zero, since xorshift would stay there.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    double d;
    std::memcpy(&d, &x, 8);
    // Raw bit patterns include infinities and NaNs. to_chars writes those without an exponent, so
    // the stoi in CheckFloatForms would be handed letters and throw.
    if (std::isfinite(d)) CheckFloatForms(d);
    // Random bit patterns are mostly huge or tiny and so nearly always scientific. Dividing a
    // number of up to eight digits by a power of ten from 0 to 11 gives ordinary decimals, many of
    // them close to the points where the notation changes.
    double scaled = static_cast<double>(x % 100000000) / std::pow(10.0, static_cast<double>(x % 12));
    CheckFloatForms(scaled);
    CheckFloatForms(static_cast<float>(scaled));
  }
}

TEST(NormalizeValueTest, InstantTextsMatchTheRFC3339FormInUTC) {
  // The nanoseconds count forward from the second even before the epoch, so At(-1, 999999999, ...)
  // is one nanosecond before 1970. The list also reaches the start of year 1, the last second of
  // year 9999 and a leap day, which are places where date arithmetic tends to break.
  const Instant instants[] = {
      At(0, 0, 0, "UTC"),          At(-1, 999999999, 0, "UTC"), At(-62135596800, 0, 0, "UTC"),
      At(253402300799, 1, 3600, "CET"), At(kNoon, 100, -3600, ""), At(-2208988800, 500000000, 0, "UTC"),
      At(951782400, 120000000, 19800, "IST"),
  };
  for (const auto& t : instants) {
    NormalizedValue n = NormalizeValue(Value::FromInstant(t));
    EXPECT_EQ(n.display, base::FormatRFC3339Nano(t.UTC()));
    EXPECT_EQ(n.canonical, "t:" + n.display);
  }
  // The loop shows just that two formatters agree. This literal pins the text itself, for a
  // negative second with a full set of fraction digits.
  EXPECT_EQ(NormalizeValue(Value::FromInstant(At(-1, 999999999, 0, "UTC"))).display,
            "1969-12-31T23:59:59.999999999Z");
}

// This text form differs from the display form: null is written <null>, and an instant is shown in
// its own zone with offset and zone name.
TEST(FormatQueryValueTest, MessageTexts) {
  EXPECT_EQ(FormatQueryValue(Value::Null()), "<null>");
  EXPECT_EQ(FormatQueryValue(Value::FromBytes("a\xff")), "a\xff");
  EXPECT_EQ(FormatQueryValue(Value::Int(7)), "7");
  EXPECT_EQ(FormatQueryValue(Value::Uint(7)), "7");
  EXPECT_EQ(FormatQueryValue(Value::Bool(false)), "false");
  EXPECT_EQ(FormatQueryValue(Value::Float32(0.1f)), "0.1");
  EXPECT_EQ(FormatQueryValue(Value::Float64(1234567)), "1.234567e+06");
  EXPECT_EQ(FormatQueryValue(Value::Text("eu")), "eu");
  EXPECT_EQ(FormatQueryValue(Value::FromInstant(At(kNoon, 0, 0, "UTC"))),
            "2024-03-01 12:00:00 +0000 UTC");
  EXPECT_EQ(FormatQueryValue(Value::FromInstant(At(kNoon, 500000000, 7200, "CEST"))),
            "2024-03-01 14:00:00.5 +0200 CEST");
  // An instant without a zone name shows its offset in the name's place, hence -0500 twice. 12:00
  // UTC less 18000 seconds is 07:00.
  EXPECT_EQ(FormatQueryValue(Value::FromInstant(At(kNoon, 0, -18000, ""))),
            "2024-03-01 07:00:00 -0500 -0500");
}

// The shape is const and shared because the rows scanned with it all point at the same one. A row
// that needs other columns has to get a shape of its own.
std::shared_ptr<const RowShape> Shape(std::vector<std::string> names) {
  return std::make_shared<const RowShape>(std::move(names));
}

TEST(ScanRowValuesTest, KeysMatchWithoutCaseAndMapsKeepReportedNames) {
  auto shape = Shape({"id", "Name", "region", "blob"});
  const Value cells[] = {Value::Int(42), Value::Text("Ann"), Value::Text("eu"),
                         Value::FromBytes("\x01\xff")};

  // The plan resolves key names to column positions without regard to case, so ID finds the column
  // id. With a single key the key text is the bare value, without a name.
  ScanPlan one(shape, {"ID"});
  Row r = ScanRowValues(cells, one).value();
  EXPECT_EQ(r.Key, "42");
  ASSERT_EQ(r.KeyRaw.size(), 1u);
  EXPECT_EQ(r.KeyRaw[0], Value::Int(42));
  ASSERT_TRUE(r.DisplayValue("id"));
  EXPECT_EQ(*r.DisplayValue("id"), "42");
  EXPECT_FALSE(r.DisplayValue("ID"));  // names keep their case
  EXPECT_EQ(*r.DisplayValue("Name"), "Ann");
  EXPECT_EQ(r.CanonicalValue("Name"), "s:Ann");
  EXPECT_EQ(*r.RawValue("blob"), Value::FromBytes("\x01\xff"));
  EXPECT_EQ(r.CanonicalValue("blob"), "s:\x01\xff");
  // An unknown column gives an empty canonical text, not an error. A real text value cannot be
  // mistaken for it, since even a blank text has the canonical form s:.
  EXPECT_EQ(r.CanonicalValue("missing"), "");

  ScanPlan two(shape, {"ID", "region"});
  Row r2 = ScanRowValues(cells, two).value();
  // With several keys each part is named, and the name is spelled as the plan asked for it (ID),
  // not as the column is reported (id).
  EXPECT_EQ(r2.Key, "ID=42, region=eu");
  EXPECT_EQ(r2.KeyRaw, (std::vector<Value>{Value::Int(42), Value::Text("eu")}));

  // A plan without keys is valid: the row has no key parts and an empty key text but still holds
  // all its cells. Later tests rely on this to put a null in a row without failing it.
  ScanPlan none(shape, {});
  Row r3 = ScanRowValues(cells, none).value();
  EXPECT_TRUE(r3.KeyRaw.empty());
  EXPECT_EQ(r3.Key, "");
  EXPECT_EQ(r3.size(), 4u);

  // The map form agrees with the plan.
  std::unordered_map<std::string, size_t> positions{{"id", 0}, {"region", 1}};
  // The positions are stored under lower-case names and are still found for the key spelled ID;
  // the key text keeps that spelling.
  Row r4 = ScanRowValues(cells, shape, {"ID", "region"}, positions).value();
  EXPECT_EQ(r4.Key, "ID=42, region=eu");
}

// A value keeps its kind and content through a move, and a row read with
// it as its key (alone, or beside another part) shows the value's display
// text as its key text and keeps the value's forms in its cell.
TEST(ScanRowValuesTest, EveryKindSurvivesAMoveAndReadsAsAKey) {
  for (const auto& c : EveryKind()) {
    SCOPED_TRACE(c.name);
    // The move is made from a copy, so c.in stays intact for the comparisons and for the cells
    // built further down.
    Value copy = c.in;
    Value moved(std::move(copy));
    NormalizedValue n = NormalizeValue(moved);
    EXPECT_EQ(moved.kind(), c.in.kind());
    EXPECT_EQ(n.display, c.display);
    EXPECT_EQ(n.canonical, c.canonical);
    Value assigned;
    assigned = std::move(moved);
    EXPECT_EQ(NormalizeValue(assigned).canonical, c.canonical);
    // A null cannot be a key: the read would return an error, which NullOrMissingKeyFailsTheRow
    // covers.
    if (c.in.is_null()) continue;

    Value cells[] = {c.in, Value::Int(7)};
    auto one = TakeRowValues(cells, ScanPlan(Shape({"k", "j"}), {"k"}));
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(one->Key, c.display);
    EXPECT_EQ(one->DisplayAt(0), c.display);
    EXPECT_EQ(one->CanonicalAt(0), c.canonical);
    ASSERT_EQ(one->KeyRaw.size(), 1u);
    // Both sides are normalised again rather than compared as values, since a NaN would not equal
    // itself. The reference is the cell's raw value and not c.canonical: a float32 0.1 is held
    // widened, and normalising that float64 gives n:0.10000000149011612 where the cell's own
    // canonical text is n:0.1.
    EXPECT_EQ(NormalizeValue(one->KeyRaw[0]).canonical, NormalizeValue(one->RawAt(0)).canonical);

    // The array is filled afresh because the first read was given the cells to take; this read
    // must not depend on what was left in them.
    Value again[] = {c.in, Value::Int(7)};
    Row two;
    // Here the row is filled in place, and the key parts follow the order of the key list and not
    // of the columns: j comes first although it is the second column.
    ASSERT_TRUE(TakeRowValuesInto(two, again, ScanPlan(Shape({"k", "j"}), {"j", "K"})));
    EXPECT_EQ(two.Key, "j=7, K=" + c.display);
    EXPECT_EQ(two.CanonicalAt(0), c.canonical);
  }
}

TEST(ScanRowValuesTest, NullOrMissingKeyFailsTheRow) {
  auto shape = Shape({"id", "region"});
  const Value null_key[] = {Value::Int(1), Value::Null()};
  // The message spells the key as the plan did, Region, although the column is called region.
  auto a = ScanRowValues(null_key, ScanPlan(shape, {"id", "Region"}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(),
            "key column Region produced a null value; Kelp Otter requires non-null keys");
  const Value cells[] = {Value::Int(1), Value::Text("eu")};
  // Building a plan with an unknown key does not fail. The error comes when a row is read, with
  // the same message as for a null value.
  auto b = ScanRowValues(cells, ScanPlan(shape, {"id", "code"}));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(),
            "key column code produced a null value; Kelp Otter requires non-null keys");
}

// Names differing just in case count as the same name for a key but as separate names in the
// shape. The key id therefore takes the value of the later column ID, even though the first column
// matches its spelling exactly.
TEST(ScanRowValuesTest, LaterColumnOfTheSameNameWins) {
  auto shape = Shape({"id", "ID"});
  const Value cells[] = {Value::Int(1), Value::Int(2)};
  Row r = ScanRowValues(cells, ScanPlan(shape, {"id"})).value();
  EXPECT_EQ(r.Key, "2");
  ASSERT_EQ(shape->SortedNames().size(), 2u);
  // The names are sorted by bytes, which puts upper-case letters before lower-case ones.
  EXPECT_EQ(shape->SortedNames()[0].first, "ID");

  // An exact repeat collapses: three columns leave two names, and a points at its last position,
  // 2.
  auto dup = Shape({"a", "b", "a"});
  EXPECT_EQ(dup->Find("a"), 2);
  ASSERT_EQ(dup->SortedNames().size(), 2u);
  EXPECT_EQ(dup->SortedNames()[0], (std::pair<std::string, int>{"a", 2}));
}

TEST(RowTest, OverrideAndHandBuiltRowsDoNotTouchSharedShapes) {
  auto shape = Shape({"id", "name"});
  const Value cells[] = {Value::Int(1), Value::Text("x")};
  Row a = ScanRowValues(cells, ScanPlan(shape, {"id"})).value();
  // The copy shares the shape of a but must have its own cells; the checks on a below would fail
  // if a change to b reached it.
  Row b = a;
  b.OverrideCanonicalValue("name", "eq:name:group#1");
  // An override for a name without a column is kept and can be read back, yet it creates no
  // column, so HasColumn stays false.
  b.OverrideCanonicalValue("ghost", "s:g");
  EXPECT_EQ(b.CanonicalValue("name"), "eq:name:group#1");
  EXPECT_EQ(b.CanonicalValue("ghost"), "s:g");
  EXPECT_EQ(a.CanonicalValue("name"), "s:x");
  EXPECT_FALSE(b.HasColumn("ghost"));

  // Adding a column must give b a new shape. Growing the shared one would change the column count
  // of a and of any other row that uses it. The cells b already had stay readable under the new
  // shape.
  b.Set("extra", Value::Int(5), "5", "n:5");
  EXPECT_EQ(shape->size(), 2u);  // shared shape untouched
  EXPECT_FALSE(a.HasColumn("extra"));
  EXPECT_EQ(*b.DisplayValue("extra"), "5");
  EXPECT_EQ(*b.DisplayValue("name"), "x");

  Row hand;
  EXPECT_EQ(hand.CanonicalValue("x"), "");
  // The override comes before the column exists. Set then supplies all the forms of the cell, so
  // the earlier override gives way to s:2.
  hand.OverrideCanonicalValue("x", "s:1");
  hand.Set("x", Value::Text("2"), "2", "s:2");
  hand.Set("y", Value::Null(), "null", "<null>");
  EXPECT_EQ(hand.CanonicalValue("x"), "s:2");
  EXPECT_EQ(hand.shape()->names(), (std::vector<std::string>{"x", "y"}));
}

// The rewrites of the normalisers as a cell's typed forms take them, and
// the text reductions they stand for.
enum class Rewrite { kNone, kNumber, kDate, kInstant };

// Scans one value into a single-column row and applies the rewrite to that cell. The plan has no
// keys, so a null value is allowed. typed reports whether the rewrite took the cell; for kNone it
// stays false.
Row OneCell(const Value& v, Rewrite rewrite, bool* typed) {
  Row row = ScanRowValues(std::span<const Value>(&v, 1), ScanPlan(Shape({"c"}), {})).value();
  *typed = false;
  if (rewrite == Rewrite::kNumber) *typed = row.CanonicalAsNumberAt(0);
  if (rewrite == Rewrite::kDate) *typed = row.CanonicalAsDateAt(0);
  if (rewrite == Rewrite::kInstant) *typed = row.CanonicalAsInstantAt(0);
  return row;
}

TEST(RowTest, CellsComparedOnTheirValuesAgreeWithTheirTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The values are chosen to meet in one form and part in another. Float32(0.1f) and Float64(0.1)
  // share n:0.1 though their raw values differ, while Float32(0.1f) and its widened float64 share
  // a raw value but not a canonical text. A comparison on raw values alone would get both wrong.
  const Value values[] = {
      Value::Null(), Value::Bool(true), Value::Bool(false), Value::Int(5), Value::Int(-5),
      Value::Uint(5), Value::Uint(18446744073709551615ULL), Value::Int(0),
      Value::Float64(5), Value::Float64(0.0), Value::Float64(-0.0), Value::Float64(0.1),
      Value::Float32(0.1f), Value::Float32(5.0f), Value::Float64(static_cast<double>(0.1f)),
      Value::Float64(nan), Value::Float64(-nan), Value::Float64(inf), Value::Float64(-inf),
      Value::Float64(1234567), Value::Text("5"), Value::Text("abc"), Value::Text(" abc"),
      Value::Text("abc "), Value::Text("Café"), Value::Text("Cafe\xcc\x81"), Value::Text("\xff"),
      Value::Text(""), Value::Text("<null>"), Value::FromBytes("abc"), Value::FromBytes(" abc"),
      Value::Other("abc"), Value::Other(" abc"),
      Value::FromInstant(At(kNoon, 0, 0, "UTC")), Value::FromInstant(At(kNoon, 0, 7200, "CEST")),
      Value::FromInstant(At(kNoon + 1, 0, 0, "UTC")),
      Value::FromInstant(At(kNoon, 250000000, 0, "UTC")),
      Value::FromInstant(At(kNoon + 3600, 0, 0, "UTC")),
      Value::FromInstant(At(kNoon - 13 * 3600, 0, 0, "UTC")),
      Value::FromInstant(At(-62167219201, 0, 0, "UTC")),  // before year 0
      Value::FromInstant(At(253402300800, 0, 0, "UTC")),  // year 10000
  };
  for (Rewrite rewrite : {Rewrite::kNone, Rewrite::kNumber, Rewrite::kDate, Rewrite::kInstant}) {
    for (size_t i = 0; i < std::size(values); ++i) {
      bool typed = false;
      Row a = OneCell(values[i], rewrite, &typed);
      const std::string what = fmt::format("value {} rewrite {}", i, static_cast<int>(rewrite));
      // A typed rewrite gives exactly what the text reduction gives.
      if (typed) {
        // The text reduction starts from the display text, which is what a normaliser without the
        // typed route would read.
        const std::string display = a.DisplayAt(0);
        std::optional<std::string> want;
        if (rewrite == Rewrite::kNumber) want = normalize::NumericCanonical(display);
        if (rewrite == Rewrite::kDate) want = normalize::DateOnlyCanonical(display);
        if (rewrite == Rewrite::kInstant) want = normalize::DateTimeCanonicalInLocation(display, nullptr);
        // When the typed rewrite accepts a value, the text reduction must accept it too. The
        // assertion also guards the dereference in the next check.
        ASSERT_TRUE(want) << what;
        EXPECT_EQ(a.CanonicalAt(0), *want) << what;
      }
      // A rewrite changes the canonical form and must leave the display text alone.
      EXPECT_EQ(a.DisplayAt(0), NormalizeValue(values[i]).display) << what;
      for (size_t j = 0; j < std::size(values); ++j) {
        bool unused = false;
        Row b = OneCell(values[j], rewrite, &unused);
        // Also against a text stored by another normaliser.
        Row stored = OneCell(values[j], Rewrite::kNone, &unused);
        stored.OverrideCanonicalAt(0, b.CanonicalAt(0));
        // Equality of the two canonical texts is the definition; SameCanonical may reach the
        // answer by another way but has to match it. The second comparison has a typed cell on one
        // side and a plain stored text on the other.
        const bool same = a.CanonicalAt(0) == b.CanonicalAt(0);
        EXPECT_EQ(Row::SameCanonical(a, 0, b, 0), same) << what << " against " << j;
        EXPECT_EQ(Row::SameCanonical(a, 0, stored, 0), same) << what << " against stored " << j;
      }
    }
  }
}

// The deferred reductions of text cells, against the normalisers' eager
// form of them (the reduction stored, or the text's own canonical text when
// the text reads as no such value): the same canonical texts, and equality
// decided without them exactly when the texts would decide it.
TEST(RowTest, DeferredReductionsOfTextsAgreeWithTheEagerOnes) {
  enum class Kind { kDateTime, kDate, kNumber };
  // Pairs a deferred rewrite with the function that performs the same reduction at once. This
  // local struct hides the enum of the same name above. The lambdas capture nothing, so they
  // convert to plain function pointers.
  struct Rewrite {
    Kind kind;
    std::optional<std::string> (*reduce)(std::string_view);
  };
  const Rewrite rewrites[] = {
      {Kind::kDateTime,
       [](std::string_view t) { return normalize::DateTimeCanonicalInLocation(t, nullptr); }},
      {Kind::kDate, [](std::string_view t) { return normalize::DateOnlyCanonical(t); }},
      {Kind::kNumber, [](std::string_view t) { return normalize::NumericCanonical(t); }},
  };
  // 35 digits before the point and 30 after it fill DECIMAL(65,30). The list also holds this text
  // with a 0 appended, which is a different text for the same number and so must reduce to the
  // same canonical text.
  const std::string wide_decimal =
      "-12345678901234567890123456789012345.123456789012345678901234567890";
  const Value values[] = {
      // MariaDB datetimes and dates as the server writes them: fraction
      // digits by the column's scale, zero dates, a date of a datetime.
      Value::Text("2024-03-01 12:00:00"), Value::Text("2024-03-01 12:00:00.000000"),
      Value::Text("2024-03-01 12:00:00.5"), Value::Text("2024-03-01 12:00:00.50"),
      Value::Text("2024-03-01 12:00:01"), Value::Text("2024-03-01 00:00:00"),
      Value::Text("0000-00-00 00:00:00"), Value::Text("0000-00-00"), Value::Text("2024-03-01"),
      Value::Text("2024-03-02"), Value::Text("1000-01-01"),
      Value::Text("9999-12-31 23:59:59.999999"),
      // Decimals: scales, signs, zeros, the widest MariaDB DECIMAL(65,30).
      Value::Text("1.5"), Value::Text("1.50"), Value::Text("-1.50"), Value::Text("0.00"),
      Value::Text("-0.00"), Value::Text("0"), Value::Text("12"), Value::Text(wide_decimal),
      Value::Text(wide_decimal + "0"),
      // Texts that no reduction reads, and spaced ones that some do.
      Value::Text("abc"), Value::Text(""), Value::Text(" 1.5"), Value::Text("Caf\xc3\xa9"),
      Value::Text("\xff"),
  };
  // Cells no deferral takes, compared against the deferred ones.
  const Value others[] = {
      Value::Null(), Value::Int(12), Value::Float64(1.5), Value::FromBytes("1.5"),
      // Instants that some texts name, as a PostgreSQL side reads them.
      Value::FromInstant(At(kNoon, 0, 0, "UTC")),
      Value::FromInstant(At(kNoon, 500000000, 7200, "CEST")),
      Value::FromInstant(At(kNoon - 12 * 3600, 0, 0, "UTC")),
      Value::FromInstant(At(kNoon + 12 * 3600 - 1, 999999999, 0, "UTC")),
      Value::FromInstant(At(-62167219200, 0, 0, "UTC")),  // 0000-01-01
      Value::FromInstant(At(-62167219201, 0, 0, "UTC")),  // before year 0
      Value::FromInstant(At(253402300799, 999999000, 0, "UTC")),
      Value::FromInstant(At(253402300800, 0, 0, "UTC")),  // year 10000
  };
  auto cell = [](const Value& v) {
    return ScanRowValues(std::span<const Value>(&v, 1), ScanPlan(Shape({"c"}), {})).value();
  };
  // The reference form. A text the reduction cannot read keeps the canonical text from the scan.
  auto eager = [&](const Value& v, const Rewrite& r) {
    Row row = cell(v);
    if (auto c = r.reduce(row.DisplayAt(0))) row.OverrideCanonicalAt(0, std::move(*c));
    return row;
  };
  // The deferral is accepted for any text cell, even one such as abc that later turns out not to
  // be a number, because the text is not judged at that point. Values of other kinds are refused,
  // including the byte string 1.5. The check uses EXPECT because ASSERT needs a function that
  // returns void.
  auto deferred = [&](const Value& v, const Rewrite& r) {
    Row row = cell(v);
    const bool taken = r.kind == Kind::kDateTime ? row.DeferDateTimeAt(0)
                       : r.kind == Kind::kDate   ? row.DeferDateAt(0)
                                                 : row.DeferNumberAt(0);
    EXPECT_EQ(taken, v.kind() == Value::Kind::kText);
    return row;
  };
  for (const Rewrite& r : rewrites) {
    // A refused deferral must leave the cell as the scan made it.
    for (const Value& v : others) EXPECT_EQ(deferred(v, r).CanonicalAt(0), cell(v).CanonicalAt(0));
    for (size_t i = 0; i < std::size(values); ++i) {
      const std::string what = fmt::format("rewrite {} value {}", static_cast<int>(r.kind), i);
      const Row a = deferred(values[i], r);
      const Row a_eager = eager(values[i], r);
      EXPECT_EQ(a.CanonicalAt(0), a_eager.CanonicalAt(0)) << what;
      EXPECT_EQ(a.DisplayAt(0), a_eager.DisplayAt(0)) << what;
      for (size_t j = 0; j < std::size(values); ++j) {
        const Row b_eager = eager(values[j], r);
        const bool same = a_eager.CanonicalAt(0) == b_eager.CanonicalAt(0);
        // Compares two pending cells, then below a pending cell with one whose reduction is
        // already stored. Both must give the answer of the two eager texts.
        EXPECT_EQ(Row::SameCanonical(a, 0, deferred(values[j], r), 0), same)
            << what << " against " << j;
        EXPECT_EQ(Row::SameCanonical(a, 0, b_eager, 0), same) << what << " against eager " << j;
        // Another rewrite of the same text reduces it differently.
        for (const Rewrite& o : rewrites) {
          // Equal source texts are therefore not enough to call two pending cells equal.
          // 2024-03-01 12:00:00 reduces to a day under kDate and to a moment under kDateTime, so
          // the comparison has to take the rewrite into account as well.
          const Row b = deferred(values[j], o);
          EXPECT_EQ(Row::SameCanonical(a, 0, b, 0), a.CanonicalAt(0) == b.CanonicalAt(0))
              << what << " against " << j << " under rewrite " << static_cast<int>(o.kind);
        }
      }
      for (const Value& v : others) {
        // The other side's typed rewrites of its instants, both ways round.
        for (bool date : {false, true}) {
          // The row is built anew for each rewrite, so one rewrite never works on the result of
          // the other. The returned flag is dropped because the reference is whatever canonical
          // text b has afterwards, whether or not the rewrite applied.
          Row b = cell(v);
          (void)(date ? b.CanonicalAsDateAt(0) : b.CanonicalAsInstantAt(0));
          const bool same = a.CanonicalAt(0) == b.CanonicalAt(0);
          const std::string against = what + " against " + FormatQueryValue(v);
          EXPECT_EQ(Row::SameCanonical(a, 0, b, 0), same) << against;
          EXPECT_EQ(Row::SameCanonical(b, 0, a, 0), same) << against;
        }
      }
    }
  }
  // A text whose canonical text a normaliser already stored keeps it.
  Row stored = cell(Value::Text("1.50"));
  stored.OverrideCanonicalAt(0, "eq:x");
  EXPECT_FALSE(stored.DeferNumberAt(0));
  EXPECT_EQ(stored.CanonicalAt(0), "eq:x");
  // A value replaced later keeps the deferred text's reduction.
  Row replaced = cell(Value::Text("1.50"));
  // Nothing has read the canonical text yet when the value is replaced, so the reduction is still
  // pending. SetRawAt must not lose the text it depends on: 1.50 is 150/100, which reduces to 3/2,
  // and the new null must not show through in either text.
  ASSERT_TRUE(replaced.DeferNumberAt(0));
  replaced.SetRawAt(0, Value::Null());
  EXPECT_EQ(replaced.CanonicalAt(0), "n:3/2");
  EXPECT_EQ(replaced.DisplayAt(0), "1.50");
}

TEST(RowTest, ReplacedValuesKeepTheirTexts) {
  const Value cells[] = {Value::Float32(0.1f), Value::Text("   "),
                         Value::FromInstant(At(kNoon, 0, 0, "UTC"))};
  // The three cells cover a number and a date whose canonical form is rewritten from the value,
  // and a blank text whose canonical form is overridden.
  Row row = ScanRowValues(cells, ScanPlan(Shape({"f", "t", "d"}), {})).value();
  EXPECT_EQ(row.RawAt(0), Value::Float64(static_cast<double>(0.1f)));
  // The reduction follows the number as displayed: 0.1 becomes 1/10, not the longer binary
  // fraction held in the widened raw value.
  ASSERT_TRUE(row.CanonicalAsNumberAt(0));
  ASSERT_TRUE(row.CanonicalAsDateAt(2));
  // Replacing the raw value must keep texts that were so far derived from it. Cell 2 shows this
  // best: its new value is a text in another layout, yet its display stays 2024-03-01T12:00:00Z
  // and its canonical text the day.
  row.SetRawAt(0, Value::Null());
  row.OverrideCanonicalAt(1, "<null>");
  row.SetRawAt(1, Value::Null());
  row.SetRawAt(2, Value::Text("2024-03-01 12:00:00"));
  EXPECT_EQ(row.DisplayAt(0), "0.1");
  EXPECT_EQ(row.CanonicalAt(0), "n:1/10");
  EXPECT_EQ(row.DisplayAt(1), "   ");
  EXPECT_EQ(row.CanonicalAt(1), "<null>");
  EXPECT_EQ(row.DisplayAt(2), "2024-03-01T12:00:00Z");
  EXPECT_EQ(row.CanonicalAt(2), "d:2024-03-01");
  // A typed rewrite no longer applies once the display text is the cell's own.
  EXPECT_FALSE(row.CanonicalAsNumberAt(0));
  // A stored cell whose value displays as its text holds no text of its own.
  row.SetCell(1, Value::Text("x"), "x", "s:x");
  // The display text seven cannot be derived from the value 7, so the cell has to hold it. In cell
  // 1 the text and the value's own display are the same.
  row.SetCell(2, Value::Int(7), "seven", "n:7");
  EXPECT_EQ(row.DisplayAt(1), "x");
  EXPECT_EQ(row.DisplayAt(2), "seven");
  // A row made from a shape alone has cells with empty texts. That differs from a null value,
  // which shows null and has the canonical text <null>.
  Row blank(Shape({"a"}));
  EXPECT_EQ(blank.DisplayAt(0), "");
  EXPECT_EQ(blank.CanonicalAt(0), "");
}

TEST(FormatKeyTest, OneKeyAloneSeveralNamed) {
  EXPECT_EQ(FormatKey({"id"}, {"42"}), "42");
  EXPECT_EQ(FormatKey({"id", "region"}, {"42", "eu"}), "id=42, region=eu");
}

// A pair of key tuples and the expected result: -1, 0 or 1 for left before, equal to or after
// right.
struct OrderCase {
  const char* name;
  std::vector<Value> left;
  std::vector<Value> right;
  int want;
};

TEST(CompareKeysTest, ExactNumbersThenInstantsThenBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers compare by exact value, also when one side is numeric text. 0.1f is slightly more than
  // 1/10, so it sorts after the text 0.1 although it displays the same, and 18446744073709551615
  // sorts before 18446744073709551616, which as doubles would be equal. A number against a word
  // falls back to bytes, so 5 comes before abc.
  const OrderCase cases[] = {
      {"int vs spaced decimal text", {Value::Int(10)}, {Value::Text(" 9.5 ")}, 1},
      {"numeric texts", {Value::Text("10")}, {Value::Text("9")}, 1},
      {"leading zeros", {Value::Text("007")}, {Value::Int(7)}, 0},
      {"number vs word", {Value::Int(5)}, {Value::Text("abc")}, -1},
      {"booleans", {Value::Bool(true)}, {Value::Bool(false)}, 1},
      {"float32 tenth is not a tenth", {Value::Float32(0.1f)}, {Value::Text("0.1")}, 1},
      {"widened float32 tenth", {Value::Float64(static_cast<double>(0.1f))}, {Value::Text("0.1")}, 1},
      {"float vs fraction", {Value::Float64(1.5)}, {Value::Text("3/2")}, 0},
      {"exponent text", {Value::Text("1e3")}, {Value::Int(999)}, 1},
      {"nan as text", {Value::Float64(nan)}, {Value::Text("NaN")}, 0},
      {"nan vs word", {Value::Float64(nan)}, {Value::Text("Nb")}, -1},
      // NaN and the infinities stand where PostgreSQL sorts them.
      {"+inf after a number", {Value::Float64(inf)}, {Value::Float64(2)}, 1},
      {"+inf after a big integer", {Value::Float64(inf)}, {Value::Uint(18446744073709551615ULL)}, 1},
      {"-inf before every number", {Value::Float64(-inf)}, {Value::Float64(-1e308)}, -1},
      {"-inf before a decimal text", {Value::Float32(-std::numeric_limits<float>::infinity())},
       {Value::Text("-99999999999999999999")}, -1},
      {"nan after +inf", {Value::Float64(nan)}, {Value::Float64(inf)}, 1},
      {"nan after a number", {Value::Float64(nan)}, {Value::Int(7)}, 1},
      {"nans equal", {Value::Float64(nan)}, {Value::Float32(std::nanf(""))}, 0},
      {"infinities equal", {Value::Float64(inf)}, {Value::Float32(std::numeric_limits<float>::infinity())}, 0},
      {"numeric infinity text", {Value::Text("Infinity")}, {Value::Float64(inf)}, 0},
      {"numeric -infinity text", {Value::Text("-Infinity")}, {Value::Int(-5)}, -1},
      {"numeric nan text", {Value::Text("NaN")}, {Value::Text("Infinity")}, 1},
      {"uint max vs -1", {Value::Uint(18446744073709551615ULL)}, {Value::Int(-1)}, 1},
      {"uint vs bigger text", {Value::Uint(18446744073709551615ULL)},
       {Value::Text("18446744073709551616")}, -1},
      {"big texts", {Value::Text("123456789012345678901234567890")},
       {Value::Text("123456789012345678901234567891")}, -1},
      {"instants by moment", {Value::FromInstant(At(kNoon, 0, 0, "UTC"))},
       {Value::FromInstant(At(kNoon, 0, 7200, "CEST"))}, 0},
      {"earlier instant", {Value::FromInstant(At(kNoon, 1, 0, "UTC"))},
       {Value::FromInstant(At(kNoon + 1, 0, 0, "UTC"))}, -1},
      {"instant vs text", {Value::FromInstant(At(kNoon, 0, 7200, "CEST"))},
       {Value::Text("2024-03-01T12:00:00Z")}, 0},
      {"bytes unsigned", {Value::FromBytes("\xff")}, {Value::Text("a")}, 1},
      {"prefix first", {Value::Text("ab")}, {Value::Text("abc")}, -1},
      {"case matters", {Value::Text("B")}, {Value::Text("a")}, -1},
      {"first unequal part decides", {Value::Int(1), Value::Text("b")},
       {Value::Int(1), Value::Text("a")}, 1},
      {"empty tuples", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CompareKeys(c.left, c.right);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // Swapping the sides must flip the sign. This catches a rule that looks at the kind of just
    // one side.
    auto back = CompareKeys(c.right, c.left);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, -c.want);
  }
}

// A text column's parts order byte by byte, a number column's by value;
// numbers and instants themselves order by value under either.
TEST(CompareKeysTest, TextPartsOfATextColumnOrderByBytes) {
  // One order applies to one key part, by position. Without this argument the parts compare by
  // value.
  const std::vector<KeyOrder> bytes{KeyOrder::kBytes};
  // By value each of the first four pairs would give another result: 10 is more than 9, 010 equals
  // 10, and 1e1 is less than 100. By bytes 1 precedes 9, 0 precedes 1, and e follows 0.
  const OrderCase cases[] = {
      {"digit strings", {Value::Text("10")}, {Value::Text("9")}, -1},
      {"leading zeros stay apart", {Value::Text("010")}, {Value::Text("10")}, -1},
      {"exponent text", {Value::Text("1e1")}, {Value::Text("100")}, 1},
      {"byte strings", {Value::FromBytes("10")}, {Value::Text("9")}, -1},
      {"integers", {Value::Int(10)}, {Value::Int(9)}, 1},
      {"instants", {Value::FromInstant(At(kNoon, 0, 0, "UTC"))},
       {Value::FromInstant(At(kNoon, 0, 7200, "CEST"))}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CompareKeys(c.left, c.right, bytes);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto back = CompareKeys(c.right, c.left, bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, -c.want);
  }
  // Each part in its own order: a decimal part by value, a text part by bytes.
  const std::vector<KeyOrder> mixed{KeyOrder::kValue, KeyOrder::kBytes};
  std::vector<Value> a{Value::Text("2.50"), Value::Text("10")};
  std::vector<Value> b{Value::Text("2.5"), Value::Text("9")};
  // The first parts 2.50 and 2.5 are equal by value, so the second part decides: by bytes 10 comes
  // before 9. Without orders it compares by value as well, and the result turns round.
  EXPECT_EQ(CompareKeys(a, b, mixed).value(), -1);
  EXPECT_EQ(CompareKeys(a, b).value(), 1);
}

// A value that one database delivers as an instant and the other as text,
// or as a UUID in either case, orders and pairs by that value, as its
// value column would compare; a part that gives no such value orders as
// text does.
TEST(CompareKeysTest, DatesInstantsAndUuidsByTheirValue) {
  struct Case {
    const char* name;
    KeyOrder order;
    Value left;
    Value right;
    int want;
  };
  // Midnight UTC, so that the instant and the plain date text name the same day and the same
  // moment.
  const Value midnight = Value::FromInstant(At(1704067200, 0, 0, "UTC"));  // 2024-01-01
  // The instants carry offsets in some cases to show that the UTC day or moment counts. A text
  // that does not read as the wanted kind, such as 0000-00-00 for a date, still gets a place by
  // text order instead of an error.
  const Case cases[] = {
      {"date instant and its text", KeyOrder::kDate, midnight, Value::Text("2024-01-01"), 0},
      {"date text later", KeyOrder::kDate, midnight, Value::Text("2024-01-02"), -1},
      {"date before the epoch", KeyOrder::kDate, Value::Text("1969-12-31"),
       Value::FromInstant(At(0, 0, 0, "UTC")), -1},
      {"date texts across years", KeyOrder::kDate, Value::Text("1999-12-31"),
       Value::Text("2000-01-01"), -1},
      {"date by its UTC day", KeyOrder::kDate, Value::FromInstant(At(1704067200, 0, 3600, "CET")),
       Value::Text("2024-01-01"), 0},
      {"instant and zoneless text", KeyOrder::kInstant, midnight,
       Value::Text("2024-01-01 00:00:00"), 0},
      {"instant and six fraction digits", KeyOrder::kInstant,
       Value::FromInstant(At(1704067200, 500000000, 0, "UTC")),
       Value::Text("2024-01-01 00:00:00.500000"), 0},
      // As texts these two order the other way ('.' before 'Z' or end).
      {"fraction after the whole second", KeyOrder::kInstant, Value::Text("2024-01-01 00:00:00"),
       Value::Text("2024-01-01 00:00:00.1"), -1},
      {"instant one microsecond later", KeyOrder::kInstant,
       Value::FromInstant(At(1704067200, 1000, 0, "UTC")), Value::Text("2024-01-01 00:00:00"), 1},
      {"instant zones do not count", KeyOrder::kInstant,
       Value::FromInstant(At(1704067200, 0, 7200, "CEST")), Value::Text("2024-01-01T00:00:00Z"), 0},
      {"uuid in either case", KeyOrder::kUuid, Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
       Value::Text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), 0},
      // Bytes put every upper-case letter before every lower-case one.
      {"uuid letters by value", KeyOrder::kUuid, Value::Text("b0000000-0000-0000-0000-000000000000"),
       Value::Text("C0000000-0000-0000-0000-000000000000"), -1},
      {"uuid digits before letters", KeyOrder::kUuid,
       Value::Text("90000000-0000-0000-0000-000000000000"),
       Value::Text("A0000000-0000-0000-0000-000000000000"), -1},
      {"not a date falls back to text", KeyOrder::kDate, Value::Text("0000-00-00"),
       Value::Text("2024-01-01"), -1},
      // MariaDB's UUID order: versions 1 to 5 of the RFC 4122 variant by
      // their segments from the last, so the node decides before the text's
      // first digits do; other versions and variants as they are.
      {"segments from the last", KeyOrder::kUuidSegments,
       Value::Text("00000000-0000-4000-8000-ffffffffffff"),
       Value::Text("ffffffff-0000-4000-8000-000000000000"), 1},
      {"segments in either case", KeyOrder::kUuidSegments,
       Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
       Value::Text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), 0},
      {"version 6 as it is", KeyOrder::kUuidSegments,
       Value::Text("00000000-0000-6000-8000-ffffffffffff"),
       Value::Text("ffffffff-0000-6000-8000-000000000000"), -1},
      {"variant 0 as it is", KeyOrder::kUuidSegments,
       Value::Text("00000000-0000-4000-0000-ffffffffffff"),
       Value::Text("ffffffff-0000-4000-0000-000000000000"), -1},
      // Version byte 0x00 is stored as it is, 0x01 reversed: the first's
      // leading digits meet the second's node, against the text's order.
      {"version byte 00 against 01", KeyOrder::kUuidSegments,
       Value::Text("ffffffff-0000-0000-8000-000000000000"),
       Value::Text("00000000-0000-0100-8000-ffffffffffff"), -1},
      {"a text that is no UUID first", KeyOrder::kUuidSegments, Value::Text("zzz"),
       Value::Text("00000000-0000-0000-0000-000000000000"), -1},
      {"texts that are no UUID folded", KeyOrder::kUuidSegments, Value::Text("ABC"),
       Value::Text("abd"), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<KeyOrder> order{c.order};
    // Each side is a single value, viewed as a key tuple of length one without copying it.
    auto got = CompareKeys(std::span(&c.left, 1), std::span(&c.right, 1), order);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto back = CompareKeys(std::span(&c.right, 1), std::span(&c.left, 1), order);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, -c.want);
  }
  // Without the pair's order the instant and its date text never meet.
  EXPECT_NE(CompareKeys(std::vector<Value>{midnight}, std::vector<Value>{Value::Text("2024-01-01")},
                        std::vector<KeyOrder>{KeyOrder::kBytes})
                .value(),
            0);
}

// The type name alone gives one of two orders. Numeric types compare by value, with a precision
// such as (10,2) ignored, and so do empty or blank names. UUID and DATE yield kBytes here, not
// kUuid or kDate, so a caller who wants those orders must choose them by other means.
TEST(CompareKeysTest, KeyOrderOfTheColumnType) {
  for (const char* t : {"INT4", "BIGINT", "UNSIGNED BIGINT", "NUMERIC", "DECIMAL(10,2)", "FLOAT8",
                        "", " "}) {
    EXPECT_EQ(KeyOrderOfType(t), KeyOrder::kValue) << t;
  }
  for (const char* t : {"VARCHAR", "TEXT", "BPCHAR", "NVARCHAR", "UUID", "BYTEA", "DATE", "BOOL"}) {
    EXPECT_EQ(KeyOrderOfType(t), KeyOrder::kBytes) << t;
  }
}

// Both failures come back as errors, not as an order, so a caller must check the result before
// using it.
TEST(CompareKeysTest, ArityAndNullErrors) {
  std::vector<Value> two{Value::Int(1), Value::Int(2)};
  std::vector<Value> three{Value::Int(1), Value::Int(2), Value::Int(3)};
  auto a = CompareKeys(two, three);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "cannot compare key tuples with different arity (2 vs 3)");
  std::vector<Value> with_null{Value::Int(1), Value::Null()};
  // The first parts are equal, so the comparison moves on to the second, where the null is. The
  // message counts parts from 1.
  auto n = CompareKeys(two, with_null);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "compare key part 2: cannot compare null key values");
  // The outer error adds the position and keeps the plain one as its cause. The pointer is checked
  // first because the next line dereferences it.
  ASSERT_NE(n.error().Cause(), nullptr);
  EXPECT_EQ(n.error().Cause()->Message(), "cannot compare null key values");
}

}  // namespace
}  // namespace kelpotter::datasource
