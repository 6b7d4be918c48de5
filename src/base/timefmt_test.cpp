#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace kelpotter::base {
namespace {

TEST(TimeFmtTest, Rfc3339DropsTrailingZeros) {
  Instant t{1709294400, 0, 0, "UTC"};  // 2024-03-01T12:00:00Z
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-01T12:00:00Z");
  t.nanos = 250'000'000;
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-01T12:00:00.25Z");
  t.nanos = 1;
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-03-01T12:00:00.000000001Z");
  Instant z{1709294400, 0, 2 * 3600, ""};
  EXPECT_EQ(FormatRFC3339Nano(z), "2024-03-01T14:00:00+02:00");
  EXPECT_EQ(FormatReportTime(z), "2024-03-01 14:00:00+02:00");
  EXPECT_EQ(FormatReportTime(z.UTC()), "2024-03-01 12:00:00Z");
}

TEST(TimeFmtTest, CivilRoundTripsAcrossEpochAndLeapDays) {
  for (int64_t days : {-719162LL, -1LL, 0LL, 11016LL, 19782LL, 2932896LL}) {
    int64_t y; int m, d;
    CivilFromDays(days, &y, &m, &d);
    EXPECT_EQ(DaysFromCivil(y, m, d), days);
  }
  Instant before{-1, 0, 0, "UTC"};
  EXPECT_EQ(FormatRFC3339Nano(before), "1969-12-31T23:59:59Z");
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
}

}  // namespace
}  // namespace kelpotter::base
