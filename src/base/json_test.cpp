/*
 * Pins the exact text the JSON writer produces, since a change of one byte would alter the files
 * written with it. The cases cover layout, escapes, number limits, key order and times, and check
 * that parse and year failures come back as errors. Each test builds its own values and shares no
 * state.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace kelpotter::base::json {
namespace {

TEST(JsonTest, IndentedFormKeepsMemberOrderAndEmptyContainersInline) {
  Json record = Json::object();
  record["table"] = "orders";
  record["counts"] = Json::object();
  record["counts"]["left"] = 3;
  record["samples"] = Json::array();
  record["empty"] = Json::object();
  record["list"] = Json::array({1, "a", nullptr, true});
  EXPECT_EQ(DumpIndented(record),
            "{\n"
            "  \"table\": \"orders\",\n"
            "  \"counts\": {\n"
            "    \"left\": 3\n"
            "  },\n"
            "  \"samples\": [],\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"a\",\n"
            "    null,\n"
            "    true\n"
            "  ]\n"
            "}");
  // The same record without line breaks or spaces, so both layouts must agree on order and
  // content.
  EXPECT_EQ(DumpCompact(record),
            "{\"table\":\"orders\",\"counts\":{\"left\":3},\"samples\":[],\"empty\":{},"
            "\"list\":[1,\"a\",null,true]}");
}

// The control-byte case passes its length explicitly. The literal after \xFF is split because "b"
// is a hex digit and would join the escape. The last case shows that valid non-ASCII text stays
// unescaped.
TEST(JsonTest, StringEscapes) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"a < b && c > d", "\"a \\u003c b \\u0026\\u0026 c \\u003e d\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"bad\xFF" "byte", "\"bad\\ufffdbyte\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"caf\xC3\xA9 \xE2\x86\x92", "\"caf\xC3\xA9 \xE2\x86\x92\""},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpCompact(Json(c.in)), c.want);
}

TEST(JsonTest, NumbersAndSortedMaps) {
  // This is the largest unsigned 64-bit value; passing through a signed integer or a double would
  // change it.
  EXPECT_EQ(DumpCompact(Json(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // The minimum is written as a subtraction because 9223372036854775808 doesn't fit a signed
  // 64-bit literal.
  EXPECT_EQ(DumpCompact(Json(int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
  EXPECT_EQ(FloatText(100.0), "100");
  EXPECT_EQ(FloatText(0.1), "0.1");
  EXPECT_EQ(FloatText(1.5e-7), "1.5e-7");
  EXPECT_EQ(FloatText(1e21), "1e+21");
  EXPECT_EQ(FloatText(123456789.25), "123456789.25");
  // The source map has no fixed order, so the sorting must come from SortedObject; "B" (0x42)
  // precedes "a" (0x61) in byte order.
  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"B", 3}};
  EXPECT_EQ(DumpCompact(SortedObject(m)), "{\"B\":3,\"a\":1,\"b\":2}");
}

TEST(JsonTest, ParseKeepsBigIntegersAndReportsErrors) {
  auto v = Parse("{\"n\": 18446744073709551615, \"s\": \"x\"}");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)["n"].get<uint64_t>(), 18446744073709551615ULL);
  auto bad = Parse("{oops");
  ASSERT_FALSE(bad);
  // Only the presence of a message is checked, as its wording belongs to the parser library.
  EXPECT_FALSE(bad.error().Message().empty());
}

TEST(JsonTest, TimeTextIsUtc) {
  // The seconds already count from the UTC epoch, so the 3600 offset must not shift the result;
  // 120,000,000 nanoseconds print as .12.
  Instant t{1709294400, 120'000'000, 3600, "CET"};
  EXPECT_EQ(TimeText(t), "2024-03-01T12:00:00.12Z");
}

TEST(JsonTest, CheckedTimeTextRefusesYearsRfc3339CannotHold) {
  // First second of year 10000 in UTC; one second less is the last that can be written.
  const int64_t y10000 = DaysFromCivil(10000, 1, 1) * 86400;
  const int64_t y0 = DaysFromCivil(0, 1, 1) * 86400;
  EXPECT_EQ(CheckedTimeText(Instant{y10000 - 1, 999'999'999, 0, "UTC"}).value(),
            "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(CheckedTimeText(Instant{y0, 0, 0, "UTC"}).value(), "0000-01-01T00:00:00Z");
  // The year is judged in UTC, not in the zone the time carries.
  EXPECT_TRUE(CheckedTimeText(Instant{y10000 - 60, 0, 3600, "X"}).has_value());

  auto late = CheckedTimeText(Instant{y10000, 0, 0, "UTC"});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "encode time: year 10000 outside of range [0,9999]");
  // One second before year 0 falls in year -1, just past the lower bound.
  auto early = CheckedTimeText(Instant{y0 - 1, 0, 0, "UTC"});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().Message(), "encode time: year -1 outside of range [0,9999]");
}

}  // namespace
}  // namespace kelpotter::base::json
