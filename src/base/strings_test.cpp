#include "base/strings.h"

#include <gtest/gtest.h>

namespace kelpotter::base {
namespace {

TEST(StringsTest, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0" "x" "\xC2\x85", "x"},          // U+00A0, U+0085
      {"\xE3\x80\x80" "x" "\xE2\x80\xA8", "x"},  // U+3000, U+2028
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // U+200B is not White_Space
      {"\xFF x \xFF", "\xFF x \xFF"},            // invalid bytes are kept
      {"   ", ""},
      {"", ""},
      // Printable ASCII at both ends keeps everything, white space inside too.
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},
      {"x", "x"},
      {"x\x7F", "x\x7F"},                        // DEL is not White_Space
      {"x\xC2\xA0", "x"},                        // a rune ending in a high byte
      {"\xC2\xA0" "x", "x"},
      {"x ", "x"},
      {"\x1F" "x\x1F", "\x1F" "x\x1F"},            // control bytes that are not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(StringsTest, SimpleCaseMapping) {
  EXPECT_EQ(ToLower("Order_ID"), "order_id");
  EXPECT_EQ(ToLower("\xC3\x84" "BC"), "\xC3\xA4" "bc");  // Ä -> ä
  EXPECT_EQ(ToUpper("stra\xC3\x9F" "e"), "STRA\xC3\x9F" "E");  // ß has no simple upper
  EXPECT_EQ(ToLower("\xFF" "A"), "\xFF" "a");
  EXPECT_EQ(TrimLower("  MySQL "), "mysql");
}

TEST(StringsTest, QuoteMatchesGoEscapes) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", "\"\\u00a0\""},
      {"\xE2\x80\x8B", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(StringsTest, Utf8Helpers) {
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9"));
  EXPECT_FALSE(ValidUTF8("caf\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(ToValidUTF8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(RuneCount("caf\xC3\xA9"), 4u);
}

TEST(StringsTest, SplitJoinGroup) {
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(GroupThousands(0), "0");
  EXPECT_EQ(GroupThousands(1234567), "1,234,567");
  EXPECT_EQ(GroupThousands(-1000), "-1,000");
  EXPECT_EQ(GroupThousands(999), "999");
}

// Odd and even widths, zeros in front, and only the last digits of a value
// wider than its field.
TEST(StringsTest, PutDigitsWritesTheLastDigitsZeroPadded) {
  struct Case {
    uint64_t value;
    int width;
    std::string_view want;
  } cases[] = {
      {0, 1, "0"},       {7, 2, "07"},           {59, 2, "59"},
      {2024, 4, "2024"}, {5, 4, "0005"},         {123456, 6, "123456"},
      {42, 9, "000000042"}, {999999999, 9, "999999999"},
      {12345, 3, "345"}, {0, 0, ""},
  };
  for (const Case& c : cases) {
    char buf[16] = {};
    char* end = PutDigits(buf, c.value, c.width);
    EXPECT_EQ(std::string_view(buf, static_cast<size_t>(end - buf)), c.want) << c.value;
  }
}

}  // namespace
}  // namespace kelpotter::base
