/*
 * Checks both rule parsers and their internal helpers against literal inputs and exact results.
 * Good input goes through ParseZones or ParseEq, which record a failure and hand back an empty map
 * when parsing fails; bad input goes to the parsers directly so that the error can be examined.
 * The tables of error cases also pin the order in which checks run, since many of their texts
 * break more than one rule or stop at a particular step. Named-zone cases need a zone database
 * that the library can load.
 */
#include "config/rules.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/timefmt.h"
#include "config/rules_internal.h"

namespace kelpotter::config {
namespace {

using Strings = std::vector<std::string>;

// Asks for the offset at noon, well away from the night hours in which daylight saving time
// usually changes, so the answer is not ambiguous.
int32_t OffsetAt(const normalize::Location& zone, int64_t year, int month, int day) {
  int64_t wall = base::SecondsFromCivil(base::Civil{year, month, day, 12, 0, 0});
  return zone.FromWallClock(wall, 0).offset;
}

DateTimeTimezoneMap ParseZones(std::string_view text) {
  auto r = ParseDateTimeTimezoneSpec(text);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().Message();
  // Two layers are tested: the parse may fail, or it may succeed without a map. The empty map
  // returned then makes a caller's at() throw, which also fails the test.
  if (!r.has_value() || !r->has_value()) {
    ADD_FAILURE() << "no map for " << text;
    return {};
  }
  return **r;
}

TEST(ParseDateTimeTimezoneSpec, MapsEachListedColumn) {
  auto m = ParseZones("updated=America/New_York; created,posted=UTC");
  // The size is asserted first, so an unexpected column is reported before single entries are
  // looked up.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("updated").name(), "America/New_York");
  // Winter and summer differ by an hour, which shows that the name was kept as a zone with its
  // rules and not frozen to one offset.
  EXPECT_EQ(OffsetAt(m.at("updated"), 2024, 1, 15), -5 * 3600);
  EXPECT_EQ(OffsetAt(m.at("updated"), 2024, 7, 15), -4 * 3600);
  EXPECT_EQ(OffsetAt(m.at("created"), 2024, 7, 15), 0);
  EXPECT_EQ(m.at("posted").name(), normalize::Location::UTC().name());

  // Blanks around columns, separators and zones are dropped, keys come out in lower case, and the
  // zone keywords match in any case.
  auto spaced = ParseZones("  Updated = utc ;  a , B = Local ");
  ASSERT_EQ(spaced.size(), 3u);
  EXPECT_EQ(spaced.at("updated").name(), normalize::Location::UTC().name());
  // The local zone depends on the machine, so the expectation is taken from Location::Local() and
  // not from a constant.
  const auto local = normalize::Location::Local();
  for (const char* key : {"a", "b"}) {
    EXPECT_EQ(spaced.at(key).name(), local.name());
    EXPECT_EQ(OffsetAt(spaced.at(key), 2024, 7, 15), OffsetAt(local, 2024, 7, 15));
  }
  // A zone name keeps nothing but its trimmed self; columns keep dots.
  auto qualified = ParseZones("Sales.Orders.Created_At=Europe/Berlin");
  EXPECT_EQ(qualified.at("sales.orders.created_at").name(), "Europe/Berlin");
}

TEST(ParseDateTimeTimezoneSpec, FixedOffsets) {
  // Digits beyond a normal clock are carried over: 25 hours and 99 minutes equal 26 hours and 39
  // minutes, and "-99:99" is minus 100 hours and 39 minutes.
  struct Case {
    const char* zone;
    int32_t offset;
  } cases[] = {
      {"+0530", 5 * 3600 + 30 * 60}, {"+05:30", 5 * 3600 + 30 * 60}, {"-0800", -8 * 3600},
      {"-00:00", 0},                 {"+25:99", 26 * 3600 + 39 * 60}, {"-99:99", -(100 * 3600 + 39 * 60)},
  };
  for (const auto& c : cases) {
    auto m = ParseZones(std::string("a=") + c.zone);
    ASSERT_EQ(m.count("a"), 1u) << c.zone;
    // The zone's name must be the offset exactly as typed, with or without its colon.
    EXPECT_EQ(m.at("a").name(), c.zone);
    EXPECT_EQ(OffsetAt(m.at("a"), 2024, 1, 15), c.offset) << c.zone;
  }
}

TEST(ParseDateTimeTimezoneSpec, UnknownOrUnsafeZoneNames) {
  // None of these may reach the zone database as a path, and none is a zone.
  for (const char* zone : {"+5:30", "05:30", "Z", "+05:3", "+05::30", "Mars/Olympus_Mons",
                           "america/new_york", "../../../../etc/passwd", "/etc/localtime",
                           "America/../Europe/Berlin", "America\\New_York", "./UTC", "Europe//Berlin",
                           "Europe/Berlin/", "utc=x",
                           "\xe2\x80\x8b" "UTC", "-Europe"}) {
    // The inputs fail at different depths. "./UTC" and "Europe//Berlin" are stopped by the shape
    // check, whereas "Mars/Olympus_Mons" and "america/new_york" have a valid shape and fail in the
    // lookup, which respects case.
    auto r = ParseDateTimeTimezoneSpec(std::string("a=") + zone);
    ASSERT_FALSE(r.has_value()) << zone;
    const Error& e = r.error();
    std::string want = "datetime-timezone timezone " + base::Quote(base::TrimSpace(zone)) +
                       " is invalid";
    // Own() is the outer text alone; Message() adds the cause after a colon. The cause's wording
    // may come from the zone library, so it is only required to be present and not empty.
    EXPECT_EQ(e.Own(), want) << zone;
    ASSERT_NE(e.Cause(), nullptr) << zone;
    EXPECT_EQ(e.Message(), want + ": " + e.Cause()->Message());
    EXPECT_FALSE(e.Cause()->Message().empty());
  }
}

TEST(ParseDateTimeTimezoneSpec, ErrorsInValidationOrder) {
  // The quoted name in a duplicate error is the operator's spelling: "A" is reported even though
  // the key is "a".
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a=utc;", "datetime-timezone contains an empty mapping"},
      {"a=utc; ;b=utc", "datetime-timezone contains an empty mapping"},
      {"a", "datetime-timezone must use column[,column]=timezone mappings"},
      {"a=utc;b", "datetime-timezone must use column[,column]=timezone mappings"},
      {"a=", "datetime-timezone timezone is required"},
      {"a=  ", "datetime-timezone timezone is required"},
      {"=utc", "datetime-timezone is required"},
      {"a,,b=utc", "datetime-timezone contains an empty identifier"},
      {"a b=utc", "datetime-timezone must be a bare identifier or dot-qualified identifier"},
      {"a,A=utc", "datetime-timezone contains duplicate identifier \"A\""},
      {"a=utc;A=local", "datetime-timezone contains duplicate column \"A\""},
      {"x, a=utc; b , A =+01:00", "datetime-timezone contains duplicate column \"A\""},
      // The column list is read before the zone, the zone before duplicates.
      {"a b=", "datetime-timezone must be a bare identifier or dot-qualified identifier"},
      {"a=utc;A=", "datetime-timezone timezone is required"},
  };
  for (const auto& c : cases) {
    auto r = ParseDateTimeTimezoneSpec(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
  // Column A repeats and its zone is unknown; the zone error wins because the zone is loaded
  // before the key is inserted. Own() is compared so that the library's wording doesn't matter.
  auto r = ParseDateTimeTimezoneSpec("a=utc;A=Nowhere/Land");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Own(), "datetime-timezone timezone \"Nowhere/Land\" is invalid");
}

TEST(RuleParsers, BlankTextGivesNoMap) {
  // The last text is U+3000, the ideographic space in UTF-8, so trimming has to know more than
  // ASCII blanks.
  for (const char* text : {"", "  ", "\t\n", "\xe3\x80\x80"}) {
    auto z = ParseDateTimeTimezoneSpec(text);
    // Blank text is a success that carries no value, which differs from both an error and an empty
    // map.
    ASSERT_TRUE(z.has_value());
    EXPECT_FALSE(z->has_value());
    auto e = ParseEquivalentValueSpec(text);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->has_value());
  }
}

TEST(IsZoneNameShape, AcceptsOnlyPlainZoneNames) {
  for (const char* ok : {"UTC", "America/New_York", "America/Argentina/Buenos_Aires", "Etc/GMT+5",
                         "Etc/GMT-14", "America/Port-au-Prince", "EST5EDT", "GMT0"}) {
    EXPECT_TRUE(internal::IsZoneNameShape(ok)) << ok;
  }
  for (const char* bad : {"", "..", ".", "../etc", "a/../b", "/etc/passwd", "a//b", "a/", "/",
                          "a\\b", "a.b", "-x", "a/-b", "a b", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_FALSE(internal::IsZoneNameShape(bad)) << bad;
  }
  // The explicit length keeps the NUL byte in the view. Built from the bare literal, the view
  // would stop at "UTC" and be accepted.
  EXPECT_FALSE(internal::IsZoneNameShape(std::string_view("UTC\0", 4)));
}

EquivalentValueMap ParseEq(std::string_view text) {
  auto r = ParseEquivalentValueSpec(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().Message();
  // The same guard as in ParseZones: the failure is recorded and an empty map stands in for the
  // result.
  if (!r.has_value() || !r->has_value()) {
    ADD_FAILURE() << "no map for " << text;
    return {};
  }
  return **r;
}

TEST(ParseEquivalentValueSpec, GroupsShareTextsAcrossTheRulesColumns) {
  auto m = ParseEq("ApplyDiscount, billdiscount:1=Yes");
  // The keys are in lower case and sorted, whatever the spelling in the rule.
  ASSERT_EQ(EquivalentValueColumns(&m), (Strings{"applydiscount", "billdiscount"}));
  // Two literals give three texts, because "1" is read both as a text and as a number.
  EXPECT_EQ(m.at("applydiscount"), (EquivalentValueGroups{{"s:1", "applydiscount:group#1"},
                                                          {"n:1", "applydiscount:group#1"},
                                                          {"s:Yes", "applydiscount:group#1"}}));
  EXPECT_EQ(m.at("billdiscount"), (EquivalentValueGroups{{"s:1", "billdiscount:group#1"},
                                                         {"n:1", "billdiscount:group#1"},
                                                         {"s:Yes", "billdiscount:group#1"}}));

  // Two rules in one spec: the group numbers of flag start at 1 again, and the blanks around its
  // values are gone.
  auto status = ParseEq("status:active=1|inactive=0; flag: TRUE = y | false=N");
  EXPECT_EQ(status.at("status"),
            (EquivalentValueGroups{{"s:active", "status:group#1"}, {"s:1", "status:group#1"},
                                   {"n:1", "status:group#1"}, {"s:inactive", "status:group#2"},
                                   {"s:0", "status:group#2"}, {"n:0", "status:group#2"}}));
  EXPECT_EQ(status.at("flag"),
            (EquivalentValueGroups{{"s:TRUE", "flag:group#1"}, {"b:true", "flag:group#1"},
                                   {"s:y", "flag:group#1"}, {"s:false", "flag:group#2"},
                                   {"b:false", "flag:group#2"}, {"s:N", "flag:group#2"}}));
}

TEST(ParseEquivalentValueSpec, EmptyAndNullValues) {
  // The empty literal gives "s:" and "<null>", the word null gives "s:null" and "<null>". The
  // shared "<null>" is allowed because both stand in one group.
  EXPECT_EQ(ParseEq("note:=null").at("note"),
            (EquivalentValueGroups{
                {"s:", "note:group#1"}, {"<null>", "note:group#1"}, {"s:null", "note:group#1"}}));
  // A trailing "=" adds an empty literal, so this group ties "a" to the empty text and to NULL.
  EXPECT_EQ(ParseEq("x:a=").at("x"),
            (EquivalentValueGroups{
                {"s:a", "x:group#1"}, {"s:", "x:group#1"}, {"<null>", "x:group#1"}}));
  // One literal may repeat a text of another in its own group.
  EXPECT_EQ(ParseEq("c:a=a=b").at("c").size(), 2u);
}

TEST(ParseEquivalentValueSpec, ValuesMayHoldColons) {
  auto m = ParseEq("t:10:30=half past ten");
  ASSERT_EQ(m.size(), 1u);
  const auto& t = m.at("t");
  // at() checks just the two text readings and leaves open which other readings "10:30" may have.
  EXPECT_EQ(t.at("s:10:30"), "t:group#1");
  EXPECT_EQ(t.at("s:half past ten"), "t:group#1");
}

TEST(EquivalentLiteralCanonicals, ExpandsIntoEveryKindOnce) {
  // The wanted lists are compared as vectors, so the order of the readings counts too. "1.50"
  // becomes 150/100, reduced to "n:3/2".
  struct Case {
    const char* value;
    Strings want;
  } cases[] = {
      {"", {"s:", "<null>"}},
      {"   ", {"s:", "<null>"}},
      {"1", {"s:1", "n:1"}},
      {" 1.50 ", {"s:1.50", "n:3/2"}},
      {"Yes", {"s:Yes"}},
      // The text form is the repaired canonical text, not the raw literal.
      {"\u201cok\u201d", {"s:\"ok\""}},
      {"TRUE", {"s:TRUE", "b:true"}},
      {"fAlSe", {"s:fAlSe", "b:false"}},
      {"NULL", {"s:NULL", "<null>"}},
      {"<null>", {"s:<null>", "<null>"}},
      {"0", {"s:0", "n:0"}},
      {"2024-01-31", {"s:2024-01-31", "d:2024-01-31", "t:2024-01-31T00:00:00Z"}},
      // A zoneless literal names its UTC instant.
      {"2024-01-31 10:00:00",
       {"s:2024-01-31 10:00:00", "d:2024-01-31", "t:2024-01-31T10:00:00Z"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::EquivalentLiteralCanonicals(c.value), c.want) << c.value;
  }
}

TEST(ParseEquivalentValueSpec, ErrorsInValidationOrder) {
  // "1.0" collides with "1" through the common number "n:1", although their texts differ. In the
  // second case the empty literal and null meet in "<null>".
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"c:1=one|1.0=uno", "equivalent-value columns \"c\" map \"1.0\" into multiple groups"},
      {"c:=x| null =y", "equivalent-value columns \"c\" map \"null\" into multiple groups"},
      {"c:\"q\"=b|x=\"q\"", "equivalent-value columns \"c\" map \"\\\"q\\\"\" into multiple groups"},
      {"c:x=x", "equivalent-value group \"x=x\" for columns \"c\" must resolve to at least two "
                "distinct values"},
      {"c:x", "equivalent-value group \"x\" for columns \"c\" must contain at least two values"},
      {"a , b:x", "equivalent-value group \"x\" for columns \"a,b\" must contain at least two values"},
      {"c:a=b|", "equivalent-value columns \"c\" contain an empty group"},
      {"c:", "equivalent-value columns \"c\" contain an empty group"},
      {"c:a=b|  |d=e", "equivalent-value columns \"c\" contain an empty group"},
      {"c", "equivalent-value rule \"c\" must use column[,column]:value=value syntax"},
      {"a:x=y; c ", "equivalent-value rule \"c\" must use column[,column]:value=value syntax"},
      {"c:a=b;c:d=e", "equivalent-value contains duplicate column \"c\""},
      {"a,B:x=y;b:p=q", "equivalent-value contains duplicate column \"b\""},
      {"a:x=y;", "equivalent-value contains an empty column rule"},
      {":a=b", "equivalent-value is required"},
      {"c,C:a=b", "equivalent-value contains duplicate identifier \"C\""},
      {"c d:a=b", "equivalent-value must be a bare identifier or dot-qualified identifier"},
      // Groups are read before the columns are checked against earlier rules.
      {"c:a=b;C:x", "equivalent-value group \"x\" for columns \"C\" must contain at least two "
                    "values"},
  };
  for (const auto& c : cases) {
    auto r = ParseEquivalentValueSpec(c.text);
    // Asserted rather than expected, because error() below needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

TEST(EquivalentValueColumns, SortedByBytes) {
  // In ASCII "." sorts before "_", and both "a" keys come before "b", which gives the expected
  // order.
  EquivalentValueMap m{{"b", {}}, {"a_c", {}}, {"a.b", {}}};
  EXPECT_EQ(EquivalentValueColumns(&m), (Strings{"a.b", "a_c", "b"}));
  EXPECT_EQ(EquivalentValueColumns(std::optional<EquivalentValueMap>(m)),
            (Strings{"a.b", "a_c", "b"}));
  // A null pointer and an empty optional both mean no map and give no columns.
  EXPECT_TRUE(EquivalentValueColumns(nullptr).empty());
  EXPECT_TRUE(EquivalentValueColumns(std::optional<EquivalentValueMap>()).empty());
}

}  // namespace
}  // namespace kelpotter::config
