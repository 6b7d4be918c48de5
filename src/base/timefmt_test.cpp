#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

// An instant keeps its zone's abbreviation after the text it was made from
// is gone, whatever its length, from any thread.
TEST(ZoneNameTest, KeepsEveryNameWholeAfterItsTextIsGone) {
  const std::vector<std::string> names = {"", "UTC", "CEST", "+0530", "-03", "utc",
                                          std::string(40, 'Z') + "STANDARDTIME"};
  auto made = [](const std::string& name) {
    std::string text = name;  // gone when this returns
    return Instant{0, 0, 0, text};
  };
  for (const std::string& name : names) {
    const Instant t = made(name);
    EXPECT_EQ(t.zone.view(), name);
    EXPECT_EQ(t.zone.empty(), name.empty());
    EXPECT_EQ(t, made(name));
    EXPECT_EQ(t.zone, name);
  }
  EXPECT_NE(made("CEST"), made("CET"));
  EXPECT_EQ(Instant{}.zone, "UTC");
  EXPECT_TRUE(ZoneName().empty());

  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (size_t i = 0; i < wrong.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 500; ++round) {
        // Each thread's own order, so that their last names differ.
        const std::string& name = names[(round + i) % names.size()];
        if (made(name).zone.view() != name) ++wrong[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kelpotter::base
