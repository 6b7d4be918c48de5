/*
 * Runs the option parser over tables of command lines. Each case builds a fresh Parsed, whose
 * FlagSet writes into the fields beside it, so neither values nor the record of given options
 * carry over to the next case. The first test compares values, leftovers and given names, the
 * second compares error texts and the help mark, and the third tells a given option from one left
 * at its default.
 */
#include "cmd/kelpotter/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelpotter::cmd {
namespace {

using ::testing::ElementsAreArray;

// One option of each kind, bound to this object's own fields. The FlagSet holds their addresses,
// so a copy of a Parsed would still write into the original. The starting values are what the
// cases expect for options that are not given.
struct Parsed {
  std::string text = "default";
  bool yes = false;
  int64_t number = 7;
  FlagSet flags{"compare"};
  Parsed() {
    flags.String("text", &text);
    flags.Bool("yes", &yes);
    flags.Int64("number", &number);
  }
};

// The state expected after a successful parse. The names in set are in alphabetical order, not the
// order of the arguments, because VisitSet walks a sorted set: "--text a -number 5" expects
// "number" before "text".
struct Case {
  std::vector<std::string> args;
  std::string text;
  bool yes;
  int64_t number;
  std::vector<std::string> rest;
  std::vector<std::string> set;  // options given explicitly
};

TEST(FlagSet, ParsesValuesAndStopsWhereTheRulesSay) {
  const Case cases[] = {
      {{}, "default", false, 7, {}, {}},
      {{"--text", "a", "-number", "5"}, "a", false, 5, {}, {"number", "text"}},
      {{"-text=a=b", "--number=-9"}, "a=b", false, -9, {}, {"number", "text"}},
      // A text option takes the next argument whatever it looks like.
      {{"--text", "--yes"}, "--yes", false, 7, {}, {"text"}},
      {{"--text="}, "", false, 7, {}, {"text"}},
      // Yes/no: alone means yes; a value only after "=".
      {{"--yes"}, "default", true, 7, {}, {"yes"}},
      {{"--yes", "false"}, "default", true, 7, {"false"}, {"yes"}},
      {{"--yes=false"}, "default", false, 7, {}, {"yes"}},
      {{"--yes=T", "--yes=0"}, "default", false, 7, {}, {"yes"}},
      // The last of two values wins.
      {{"--text", "a", "--text", "b"}, "b", false, 7, {}, {"text"}},
      // The first non-option ends the parsing; "-" counts as one.
      {{"extra", "--yes"}, "default", false, 7, {"extra", "--yes"}, {}},
      {{"--yes", "-", "--text", "x"}, "default", true, 7, {"-", "--text", "x"}, {"yes"}},
      // "--" is dropped and everything after it is left over.
      {{"--yes", "--", "--text", "x"}, "default", true, 7, {"--text", "x"}, {"yes"}},
      {{"--", "--"}, "default", false, 7, {"--"}, {}},
      // Number forms.
      {{"--number", "0x1F"}, "default", false, 31, {}, {"number"}},
      {{"--number", "0o17"}, "default", false, 15, {}, {"number"}},
      {{"--number", "0b101"}, "default", false, 5, {}, {"number"}},
      {{"--number", "017"}, "default", false, 15, {}, {"number"}},
      {{"--number", "0"}, "default", false, 0, {}, {"number"}},
      {{"--number", "+12"}, "default", false, 12, {}, {"number"}},
      {{"--number", "-9223372036854775808"}, "default", false, INT64_MIN, {}, {"number"}},
      {{"--number", "9223372036854775807"}, "default", false, INT64_MAX, {}, {"number"}},
  };
  for (const auto& c : cases) {
    // Adds the arguments to a failure's output, since the checks below are shared by the whole
    // table.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p;
    auto r = p.flags.Parse(c.args);
    // Fatal, so a refused command line ends the test here instead of comparing half-written
    // fields.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.yes, c.yes);
    EXPECT_EQ(p.number, c.number);
    EXPECT_THAT(p.flags.Args(), ElementsAreArray(c.rest));
    std::vector<std::string> set;
    p.flags.VisitSet([&](const std::string& n) { set.push_back(n); });
    EXPECT_THAT(set, ElementsAreArray(c.set));
  }
}

TEST(FlagSet, ErrorsCarryTheirMessagesAndHelpIsItsOwnCase) {
  // Each message is compared whole. "08" fails because the leading 0 selects octal, which has no
  // digit 8, and "1_000" because an underscore is neither digit nor letter. The name is shown with
  // one dash even when two were typed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--text"}, "flag needs an argument: -text"},
      {{"--number"}, "flag needs an argument: -number"},
      {{"--number", "12x"}, "invalid value \"12x\" for flag -number: parse error"},
      {{"--number", ""}, "invalid value \"\" for flag -number: parse error"},
      {{"--number", "08"}, "invalid value \"08\" for flag -number: parse error"},
      {{"--number", "0x"}, "invalid value \"0x\" for flag -number: parse error"},
      {{"--number=1_000"}, "invalid value \"1_000\" for flag -number: parse error"},
      {{"--number", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -number: value out of range"},
      {{"--number", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -number: value out of range"},
      // Past 64 bits the range is exceeded before the bad digit is seen.
      {{"--number", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -number: value out of range"},
      {{"--number", "9223372036854775808x"},
       "invalid value \"9223372036854775808x\" for flag -number: parse error"},
      {{"--yes=maybe"}, "invalid boolean value \"maybe\" for -yes: parse error"},
      {{"--yes=yes"}, "invalid boolean value \"yes\" for -yes: parse error"},
      {{"---text"}, "bad flag syntax: ---text"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p;
    auto r = p.flags.Parse(args);
    // Has to stop the case when parsing succeeded, because error() may not be read from a result
    // that holds a value.
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().help);
    EXPECT_EQ(r.error().message, message);
  }
  // "--help=x" belongs here because the value is split off before the name is looked up.
  for (std::string help : {"-h", "--h", "-help", "--help", "--help=x"}) {
    Parsed p;
    // The unknown "--nope" after the help request would give an ordinary error if it were reached,
    // so this also shows that parsing stops at the request.
    auto r = p.flags.Parse({"--yes", help, "--nope"});
    ASSERT_FALSE(r) << help;
    EXPECT_TRUE(r.error().help) << help;
    EXPECT_TRUE(p.yes);  // options before the help request were taken
  }
}

// The text given equals the default, so comparing the field could not tell the two apart; the
// recorded name does. A name that was never defined simply answers false.
TEST(FlagSet, ExplicitOptionsAreToldApartFromDefaults) {
  Parsed p;
  ASSERT_TRUE(p.flags.Parse({"--text", "default"}));
  EXPECT_TRUE(FlagWasSet(p.flags, "text"));  // given, even with the default value
  EXPECT_FALSE(FlagWasSet(p.flags, "yes"));
  EXPECT_FALSE(FlagWasSet(p.flags, "number"));
  EXPECT_FALSE(FlagWasSet(p.flags, "missing"));
}

}  // namespace
}  // namespace kelpotter::cmd
