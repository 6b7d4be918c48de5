/*
 * Checks Sprintf against a table of formats, arguments and expected texts, covering plain verbs,
 * quoting, and calls whose arguments and verbs differ in number.
 */
#include "base/printf.h"

#include <gtest/gtest.h>

namespace kelpotter::base {
namespace {

TEST(Sprintf, Verbs) {
  struct Case {
    std::string format;
    // Values in verb order; fewer than the verbs ask for gives the MISSING text, more gives the
    // EXTRA text.
    std::vector<FormatArg> args;
    std::string want;
  };
  const Case cases[] = {
      {"row counts loaded: left=%d right=%d", {int64_t{3}, int64_t{-4}},
       "row counts loaded: left=3 right=-4"},
      {"inspecting schemas for left=%s right=%s", {std::string("a.b"), std::string("c")},
       "inspecting schemas for left=a.b right=c"},
      {"group %q exceeds", {std::string("say \"hi\"")}, "group \"say \\\"hi\\\"\" exceeds"},
      {"%v and %t, 100%%", {int64_t{7}, true}, "7 and true, 100%"},
      {"missing %d", {}, "missing %!d(MISSING)"},
      {"extra", {int64_t{1}, std::string("x")}, "extra%!(EXTRA 1, x)"},
      {"trailing %", {}, "trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

}  // namespace
}  // namespace kelpotter::base
