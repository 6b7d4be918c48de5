/*
 * Checks how a row's cells become canonical texts, how those texts are digested into a signature,
 * and how key columns of two sides get an order they share. Rows start with a raw, a display and a
 * canonical form per cell, go through a RowNormalizer built from a set of rules, and are then
 * compared with literal canonical texts. The display text must survive every rule, and the raw
 * value changes only where a blank is read as NULL. Signature tests rebuild the digested bytes by
 * hand and hash them with OpenSSL, which pins the byte layout as well as the result.
 */
#include "diff/row_stream.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "config/rules.h"
#include "datasource/row.h"

namespace kelpotter::diff {
namespace {

using datasource::Row;
using datasource::Value;

// One column name with its raw value, so that a row can be written as a braced list.
struct Cell {
  std::string name;
  Value value;
};

// Derives the display and canonical texts of each cell from its raw value through NormalizeValue,
// so the row is in the state before any column rule: the text 1.50 starts as "s:1.50" and becomes
// "n:3/2" only once the numeric rule runs.
Row MakeRow(std::vector<Cell> cells) {
  Row row;
  for (auto& c : cells) {
    auto nv = datasource::NormalizeValue(c.value);
    row.Set(c.name, c.value, nv.display, nv.canonical);
  }
  return row;
}

// The parser's answer has two levels: whether the spec parsed, and whether it gave a map. Either
// one missing fails the test, but an empty map is returned so the caller can go on without
// dereferencing nothing. EXPECT is needed here, because the ASSERT macros work only in functions
// that return void.
config::DateTimeTimezoneMap Zones(std::string_view spec) {
  auto m = config::ParseDateTimeTimezoneSpec(spec);
  EXPECT_TRUE(m && m->has_value()) << spec;
  return m && *m ? **m : config::DateTimeTimezoneMap{};
}

// Same contract as Zones: a spec that parses but yields no map is a failed expectation too.
config::EquivalentValueMap Equivalents(std::string_view spec) {
  auto m = config::ParseEquivalentValueSpec(spec);
  EXPECT_TRUE(m && m->has_value()) << spec;
  return m && *m ? **m : config::EquivalentValueMap{};
}

// Each case: one column "c" holding a value, the lists it stands in, and the
// canonical text the whole normaliser chain leaves.
TEST(RowNormalizer, CanonicalTextsPerList) {
  struct Case {
    const char* what;
    Value value;
    bool date_only, date_time, numeric;
    std::string zones;
    std::string want;
  };
  // 10:00 at +02:00 is 08:00 in UTC, while a zone given for another column leaves the time read as
  // UTC. Numbers end as reduced fractions, so 1.50 is 3/2, and a whole number drops its
  // denominator. A text that is no number keeps its "s:" form instead of failing.
  const Case cases[] = {
      {"date-only of an instant text", Value::Text("2024-03-01T23:30:00Z"), true, false, false, "",
       "d:2024-03-01"},
      {"date-only keeps NULL", Value::Null(), true, false, false, "", "<null>"},
      {"datetime in the column's zone", Value::Text("2024-03-01 10:00:00"), false, true, false,
       "c=+02:00", "t:2024-03-01T08:00:00Z"},
      {"datetime without a zone entry", Value::Text("2024-03-01 10:00:00"), false, true, false,
       "other=+02:00", "t:2024-03-01T10:00:00Z"},
      {"datetime with its own offset ignores the entry", Value::Text("2024-03-01T10:00:00+01:00"),
       false, true, false, "c=+02:00", "t:2024-03-01T09:00:00Z"},
      {"datetime keeps NULL", Value::Null(), false, true, false, "c=+02:00", "<null>"},
      {"numeric with trailing zero", Value::Text("1.50"), false, false, true, "", "n:3/2"},
      {"numeric exponent", Value::Text("1.234567e+06"), false, false, true, "", "n:1234567"},
      {"numeric that does not parse", Value::Text("abc"), false, false, true, "", "s:abc"},
      {"numeric keeps NULL", Value::Null(), false, false, true, "", "<null>"},
      {"date-only wins over datetime", Value::Text("2024-03-01 10:00:00"), true, true, false,
       "c=+02:00", "d:2024-03-01"},
      {"no list leaves the text", Value::Text("1.50"), false, false, false, "", "s:1.50"},
  };
  for (const auto& tc : cases) {
    NormalizationRules rules;
    if (tc.date_only) rules.date_only_columns = {"c"};
    if (tc.date_time) rules.date_time_columns = {"c"};
    if (tc.numeric) rules.numeric_columns = {"c"};
    // An empty spec leaves the optional unset, so those cases run with no zone map at all. That
    // differs from "other=+02:00", where a map exists but has no entry for the column.
    if (!tc.zones.empty()) rules.timezones = Zones(tc.zones);
    Row row = MakeRow({{"c", tc.value}});
    // A copy taken before Apply, so the later check compares against the earlier text and not the
    // row with itself.
    const std::string display = *row.DisplayValue("c");
    RowNormalizer n(rules, {"c"}, EmptyStringTest::kTrimmed);
    n.Apply(row);
    EXPECT_EQ(row.CanonicalValue("c"), tc.want) << tc.what;
    EXPECT_EQ(*row.DisplayValue("c"), display) << tc.what;
    EXPECT_EQ(*row.RawValue("c"), tc.value) << tc.what;

    // The free functions in the same order give the same text.
    Row again = MakeRow({{"c", tc.value}});
    // The free function takes a null pointer where the rules have an unset optional.
    const auto* zones = rules.timezones ? &*rules.timezones : nullptr;
    // The order matters for the case that stands in both date lists: the date-only step follows
    // the datetime step, and its "d:" text is the one that must remain.
    ApplyDateTimeNormalization(again, rules.date_time_columns, zones);
    ApplyDateOnlyNormalization(again, rules.date_only_columns);
    ApplyNumericNormalization(again, rules.numeric_columns);
    EXPECT_EQ(again.CanonicalValue("c"), tc.want) << tc.what;
  }
}

// The same value as two databases hand it over: a boolean and the 0 or 1
// of a flag column (any other integer stays a number, and differs), a UUID
// in either case, a JSON document in any spelling, a time with or without
// its fraction. NULL stays NULL in every list, JSON's null literal aside.
TEST(RowNormalizer, ValuesThatDatabasesSpellDifferently) {
  // The enumerators index the array of list pointers in the loop below, so both must keep the same
  // order: kJson is 2 and picks json_columns.
  enum List { kBoolean, kUuid, kJson, kTime };
  struct Case {
    List list;
    Value value;
    std::string want;
  };
  // The zero byte is built with an explicit length, because a plain "\0" literal would convert to
  // an empty string. For JSON, the members are put in key order and numbers are reduced, so 2.50
  // becomes 5/2; a document that does not parse keeps its text.
  const Case cases[] = {
      {kBoolean, Value::Bool(true), "b:true"},
      {kBoolean, Value::Int(1), "b:true"},
      {kBoolean, Value::Int(0), "b:false"},
      {kBoolean, Value::Uint(1), "b:true"},
      {kBoolean, Value::FromBytes("\x01"), "b:true"},
      {kBoolean, Value::FromBytes(std::string(1, '\0')), "b:false"},
      {kBoolean, Value::Text("0"), "b:false"},
      {kBoolean, Value::Int(5), "n:5"},
      {kBoolean, Value::Int(-1), "n:-1"},
      {kBoolean, Value::Null(), "<null>"},
      {kUuid, Value::Text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"),
       "s:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {kUuid, Value::FromBytes("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
       "s:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {kUuid, Value::Text("not-a-uuid"), "s:not-a-uuid"},
      {kUuid, Value::Null(), "<null>"},
      {kJson, Value::Text("{\"b\": 1, \"a\": 2.50}"), "s:{\"a\":5/2,\"b\":1}"},
      {kJson, Value::Text("null"), "s:null"},
      {kJson, Value::Text("{broken"), "s:{broken"},
      {kJson, Value::Null(), "<null>"},
      {kTime, Value::Text("15:10:10.000000"), "s:15:10:10"},
      {kTime, Value::Text("15:10:10"), "s:15:10:10"},
      {kTime, Value::Null(), "<null>"},
  };
  for (const auto& tc : cases) {
    NormalizationRules rules;
    std::vector<std::string>* lists[] = {&rules.boolean_columns, &rules.uuid_columns,
                                         &rules.json_columns, &rules.time_columns};
    *lists[tc.list] = {"c"};
    Row row = MakeRow({{"c", tc.value}});
    RowNormalizer n(rules, {"c"}, EmptyStringTest::kTrimmed);
    n.Apply(row);
    EXPECT_EQ(row.CanonicalValue("c"), tc.want) << tc.list << " " << datasource::FormatQueryValue(tc.value);
    EXPECT_EQ(*row.RawValue("c"), tc.value);
  }
}

TEST(RowNormalizer, EmptyStringAsNull) {
  // The canonical text and the raw value are judged apart, because they can disagree: an Other
  // value of one space becomes "<null>" in canonical form under the trimmed test, yet its raw
  // value stays non-null.
  struct Case {
    const char* what;
    Value value;
    EmptyStringTest test;
    bool on;
    std::string want_canonical;
    bool raw_null;
  };
  // kTrimmed counts a value of spaces as empty, whereas under kExact the single space of the Other
  // value is kept and ends as "s: ". With the switch off, three spaces of text end as "s:", so the
  // empty canonical text is not mistaken for NULL.
  const Case cases[] = {
      {"blank text", Value::Text("   "), EmptyStringTest::kTrimmed, true, "<null>", true},
      {"empty text in sync", Value::Text(""), EmptyStringTest::kExact, true, "<null>", true},
      {"blank byte string", Value::FromBytes(" "), EmptyStringTest::kTrimmed, true, "<null>", true},
      {"zero is not blank", Value::Text("0"), EmptyStringTest::kTrimmed, true, "s:0", false},
      {"other kind rendered blank, compare", Value::Other(" "), EmptyStringTest::kTrimmed, true,
       "<null>", false},
      {"other kind rendered blank, sync", Value::Other(" "), EmptyStringTest::kExact, true, "s: ",
       false},
      {"switch off", Value::Text("   "), EmptyStringTest::kTrimmed, false, "s:", false},
  };
  for (const auto& tc : cases) {
    NormalizationRules rules;
    rules.empty_string_as_null = tc.on;
    Row row = MakeRow({{"c", tc.value}});
    const std::string display = *row.DisplayValue("c");
    RowNormalizer n(rules, {"c"}, tc.test);
    n.Apply(row);
    EXPECT_EQ(row.CanonicalValue("c"), tc.want_canonical) << tc.what;
    EXPECT_EQ(row.RawValue("c")->is_null(), tc.raw_null) << tc.what;
    // Display text is kept even where the raw value has become NULL, so a report can still show
    // what the cell held.
    EXPECT_EQ(*row.DisplayValue("c"), display) << tc.what;
  }
}

// A text cell read from a database stores its display text in the raw
// value; turning the raw value into NULL must keep the display text.
TEST(RowNormalizer, BlankScannedTextKeepsItsDisplay) {
  auto shape = std::make_shared<const datasource::RowShape>(std::vector<std::string>{"id", "c"});
  datasource::ScanPlan plan(shape, {"id"});
  // The cells stand in the order of the shape's names, which is why position 1 is column "c" in
  // the checks at the end.
  std::vector<Value> cells{Value::Int(1), Value::Text("  ")};
  auto row = datasource::ScanRowValues(cells, plan);
  // This has to be an ASSERT, since the lines below dereference the scanned row.
  ASSERT_TRUE(row) << row.error().Message();
  NormalizationRules rules;
  rules.empty_string_as_null = true;
  RowNormalizer n(rules, {"id", "c"}, EmptyStringTest::kTrimmed);
  n.Apply(*row);
  EXPECT_TRUE(row->RawAt(1).is_null());
  EXPECT_EQ(row->DisplayAt(1), "  ");
  EXPECT_EQ(row->CanonicalAt(1), "<null>");
}

TEST(RowNormalizer, Equivalences) {
  NormalizationRules rules;
  rules.equivalent_values = Equivalents("status:yes=y");
  RowNormalizer n(rules, {"Status"}, EmptyStringTest::kTrimmed);
  // The map is keyed by the column's normal name and then by canonical text, hence "status" and
  // "s:yes". Looking the group up keeps the test independent of how the group is named.
  const std::string group = rules.equivalent_values->at("status").at("s:yes");
  Row yes = MakeRow({{"Status", Value::Text("yes")}});
  Row y = MakeRow({{"Status", Value::Text("y")}});
  Row no = MakeRow({{"Status", Value::Text("no")}});
  n.Apply(yes);
  n.Apply(y);
  n.Apply(no);
  // Both spellings must land on one text, which makes the two rows compare equal. A value outside
  // the group, such as "no", keeps its own text.
  EXPECT_EQ(yes.CanonicalValue("Status"), "eq:" + group);
  EXPECT_EQ(y.CanonicalValue("Status"), "eq:" + group);
  EXPECT_EQ(no.CanonicalValue("Status"), "s:no");

  // The numeric rewrite comes first, so 1.0 meets the rule for 1.
  NormalizationRules num;
  num.numeric_columns = {"amount"};
  num.equivalent_values = Equivalents("amount:1=one");
  RowNormalizer nn(num, {"amount"}, EmptyStringTest::kTrimmed);
  Row one = MakeRow({{"amount", Value::Text("1.0")}});
  nn.Apply(one);
  // A reverse search that starts at position 0 can match only at the very beginning, so this tests
  // the prefix whatever the group is called.
  EXPECT_EQ(one.CanonicalValue("amount").rfind("eq:", 0), 0u) << one.CanonicalValue("amount");

  // No map and an empty map change nothing.
  for (auto map : {std::optional<config::EquivalentValueMap>(),
                   std::optional<config::EquivalentValueMap>(config::EquivalentValueMap{})}) {
    NormalizationRules none;
    none.equivalent_values = map;
    RowNormalizer nz(none, {"Status"}, EmptyStringTest::kTrimmed);
    Row r = MakeRow({{"Status", Value::Text("yes")}});
    nz.Apply(r);
    EXPECT_EQ(r.CanonicalValue("Status"), "s:yes");
  }
}

// Option lists name columns in any case; each side's rows carry its own
// spelling.
TEST(RowNormalizer, ListsMeetColumnsByNormalName) {
  NormalizationRules rules;
  // Spaces around the listed name and its letter case are both dropped before matching, so "
  // CREATED " reaches the column "Created".
  rules.date_only_columns = {" CREATED "};
  RowNormalizer n(rules, {"Created"}, EmptyStringTest::kTrimmed);
  Row row = MakeRow({{"Created", Value::Text("2024-03-01 10:00:00")}});
  n.Apply(row);
  EXPECT_EQ(row.CanonicalValue("Created"), "d:2024-03-01");

  // An exact name wins over a mere normal-name match.
  Row both = MakeRow({{"created", Value::Text("x")}, {"CREATED", Value::Text("2024-03-01")}});
  // Both columns share the normal name "created", and the inexact match comes first in the row.
  // Taking that one would leave CREATED without its "d:" text and fail the first check; the second
  // alone would not show it, as "x" is no date.
  ApplyDateOnlyNormalization(both, std::vector<std::string>{"CREATED"});
  EXPECT_EQ(both.CanonicalValue("CREATED"), "d:2024-03-01");
  EXPECT_EQ(both.CanonicalValue("created"), "s:x");
}

// Hashes with OpenSSL directly and borrows only the hex step from the code under test. SHA-256
// gives 32 bytes, hence the buffer size and the 64 hex digits expected of a signature. The view
// carries its length, so zero bytes in the input are hashed too.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  Digest d;
  std::copy(out, out + 32, d.begin());
  return DigestHex(d);
}

TEST(RowSignature, DigestsNameValuePairsInListOrder) {
  Row row = MakeRow({{"id", Value::Int(1)}, {"name", Value::Text("Ann")}});
  std::vector<std::string> cols{"id", "name"};
  const std::string sig = RowSignature(cols, row);
  // Each pair is name, colon, text and a closing zero byte: 7 bytes for "id:n:1" and 11 for
  // "name:s:Ann", 18 together. The length must be given, since a view made from the bare literal
  // would stop at the first zero byte.
  EXPECT_EQ(sig, Sha256Hex(std::string_view("id:n:1\0name:s:Ann\0", 18)));
  EXPECT_EQ(sig.size(), 64u);

  std::vector<std::string> reversed{"name", "id"};
  // The column list decides the order of the digested pairs, so signatures can be compared only if
  // both were made with corresponding lists.
  EXPECT_NE(RowSignature(reversed, row), sig);

  std::vector<std::string> with_missing{"id", "gone"};
  // A column the row lacks still adds its name with an empty text, 6 bytes after the first 7. It
  // therefore differs from a NULL cell, whose text is "<null>".
  EXPECT_EQ(RowSignature(with_missing, row), Sha256Hex(std::string_view("id:n:1\0gone:\0", 13)));

  // The zero byte keeps "a"+"bc" apart from "ab"+"c".
  Row a = MakeRow({{"x", Value::Text("a")}, {"y", Value::Text("bc")}});
  Row b = MakeRow({{"x", Value::Text("ab")}, {"y", Value::Text("c")}});
  std::vector<std::string> xy{"x", "y"};
  EXPECT_NE(RowSignature(xy, a), RowSignature(xy, b));

  // Display texts for dedupe.
  EXPECT_EQ(RowSignature(cols, row, SignatureTexts::kDisplay),
            Sha256Hex(std::string_view("id:1\0name:Ann\0", 14)));

  // The positional signer agrees with the named form, and is reusable.
  RowSigner signer;
  // The places are built from the same list that is passed to Sign, so that positions and names
  // line up.
  ColumnPlaces places(cols);
  // Signing twice with one signer shows that nothing from the first digest leaks into the second.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(DigestHex(signer.Sign(cols, row, places.Of(row), SignatureTexts::kCanonical)), sig);
  }
}

TEST(MergeColumnLists, KeepsFirstSpellingAndOrder) {
  struct Case {
    std::vector<std::string> a, b, want;
  };
  // Names are compared by normal name, and repeats inside a single list are dropped as well: "a"
  // and "A" leave "a". New names from the second list follow those of the first.
  const Case cases[] = {
      {{"Created", "updated"}, {"created", "deleted"}, {"Created", "updated", "deleted"}},
      {{"a", "A"}, {}, {"a"}},
      {{}, {"x", " X "}, {"x"}},
      {{}, {}, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(MergeColumnLists(tc.a, tc.b), tc.want);
}

TEST(PageSize, BatchSizeBelowOneMeansThousand) {
  EXPECT_EQ(PageSizeFor(0), 1000);
  EXPECT_EQ(PageSizeFor(-5), 1000);
  // One is the smallest size that is taken as given.
  EXPECT_EQ(PageSizeFor(1), 1);
  EXPECT_EQ(PageSizeFor(2500), 2500);
}

}  // namespace
}  // namespace kelpotter::diff

namespace kelpotter::diff {
namespace {

using datasource::ColumnInfo;
using datasource::KeyOrder;

TEST(PairKeyOrderTest, ByValueWhereBothSidesHoldNumbersDatesInstantsOrUuids) {
  struct Case {
    const char* left;
    const char* right;
    KeyOrder want;
  };
  // An empty type name means the type is not known. It goes along with a number or another unknown
  // as kValue, but falls back to kBytes beside text or a date. Text beside a UUID takes the UUID
  // order, also when the text type carries a length.
  const Case cases[] = {
      {"INT4", "BIGINT", KeyOrder::kValue},   {"NUMERIC", "DECIMAL", KeyOrder::kValue},
      {"TEXT", "VARCHAR", KeyOrder::kBytes},  {"", "VARCHAR", KeyOrder::kBytes},
      {"INT", "", KeyOrder::kValue},          {"", "", KeyOrder::kValue},
      // One value delivered as an instant on one side and as text on the
      // other, or as a UUID in either case: both deliver the value's order.
      {"DATE", "DATE", KeyOrder::kDate},      {"TIMESTAMPTZ", "TIMESTAMP", KeyOrder::kInstant},
      {"TIMESTAMP", "DATETIME", KeyOrder::kInstant},
      {"UUID", "CHAR", KeyOrder::kUuid},      {"VARCHAR(36)", "UUID", KeyOrder::kUuid},
      {"UUID", "UUID", KeyOrder::kUuid},
      // Kinds that differ keep the order of text: they never pair.
      {"DATE", "TIMESTAMP", KeyOrder::kBytes}, {"DATE", "VARCHAR", KeyOrder::kBytes},
      {"TIMESTAMP", "TEXT", KeyOrder::kBytes}, {"", "DATE", KeyOrder::kBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    // The two sides spell the key differently, and each side's key list uses its own spelling.
    auto got = PairKeyOrder({ColumnInfo{"ID", c.left, false}}, {ColumnInfo{"id", c.right, false}},
                            {"ID"}, {"id"});
    ASSERT_TRUE(got) << got.error().Message();
    // One key column must give exactly one entry, so the whole vector is compared.
    EXPECT_EQ(*got, std::vector<KeyOrder>{c.want});
  }
  // Text puts "10" before "9" and numbers put it after, so no single order suits this pair and an
  // error is expected. The first key part agrees on both sides, so the message must name "k", the
  // second.
  auto mixed = PairKeyOrder({ColumnInfo{"a", "INT", false}, ColumnInfo{"k", "TEXT", false}},
                            {ColumnInfo{"a", "INT", false}, ColumnInfo{"k", "NUMERIC", false}},
                            {"a", "k"}, {"a", "k"});
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().Message().starts_with(
      "key column \"k\" is a number on the right (NUMERIC) but not on the left (TEXT)"))
      << mixed.error().Message();
}

TEST(CaseFoldedKeysTest, TextSideOfAUuidPartOnly) {
  // The entries correspond by position to the key names passed below, not to the order of the
  // column descriptions.
  const std::vector<KeyOrder> order = {KeyOrder::kUuid, KeyOrder::kUuid, KeyOrder::kBytes,
                                       KeyOrder::kValue};
  const std::vector<ColumnInfo> columns = {
      {"u", "UUID", false}, {"C", "CHAR(36)", false}, {"t", "TEXT", false}, {"n", "INT", false}};
  // Only "c" folds: it is text under a UUID order. "u" is a UUID by type, and "t" and "n" are not
  // in UUID order. The key "c" finds the column described as "C".
  EXPECT_EQ(CaseFoldedKeys(order, columns, {"u", "c", "t", "n"}),
            (std::vector<bool>{false, true, false, false}));
  // A key the description lacks, and parts beyond the order, fold nothing.
  EXPECT_EQ(CaseFoldedKeys(order, columns, {"gone"}), std::vector<bool>{false});
  // The same key folded above, so it is the missing order entry that turns it off; the result
  // still has one entry per key.
  EXPECT_EQ(CaseFoldedKeys({}, columns, {"c"}), std::vector<bool>{false});
}

}  // namespace
}  // namespace kelpotter::diff
