/*
 * Checks the decoding of text cells into values and the writing of instants and floats as
 * parameter text. Most tests walk a table of cases through the Decode helper and compare the
 * result with a value built by hand, often through At. Malformed cells are expected back as their
 * own text. One test sends decoded instants back through the writer, and another holds the quick
 * timestamp parser to the full one over random texts from a fixed seed.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/testing/damage.h"
#include "base/timefmt.h"
#include "datasource/postgres/internal.h"

namespace kelpotter::datasource::postgres::internal {
namespace {

// The length comes from strlen, so a case cannot hold a raw zero byte; the bytea cases spell
// theirs in hex digits.
Value Decode(TypeOid oid, const char* text) { return DecodeCell(oid, text, std::strlen(text)); }

// The nanos count forward from the second, before 1970 too: At(-1, 999999000) is one microsecond
// before the epoch.
Instant At(int64_t seconds, int32_t nanos = 0) {
  Instant t;
  t.seconds = seconds;
  t.nanos = nanos;
  return t;
}

// The integer rows sit at the limits of their types. The int8 minimum has 19 digits, one more than
// SmallInteger takes, so it covers the from_chars path.
TEST(DecodeCell, ScalarKinds) {
  struct Case {
    TypeOid oid;
    const char* text;
    Value want;
  } cases[] = {
      {kBoolOid, "t", Value::Bool(true)},
      {kBoolOid, "f", Value::Bool(false)},
      {kInt2Oid, "-32768", Value::Int(-32768)},
      {kInt4Oid, "2147483647", Value::Int(2147483647)},
      {kInt8Oid, "-9223372036854775808", Value::Int(std::numeric_limits<int64_t>::min())},
      {kOidOid, "4294967295", Value::Uint(4294967295u)},
      {kFloat4Oid, "0.1", Value::Float32(0.1f)},
      {kFloat4Oid, "3.4028235e+38", Value::Float32(std::numeric_limits<float>::max())},
      {kFloat8Oid, "1e+300", Value::Float64(1e300)},
      {kFloat8Oid, "-Infinity", Value::Float64(-std::numeric_limits<double>::infinity())},
      {kFloat8Oid, "4.9406564584124654e-324", Value::Float64(std::numeric_limits<double>::denorm_min())},
      // Exact and opaque types keep the server's text.
      {1700, "1.50", Value::Text("1.50")},
      // Money (in the C locale every session sets) is its number.
      {790, "$12.50", Value::Text("12.50")},
      {790, "-$1,234,567.89", Value::Text("-1234567.89")},
      {790, "$0.00", Value::Text("0.00")},
      // bytea's hex output is its bytes.
      {kByteaOid, "\\x00ff", Value::FromBytes(std::string("\x00\xff", 2))},
      {kByteaOid, "\\x", Value::FromBytes("")},
      {kByteaOid, "\\x4A6b", Value::FromBytes("Jk")},
      {1043, "héllo", Value::Text("héllo")},
      // A CHAR(n) without its pad spaces; other white space and a VARCHAR's
      // trailing spaces are part of the value.
      {kBpcharOid, "a    ", Value::Text("a")},
      {kBpcharOid, " a b ", Value::Text(" a b")},
      {kBpcharOid, "a\t   ", Value::Text("a\t")},
      {kBpcharOid, "     ", Value::Text("")},
      {kBpcharOid, "é  ", Value::Text("é")},
      {1043, "a  ", Value::Text("a  ")},
      {kTextOid, "a  ", Value::Text("a  ")},
      {1083, "12:00:00", Value::Text("12:00:00")},
      {1186, "1 day 02:00:00", Value::Text("1 day 02:00:00")},
      {99999, "{1,2}", Value::Text("{1,2}")},
      // A cell a typed parser cannot read is not lost.
      {kInt4Oid, "12x", Value::Text("12x")},
      {kBoolOid, "yes", Value::Text("yes")},
      {kByteaOid, "\\x0", Value::Text("\\x0")},
      {kByteaOid, "\\x0g", Value::Text("\\x0g")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.oid, c.text), c.want) << c.oid << " " << c.text;
  }
  // NaN is not equal to itself, so it cannot be a row of the table; its kind is asserted before
  // the float is taken out.
  Value nan = Decode(kFloat4Oid, "NaN");
  ASSERT_EQ(nan.kind(), Value::Kind::kFloat32);
  EXPECT_TRUE(std::isnan(nan.as_float32()));
}

// Several rows name the same second, 1709294400, in different ways: 14:00:00 at +02 and 06:29:15
// at -05:30:45 are both 12:00:00 UTC.
TEST(DecodeCell, Instants) {
  struct Case {
    TypeOid oid;
    const char* text;
    Instant want;
  } cases[] = {
      {kTimestampTzOid, "2024-03-01 12:00:00.25+00", At(1709294400, 250000000)},
      {kTimestampTzOid, "2024-03-01 14:00:00+02", At(1709294400)},
      {kTimestampTzOid, "2024-03-01 06:29:15-05:30:45", At(1709294400)},
      {kTimestampTzOid, "1969-12-31 23:59:59.999999+00", At(-1, 999999000)},
      {kTimestampOid, "2024-03-01 12:00:00", At(1709294400)},
      {kTimestampOid, "2024-03-01 12:00:00.123456", At(1709294400, 123456000)},
      {kDateOid, "2024-03-01", At(1709251200)},
      {kDateOid, "2024-02-29", At(1709164800)},
  };
  for (const auto& c : cases) {
    Value v = Decode(c.oid, c.text);
    ASSERT_EQ(v.kind(), Value::Kind::kInstant) << c.text;
    EXPECT_EQ(v.as_instant(), c.want) << c.text;
    // The offset in the text is folded into the seconds and not kept, so even the "+02" row comes
    // back as UTC.
    EXPECT_EQ(v.as_instant().zone, "UTC");
  }
}

TEST(DecodeCell, InstantsOutsideTheUsualRange) {
  // Infinities and malformed texts stay text: they bind back unchanged.
  for (const char* text : {"infinity", "-infinity", "2024-13-01", "2023-02-29", "2024-03-01 24:00:00",
                           "2024-03-01 12:00:00", "2024-03-01 12:00:00+"}) {
    // All are read as timestamptz, so "2024-03-01 12:00:00" fails for want of an offset, and the
    // last text for a sign with no digits after it.
    EXPECT_EQ(Decode(kTimestampTzOid, text), Value::Text(text)) << text;
  }
  EXPECT_EQ(Decode(kDateOid, "infinity"), Value::Text("infinity"));
  // The reverse case: a plain timestamp takes no offset, so "+00" is left over and the whole cell
  // stays text.
  EXPECT_EQ(Decode(kTimestampOid, "2024-03-01 12:00:00+00"), Value::Text("2024-03-01 12:00:00+00"));

  // Years before 1 are astronomical (1 BC is year 0); far years keep all digits.
  struct Case {
    TypeOid oid;
    const char* text;
    int64_t year;
  } cases[] = {
      {kDateOid, "0001-01-01 BC", 0},
      {kDateOid, "0044-03-15 BC", -43},
      {kTimestampTzOid, "4713-01-01 00:00:00+00 BC", -4712},
      {kTimestampOid, "294276-12-31 23:59:59.999999", 294276},
      {kDateOid, "5874897-12-31", 5874897},
  };
  for (const auto& c : cases) {
    Value v = Decode(c.oid, c.text);
    ASSERT_EQ(v.kind(), Value::Kind::kInstant) << c.text;
    EXPECT_EQ(base::ToCivil(v.as_instant()).year, c.year) << c.text;
  }
  EXPECT_EQ(Decode(kDateOid, "0000-01-01 BC"), Value::Text("0000-01-01 BC"));
}

// The fixed-place reading of the session's usual form must give what the
// general scan gives, for every text: seeded texts of the form (and of the
// forms beside it: other years, offsets, BC), some with a byte changed,
// dropped or added.
TEST(ParseTimestamp, AgreesWithTheGeneralScan) {
  // The fixed seed makes a failing round come up again on the next run; SCOPED_TRACE names its
  // text.
  std::mt19937_64 rng(20261217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::string bytes = "0123456789 -+:.BCT";
  for (int round = 0; round < 100000; ++round) {
    const int kind = pick(0, 2);  // date, timestamp, timestamptz
    // The ranges run one past the valid ones at either end, with months 0 to 13 and days 0 to 32,
    // so that refusals are compared as well. The width pads the year but does not cut it, giving
    // years of three to five digits.
    std::string text = fmt::format("{:0{}d}-{:02d}-{:02d}", pick(0, 99999), pick(3, 5), pick(0, 13),
                                   pick(0, 32));
    if (kind > 0) {
      text += fmt::format(" {:02d}:{:02d}:{:02d}", pick(0, 24), pick(0, 60), pick(0, 60));
      // Four of the fourteen results, -3 to 0, mean no fraction. Ten digits are one more than
      // nanoseconds hold, which tests that both parsers drop the last one alike.
      if (int digits = pick(-3, 10); digits > 0) {
        text += '.';
        for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + pick(0, 9));
      }
      // Three in four texts take the "+00" that the quick path cuts off; the rest get a signed
      // two-digit hour such as "+02" or "-14".
      if (kind == 2) text += pick(0, 3) > 0 ? "+00" : fmt::format("{:+03d}", pick(-14, 14));
    }
    if (pick(0, 9) == 0) text += " BC";
    if (pick(0, 2) == 0) {
      base::testing::DamageOneByte(text, bytes, pick);
    }
    SCOPED_TRACE(text);
    // Each text is read in all three modes, whatever kind it was made as, so a date read as a
    // timestamp has to be refused by both parsers.
    for (int mode = 0; mode < 3; ++mode) {
      const bool with_offset = mode == 2, date_only = mode == 0;
      EXPECT_EQ(ParseTimestamp(text, with_offset, date_only),
                ParseTimestampInFull(text, with_offset, date_only));
    }
  }
}

TEST(ParamText, Instants) {
  Instant plus_two = At(1709294400, 250000000);
  // An offset of two hours must not move the text: the seconds already name the instant, and it is
  // written in UTC.
  plus_two.offset = 7200;
  plus_two.zone = "";
  EXPECT_EQ(InstantParamText(plus_two), "2024-03-01 12:00:00.25+00:00");
  EXPECT_EQ(InstantParamText(At(0)), "1970-01-01 00:00:00+00:00");
  EXPECT_EQ(InstantParamText(At(-1, 1)), "1969-12-31 23:59:59.000000001+00:00");
  // What the decoder reads, the binder writes back in the same form.
  for (const char* text : {"0044-03-15 10:00:00+00 BC", "0001-12-31 23:59:59+00 BC",
                           "10000-01-01 00:00:00+00", "0005-06-07 08:09:10.5+00"}) {
    Value v = Decode(kTimestampTzOid, text);
    ASSERT_EQ(v.kind(), Value::Kind::kInstant) << text;
    std::string back = InstantParamText(v.as_instant());
    std::string want = text;
    // The writer spells the offset "+00:00" where the cell has "+00". The insertion goes right
    // after those three characters, and so before any " BC".
    want.insert(want.find("+00") + 3, ":00");
    EXPECT_EQ(back, want);
  }
}

TEST(ParamText, FloatsAreShortestRoundTrip) {
  EXPECT_EQ(FloatParamText(0.1f), "0.1");
  EXPECT_EQ(FloatParamText(0.1), "0.1");
  EXPECT_EQ(FloatParamText(1234567.0), "1234567");
  // to_chars picks the shorter of plain and exponent form, so 1e300 keeps its exponent while
  // 1234567 above is written out.
  EXPECT_EQ(FloatParamText(1e300), "1e+300");
  EXPECT_EQ(FloatParamText(-0.0), "-0");
  EXPECT_EQ(FloatParamText(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(FloatParamText(-std::numeric_limits<float>::infinity()), "-Infinity");
  EXPECT_EQ(FloatParamText(std::numeric_limits<double>::infinity()), "Infinity");
  double third = 1.0 / 3.0;
  // Compared exactly, with no tolerance, since the text must read back as the very same double.
  EXPECT_EQ(std::stod(FloatParamText(third)), third);
}

}  // namespace
}  // namespace kelpotter::datasource::postgres::internal
