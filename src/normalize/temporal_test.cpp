/*
 * Checks that date and time texts are read into the right instant and written back in one
 * canonical UTC form. Tables pair a text with its expected "t:" and "d:" strings, or with null
 * when it must be refused, and further tests read zoneless texts in fixed, named and host zones.
 * Others look inside the parsed base::Instant, whose seconds count from 1970 in UTC while its
 * offset only records the zone of the wall clock. A seeded random run holds the narrow plain
 * reader to the answers of the general one. The tests share no state, so their order does not
 * matter.
 */
#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/testing/damage.h"
#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

// One table row. A null datetime marks the text as refused by all three readers, and date is then
// not looked at.
struct TemporalCase {
  const char* text;
  const char* datetime;  // DateTimeCanonical, nullptr: no layout accepts
  // The day is taken after conversion to UTC, so it can differ from the written one: 23:30 at
  // -05:00 on 1 March is 04:30Z on 2 March.
  const char* date;      // DateOnlyCanonical
};

TEST(Temporal, LayoutsAndCanonicalForms) {
  // An offset is subtracted to reach UTC, so 09:05+02:00 becomes 07:05Z. The offset limits are
  // inclusive: +24:00 and +23:60 both mean a full day and land on 29 February, while +25:00 and
  // +02:61 are refused. Long fractions are cut, not rounded, so ten nines never carry into the
  // next second.
  const TemporalCase cases[] = {
      // Zoned.
      {"2024-03-01T09:05:00Z", "t:2024-03-01T09:05:00Z", "d:2024-03-01"},
      {"2024-03-01T09:05:00+02:00", "t:2024-03-01T07:05:00Z", "d:2024-03-01"},
      {"2024-03-01T23:30:00-05:00", "t:2024-03-02T04:30:00Z", "d:2024-03-02"},
      {"2024-03-01T01:00:00+02:00", "t:2024-02-29T23:00:00Z", "d:2024-02-29"},
      {"2024-03-01T09:05:00-00:00", "t:2024-03-01T09:05:00Z", "d:2024-03-01"},
      {"2024-03-01T09:05:00+24:00", "t:2024-02-29T09:05:00Z", "d:2024-02-29"},
      {"2024-03-01T09:05:00+23:60", "t:2024-02-29T09:05:00Z", "d:2024-02-29"},
      {"2024-03-01T9:05:00.25+01:00", "t:2024-03-01T08:05:00.25Z", "d:2024-03-01"},
      // Zoneless, read as UTC.
      {"2024-03-01", "t:2024-03-01T00:00:00Z", "d:2024-03-01"},
      {"2024-03-01 23:30:00", "t:2024-03-01T23:30:00Z", "d:2024-03-01"},
      {"2024-03-01 9:05:00", "t:2024-03-01T09:05:00Z", "d:2024-03-01"},
      {"2024-03-01   09:05", "t:2024-03-01T09:05:00Z", "d:2024-03-01"},
      {"2024-03-01 0:00", "t:2024-03-01T00:00:00Z", "d:2024-03-01"},
      {"2024-03-01T09:05:07", "t:2024-03-01T09:05:07Z", "d:2024-03-01"},
      {"2024-03-01T09:05", "t:2024-03-01T09:05:00Z", "d:2024-03-01"},
      {"2024-02-29", "t:2024-02-29T00:00:00Z", "d:2024-02-29"},
      {"2000-02-29", "t:2000-02-29T00:00:00Z", "d:2000-02-29"},
      {"1969-12-31 23:59:59.5", "t:1969-12-31T23:59:59.5Z", "d:1969-12-31"},
      {" \t2024-03-01 09:05\n", "t:2024-03-01T09:05:00Z", "d:2024-03-01"},
      {"2024-12-31 23:59:59", "t:2024-12-31T23:59:59Z", "d:2024-12-31"},
      // Fractions, cut at nine digits.
      {"2024-03-01 09:05:00,5", "t:2024-03-01T09:05:00.5Z", "d:2024-03-01"},
      {"2024-03-01T09:05:00.1234567891Z", "t:2024-03-01T09:05:00.123456789Z", "d:2024-03-01"},
      {"2024-03-01T09:05:00.9999999999Z", "t:2024-03-01T09:05:00.999999999Z", "d:2024-03-01"},
      {"2024-03-01T09:05:00.000Z", "t:2024-03-01T09:05:00Z", "d:2024-03-01"},
      {"2024-03-01T09:05:00.000000001", "t:2024-03-01T09:05:00.000000001Z", "d:2024-03-01"},
      {"2024-03-01T09:05:00,120+01:00", "t:2024-03-01T08:05:00.12Z", "d:2024-03-01"},
      // Years at the ends of the range.
      {"0000-01-01T00:00:00+01:00", "t:-0001-12-31T23:00:00Z", "d:-0001-12-31"},
      {"9999-12-31T23:00:00-02:00", "t:10000-01-01T01:00:00Z", "d:10000-01-01"},
      {"0001-01-01", "t:0001-01-01T00:00:00Z", "d:0001-01-01"},
      // Rejected.
      {"", nullptr, nullptr},
      {"  ", nullptr, nullptr},
      {"March 1", nullptr, nullptr},
      {"2024-3-01", nullptr, nullptr},
      {"2024-03-1", nullptr, nullptr},
      {"24-03-01", nullptr, nullptr},
      {"2024/03/01", nullptr, nullptr},
      {"2024-02-30", nullptr, nullptr},
      {"2023-02-29", nullptr, nullptr},
      {"1900-02-29", nullptr, nullptr},
      {"2024-13-01", nullptr, nullptr},
      {"2024-00-10", nullptr, nullptr},
      {"2024-04-31", nullptr, nullptr},
      {"2024-03-00", nullptr, nullptr},
      {"2024-03-01 24:00", nullptr, nullptr},
      {"2024-03-01 23:60", nullptr, nullptr},
      {"2024-03-01 23:59:60", nullptr, nullptr},
      {"2024-03-01 123:00", nullptr, nullptr},
      {"2024-03-01 09:5", nullptr, nullptr},
      {"2024-03-01 09:05:0", nullptr, nullptr},
      {"2024-03-01T09:05Z", nullptr, nullptr},
      {"2024-03-01 09:05:00Z", nullptr, nullptr},
      {"2024-03-01 09:05:00+02:00", nullptr, nullptr},
      {"2024-03-01T09:05:00+0200", nullptr, nullptr},
      {"2024-03-01T09:05:00+02", nullptr, nullptr},
      {"2024-03-01T09:05:00z", nullptr, nullptr},
      {"2024-03-01T09:05:00+25:00", nullptr, nullptr},
      {"2024-03-01T09:05:00+02:61", nullptr, nullptr},
      {"2024-03-01T09:05:00 Z", nullptr, nullptr},
      {"2024-03-01t09:05:00", nullptr, nullptr},
      {"2024-03-01\t09:05", nullptr, nullptr},
      {"2024-03-01 09:05.5", nullptr, nullptr},
      {"2024-03-01 09:05:00.", nullptr, nullptr},
      {"2024-03-01 09:05:00,", nullptr, nullptr},
      {"2024-03-01T09:05:00.Z", nullptr, nullptr},
      {"2024-03-01 ", "t:2024-03-01T00:00:00Z", "d:2024-03-01"},  // trimmed first
      {"2024-03-01T", nullptr, nullptr},
      {"2024-03-01x", nullptr, nullptr},
      {"2024-03-01 09:05:00 ", "t:2024-03-01T09:05:00Z", "d:2024-03-01"},
      {"2024-03-01 09:05:00x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dt = DateTimeCanonical(c.text);
    auto d = DateOnlyCanonical(c.text);
    // This test has to come before the comparisons below, which read c.datetime as a C string.
    if (c.datetime == nullptr) {
      // The streamed *dt is evaluated only when the expectation fails, which is when dt holds a
      // value.
      EXPECT_FALSE(dt.has_value()) << *dt;
      EXPECT_FALSE(d.has_value()) << *d;
      EXPECT_FALSE(ParseTemporalValue(c.text).has_value());
      continue;
    }
    // An empty optional compares unequal to any text, so a wrongly refused row fails here without
    // a separate has_value check.
    EXPECT_EQ(dt, c.datetime);
    EXPECT_EQ(d, c.date);
    auto t = ParseTemporalValue(c.text);
    ASSERT_TRUE(t.has_value());
    // Parsing and then formatting must give the same string as the one-step call above.
    EXPECT_EQ(InstantCanonical(*t), c.datetime);
  }
}

TEST(Temporal, ZonelessTextsReadInTheGivenZone) {
  // The offset is in seconds east of UTC, so a wall clock of 14:00 in this zone is 12:00Z.
  const Location plus2 = Location::Fixed(2 * 3600, "+02:00");
  EXPECT_EQ(DateTimeCanonicalInLocation("2024-03-01 14:00", &plus2), "t:2024-03-01T12:00:00Z");
  // A text that carries its own Z or offset ignores the given zone.
  EXPECT_EQ(DateTimeCanonicalInLocation("2024-03-01T14:00:00Z", &plus2), "t:2024-03-01T14:00:00Z");
  EXPECT_EQ(DateTimeCanonicalInLocation("2024-03-01T14:00:00-01:00", &plus2),
            "t:2024-03-01T15:00:00Z");
  // A bare date means midnight in the given zone, here 22:00Z on the day before, which is 29
  // February in a leap year.
  EXPECT_EQ(DateTimeCanonicalInLocation("2024-03-01", &plus2), "t:2024-02-29T22:00:00Z");
  EXPECT_EQ(DateTimeCanonicalInLocation("2024-03-01", nullptr), "t:2024-03-01T00:00:00Z");
  const Location utc = Location::UTC();
  EXPECT_EQ(DateTimeCanonicalInLocation("2024-03-01 14:00", &utc), "t:2024-03-01T14:00:00Z");
  EXPECT_FALSE(DateTimeCanonicalInLocation("2024-02-30", &plus2).has_value());
  // The date-only form reads zoneless texts as UTC whatever zone a column has.
  EXPECT_EQ(DateOnlyCanonical("2024-03-01 23:30:00"), "d:2024-03-01");
}

TEST(Temporal, NamedZoneAcrossDaylightSavingChanges) {
  // locate_zone throws when the time zone database has no such entry, so this test needs that
  // database on the machine.
  const Location ny = Location::Named(date::locate_zone("America/New_York"), "America/New_York");
  EXPECT_EQ(ny.name(), "America/New_York");
  struct {
    const char* text;
    const char* want;
    int32_t offset;
    const char* abbrev;
  } cases[] = {
      {"2024-01-15 12:00", "t:2024-01-15T17:00:00Z", -5 * 3600, "EST"},
      {"2024-07-15 12:00:00.5", "t:2024-07-15T16:00:00.5Z", -4 * 3600, "EDT"},
      // Spring forward: 02:00-03:00 does not exist on 2024-03-10; the
      // offset before the change applies, landing at 03:30 EDT.
      {"2024-03-10 02:30", "t:2024-03-10T07:30:00Z", -4 * 3600, "EDT"},
      {"2024-03-10 01:59:59", "t:2024-03-10T06:59:59Z", -5 * 3600, "EST"},
      {"2024-03-10 03:00", "t:2024-03-10T07:00:00Z", -4 * 3600, "EDT"},
      // Fall back: 01:00-02:00 happens twice on 2024-11-03; the first one.
      {"2024-11-03 01:30", "t:2024-11-03T05:30:00Z", -4 * 3600, "EDT"},
      {"2024-11-03 02:00", "t:2024-11-03T07:00:00Z", -5 * 3600, "EST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Around the autumn change, 01:30 takes the first reading, at -4 hours, and gives 05:30Z.
    // 02:00 comes after the repeated hour and exists only at -5 hours, which gives 07:00Z.
    EXPECT_EQ(DateTimeCanonicalInLocation(c.text, &ny), c.want);
  }
  // The instant carries the offset in force at that moment.
  const base::Instant gap = ny.FromWallClock(base::SecondsFromCivil({2024, 3, 10, 2, 30, 0}), 7);
  // The skipped 02:30 is converted with -5 hours to 07:30Z, but the change took effect at 07:00Z,
  // so the instant reports -4 hours and prints as 03:30.
  EXPECT_EQ(gap.offset, -4 * 3600);
  EXPECT_EQ(gap.zone, "EDT");
  EXPECT_EQ(gap.nanos, 7);
  EXPECT_EQ(base::FormatRFC3339Nano(gap), "2024-03-10T03:30:00.000000007-04:00");
  const base::Instant overlap = ny.FromWallClock(base::SecondsFromCivil({2024, 11, 3, 1, 30, 0}), 0);
  EXPECT_EQ(overlap.offset, -4 * 3600);
  EXPECT_EQ(overlap.zone, "EDT");
}

TEST(Temporal, UnavailableZonesReadAsUTC) {
  // A null zone pointer is accepted and reads as UTC, whatever name comes with it.
  const Location none = Location::Named(nullptr, "Nowhere");
  EXPECT_EQ(DateTimeCanonicalInLocation("2024-03-01 14:00", &none), "t:2024-03-01T14:00:00Z");
  // The host zone is whatever this machine has; it must at least agree with
  // the zone it reports for the instant it returns.
  const Location local = Location::Local();
  const base::Instant t = local.FromWallClock(base::SecondsFromCivil({2024, 3, 1, 14, 0, 0}), 0);
  // Going from wall clock to instant and back must return the same hour. This holds in whatever
  // zone the host uses, provided its clocks do not skip 14:00 on that day.
  EXPECT_EQ(base::ToCivil(t).hour, 14);
}

TEST(ParseTemporalValue, KeepsWallClockAndOffset) {
  auto t = ParseTemporalValue("2024-03-01T14:00:00+02:00");
  ASSERT_TRUE(t.has_value());
  // The parsed instant keeps the written offset instead of dropping it for UTC, so ToCivil below
  // shows 14:00 although the moment is 12:00Z.
  EXPECT_EQ(t->offset, 2 * 3600);
  const base::Civil c = base::ToCivil(*t);
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 14);
  EXPECT_EQ(c.minute, 0);
  EXPECT_EQ(base::FormatRFC3339Nano(*t), "2024-03-01T14:00:00+02:00");

  t = ParseTemporalValue("2024-03-01");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->offset, 0);
  // A zoneless text gets offset 0 and the zone name UTC, and therefore prints with Z.
  EXPECT_EQ(t->zone, "UTC");
  EXPECT_EQ(base::FormatRFC3339Nano(*t), "2024-03-01T00:00:00Z");

  t = ParseTemporalValue("2024-03-01T14:00:00.123456789Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->nanos, 123456789);
  EXPECT_EQ(t->offset, 0);

  t = ParseTemporalValue("1960-06-30 23:59:59,75");
  ASSERT_TRUE(t.has_value());
  // Before 1970 the fraction still counts forward from the whole second, so 59,75 prints as 59.75.
  EXPECT_EQ(base::FormatRFC3339Nano(*t), "1960-06-30T23:59:59.75Z");

  EXPECT_FALSE(ParseTemporalValue("March 1").has_value());
  EXPECT_FALSE(ParseTemporalValue("").has_value());
}

// The plain layout's reader must agree with the general one wherever it
// answers, and answer for every text of that layout: seeded texts of the
// layout, then the same texts with a byte changed, dropped or added.
TEST(ParsePlainDateTimeUTC, AgreesWithTheGeneralReader) {
  // The fixed seed repeats the same texts on each run with a given standard library; the
  // distribution's algorithm may differ between libraries.
  std::mt19937_64 rng(20261217);
  // Both bounds are included. The lambda holds rng by reference, so the damage step draws from the
  // same sequence as the text.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::string bytes = "0123456789 -:.T,Z+\t\xff";
  int accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    // The ranges reach one step past the valid values on purpose: month 0 or 13, day 0 or 32, and
    // below hour 24, minute 60 and second 60. Both readers thus meet impossible dates in
    // well-formed texts.
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}", pick(0, 9999), pick(0, 13), pick(0, 32));
    // Four texts in five get a time; the rest stay bare dates.
    if (pick(0, 4) > 0) {
      text += fmt::format(" {:02d}:{:02d}:{:02d}", pick(0, 24), pick(0, 60), pick(0, 60));
      // Of the fifteen possible draws, -3 to 0 add no fraction, while 10 and 11 go past the nine
      // digits that nanoseconds can hold.
      if (int digits = pick(-3, 11); digits > 0) {
        text += '.';
        for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + pick(0, 9));
      }
    }
    // Two texts in three stay undamaged. A damaged text may still be valid, for example after one
    // digit replaces another, so the flag only excuses a refusal and never a wrong answer.
    const bool pristine = pick(0, 2) > 0;
    if (!pristine) {
      base::testing::DamageOneByte(text, bytes, pick);
    }
    SCOPED_TRACE(text);
    int64_t seconds = 0;
    int32_t nanos = 0;
    const bool fast = ParsePlainDateTimeUTC(text, &seconds, &nanos);
    // The null location makes the general reader take zoneless texts as UTC, which is what the
    // plain reader does, so the results can be compared.
    const std::optional<base::Instant> full = ParseDateTimeInLocation(text, nullptr);
    // An accepted text must match in full, damaged or not. A refusal counts as an error only for
    // undamaged texts of up to 29 bytes that the general reader accepts: 10 for the date, 1 space,
    // 8 for the time, 1 point and 9 digits.
    if (fast) {
      ++accepted;
      ASSERT_TRUE(full.has_value());
      ASSERT_EQ(seconds, full->seconds);
      ASSERT_EQ(nanos, full->nanos);
    } else {
      // A valid text of the layout (at most nine fraction digits) is never
      // left to the general reader.
      ASSERT_FALSE(pristine && full && text.size() <= 29)
          << "the plain reader refused a text of its layout";
    }
  }
  // Values are compared only for accepted texts, so at least a quarter of the rounds must get that
  // far for the run to prove anything.
  EXPECT_GT(accepted, 50000);
}

TEST(InstantCanonical, AnyZoneGivesUTC) {
  // The two-hour offset must not shift the output, because the seconds already count in UTC.
  const base::Instant t{1709294400, 120000000, 2 * 3600, ""};  // 2024-03-01T12:00:00.12Z
  EXPECT_EQ(InstantCanonical(t), "t:2024-03-01T12:00:00.12Z");
  EXPECT_EQ(InstantCanonical(base::Instant{-1, 0, 0, "UTC"}), "t:1969-12-31T23:59:59Z");
  // A single nanosecond keeps its eight leading zeros; only trailing zeros are dropped.
  EXPECT_EQ(InstantCanonical(base::Instant{0, 1, 0, "UTC"}), "t:1970-01-01T00:00:00.000000001Z");
}

}  // namespace
}  // namespace kelpotter::normalize
