/*
 * Runs each table text through PercentDecode under both policies and compares the results, then
 * probes HexDigitValue at the edges of its digit ranges.
 */
#include "base/percent.h"

#include <gtest/gtest.h>

namespace kelpotter::base {
namespace {

TEST(PercentDecode, BothWaysOfMeetingABadEscape) {
  struct Case {
    const char* in;
    bool plus_is_space;
    // The two differ only where an escape is bad. In "%%41" the first "%" is kept and the second
    // still decodes, giving "%A".
    std::optional<std::string> keep;    // under kKeep
    std::optional<std::string> refuse;  // under kRefuse
  } cases[] = {
      {"", false, "", ""},
      {"p%40ss%2fw%2Fd", false, "p@ss/w/d", "p@ss/w/d"},
      {"a+b%2B", false, "a+b+", "a+b+"},
      {"a+b%2B", true, "a b+", "a b+"},
      {"100%", false, "100%", std::nullopt},
      {"%4", false, "%4", std::nullopt},
      {"%g1x", false, "%g1x", std::nullopt},
      {"%%41", false, "%A", std::nullopt},
      {"%00", false, std::string(1, '\0'), std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, BadEscape::kKeep, c.plus_is_space), c.keep) << c.in;
    EXPECT_EQ(PercentDecode(c.in, BadEscape::kRefuse, c.plus_is_space), c.refuse) << c.in;
  }
  for (char c : std::string_view("09afAF")) EXPECT_GE(HexDigitValue(c), 0) << c;
  // "/" and ":" border the digits, "@" and "G" sit just outside or near the capitals, so a range
  // off by one shows.
  for (char c : std::string_view("/:@`gG ")) EXPECT_EQ(HexDigitValue(c), -1) << c;
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('A'), 10);
}

}  // namespace
}  // namespace kelpotter::base
