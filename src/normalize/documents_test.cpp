/*
 * Checks the canonical texts of JSON documents, UUIDs and times with tables of input and expected
 * output. Spellings of the same value must meet in one text with the prefix "s:", and input that
 * does not parse must give nullopt. Each loop prints the input when a row fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

// Shared by the three tables; want is nullopt where the input must be refused.
struct Case {
  const char* in;
  std::optional<std::string> want;
};

// What PostgreSQL's jsonb makes of a document (keys reordered, spacing
// changed, numbers kept by value) must meet the text as json or MariaDB
// stored it.
TEST(JsonCanonical, OneSpellingPerDocument) {
  const Case cases[] = {
      {R"({"b": 1, "a": [true, null, "x"]})", R"(s:{"a":[true,null,"x"],"b":1})"},
      {" {\"a\":\n1}\t", R"(s:{"a":1})"},
      {R"({"a": 1.50, "b": 1e2, "c": -0, "d": 0.5e-1})", R"(s:{"a":3/2,"b":100,"c":0,"d":1/20})"},
      {R"({"k": 1, "k": 2})", R"(s:{"k":2})"},  // the last repeated key wins
      {R"(["\u00e9", "é", "\ud83d\ude00", "\/", "a\"b\\c\n"])",
       "s:[\"\xc3\xa9\",\"\xc3\xa9\",\"\xf0\x9f\x98\x80\",\"/\",\"a\\\"b\\\\c\\u000a\"]"},
      {R"({"aa": 1, "b": 2, "a": 3})", R"(s:{"a":3,"aa":1,"b":2})"},
      {"[]", "s:[]"},
      {"{}", "s:{}"},
      {"\"plain\"", "s:\"plain\""},
      {"12", "s:12"},
      // Not JSON: compared as the text it is.
      {"", std::nullopt},
      {"{", std::nullopt},
      {"{a: 1}", std::nullopt},
      {"[1,]", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {"\"\\ud800\"", std::nullopt},
      {"\"tab\there\"", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"NaN", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonCanonical(c.in), c.want) << c.in;
  // Nesting beyond what a document plausibly holds is left to text.
  EXPECT_EQ(JsonCanonical(std::string(300, '[') + std::string(300, ']')), std::nullopt);
  // The outermost array has depth 0, so 100 levels reach depth 99, within the limit of 256; 300
  // levels are refused at depth 257.
  EXPECT_TRUE(JsonCanonical(std::string(100, '[') + std::string(100, ']')));
}

TEST(UuidCanonical, LowerCaseWithHyphens) {
  const std::string want = "s:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
  // The refused rows fail at different checks: 35 characters fit no accepted length, a plus stands
  // where a hyphen must be, and g passes the layout but is no hex digit.
  const Case cases[] = {
      {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", want},
      {"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", want},
      {"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", want},
      {"a0eebc999c0b4ef8bb6d6bb9bd380a11", want},
      {" a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11 ", want},
      {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1", std::nullopt},
      {"a0eebc99+9c0b-4ef8-bb6d-6bb9bd380a11", std::nullopt},
      {"g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", std::nullopt},
      {"not a uuid", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UuidCanonical(c.in), c.want) << c.in;
}

TEST(TimeCanonical, ByValue) {
  // Hours may have three digits and pass 24, since these are also spans of time. Zero has one
  // spelling, so "-00:00:00" loses its sign, and a fraction of zeros goes together with its point.
  const Case cases[] = {
      {"15:10:10", "s:15:10:10"},
      {"15:10:10.000000", "s:15:10:10"},
      {"15:10:10.250", "s:15:10:10.25"},
      {"5:00:00", "s:05:00:00"},
      {"838:59:59.000000", "s:838:59:59"},
      {"-838:59:59", "s:-838:59:59"},
      {"-00:00:00", "s:00:00:00"},
      {"24:00:00", "s:24:00:00"},
      {"15:10", std::nullopt},
      {"15:60:00", std::nullopt},
      {"15:10:10.", std::nullopt},
      {"15:10:10+02", std::nullopt},
      {"noon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeCanonical(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelpotter::normalize
