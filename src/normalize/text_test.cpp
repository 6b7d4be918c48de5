#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

struct TextCase {
  std::string text;
  std::string want;
};

void ExpectAll(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.text));
    EXPECT_EQ(TextCanonical(c.text), c.want) << base::Quote(TextCanonical(c.text));
  }
}

TEST(TextCanonical, TrimsAndKeepsEverythingElse) {
  ExpectAll({
      {"", ""},
      {" \t\r\n", ""},
      {"\u00a0\u3000\u0085", ""},
      {"  Caf\u00e9  ", "Caf\u00e9"},
      {"\u2003Caf\u00e9\u00a0", "Caf\u00e9"},
      {"ABC", "ABC"},
      {"a  b", "a  b"},
      {"  hello\tworld \n", "hello\tworld"},
      {"a\x01\x1f" "b", "a\x01\x1f" "b"},
      {"\x1f", "\x1f"},  // not white space
      {"Stra\u00dfe \u65e5\u672c", "Stra\u00dfe \u65e5\u672c"},
      {"\u201eq\u201f", "\u201eq\u201f"},  // not folded
  });
}

TEST(TextCanonical, FoldsPunctuation) {
  ExpectAll({
      {"a \u2013 b", "a - b"},
      {"a\u2014b", "a-b"},
      {"wait\u2026", "wait..."},
      {"x\u00a0y", "x y"},
      {"\u00f7", "/"},
      {"\u2018a\u2019 \u201bb", "'a' 'b"},
      {"\u201a", ","},
      {"\u201cHi\u201d", "\"Hi\""},
      {"\u2022 item", "- item"},
      {"\ufffd", ""},
      {"a\ufffdb", "ab"},
      {"\u00c2 x\u00c2\u00a0\u00c2", "x"},  // spaces made by the table are trimmed last
  });
}

TEST(TextCanonical, InvalidBytesAreDropped) {
  ExpectAll({
      {"a\xff" "b", "ab"},
      {"\xc3", ""},
      {"a\xe2\x82" "b", "ab"},
      {"\xed\xa0\x80x", "x"},  // surrogate
      {"\xc0\xafx", "x"},      // overlong
      {"\xff\u201cq\u201d", "\"q\""},
      // Bytes that the table's removal brings together decode as one
      // character afterwards: E2 82 | Â | AC gives €.
      {"\xe2\x82\u00c2\xac", "\u20ac"},
      {"\xff\u00e2\u20ac\u0153x", "\"x"},
      {"\u00c3\u00a9\xff", "\u00c3\u00a9"},  // no repair of invalid text
  });
}

TEST(TextCanonical, RepairsDoublyDecodedText) {
  ExpectAll({
      {"Caf\u00c3\u00a9", "Caf\u00e9"},
      {"\u00c3\u0153ber", "\u00dcber"},
      {"\u00c5\u017e", "\u015e"},  // ž as the trigger
      {"\u00c3\u0161", "\u00da"},  // š
      {"don\u00e2\u20ac\u2122t", "don't"},
      {"\u00e2\u20ac\u201d", "-"},
      {"\u00e2\u20ac\u00a2 item", "- item"},
      {"\u00e2\u20ac\u00a6", "..."},
      {"\u00c3\u00b7", "/"},
      {"\u00c3\u0192\u00c2\u00a9", "\u00c3\u00a9"},  // one level only
      // Texts with a trigger whose code-page bytes are not UTF-8 stay.
      {"p\u00e2te", "p\u00e2te"},
      {"\u20ac100", "\u20ac100"},
      {"\u017di\u017eek", "\u017di\u017eek"},
      {"100\u2122", "100\u2122"},
      // A character outside the code page keeps the text from the repair.
      {"Caf\u00c3\u00a9 \u65e5", "Caf\u00c3\u00a9 \u65e5"},
      {"Caf\u00c3\u00a9\u0080", "Caf\u00c3\u00a9\u0080"},
  });
}

TEST(TextCanonical, ReplacementTable) {
  // Each pair alone gets repaired; with a character outside the code page
  // beside it, the table has to do the work, with the same result.
  const std::vector<TextCase> pairs = {
      {"\u00e2\u20ac\u201c", "-"},
      {"\u00e2\u20ac\u201d", "-"},
      {"\u00e2\u20ac\u02dc", "'"},
      {"\u00e2\u20ac\u2122", "'"},
      {"\u00e2\u20ac\u0153", "\""},
      {"\u00e2\u20ac\u00a2", "-"},
      {"\u00e2\u20ac\u00a6", "..."},
      {"\u00c3\u00b7", "/"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(base::Quote(p.text));
    EXPECT_EQ(TextCanonical("x" + p.text + "y"), "x" + p.want + "y");
    EXPECT_EQ(TextCanonical("\u65e5" + p.text + "y"), "\u65e5" + p.want + "y");
  }
  ExpectAll({
      // The undefined byte 0x9D, kept as U+009D or replaced by U+FFFD.
      {"\u00e2\u20ac\u0153Hi\u00e2\u20ac\u009d", "\"Hi\""},
      {"\u00e2\u20ac\u0153Hi\u00e2\u20ac\ufffd", "\"Hi\""},
      {"C\u00c2MARA", "CMARA"},
      {"a\u00c2 b", "a b"},
      {"a\u00c2\u00a0b", "a b"},
      {"a\u00c2\u00a0\u00a0b", "a  b"},
      {"\u00c2 Hi \u00c2", "Hi"},
      {"\u00c2\u00c2", ""},
      {"\u00e2\u20ac", "\u00e2\u20ac"},  // prefix without a tail matches nothing
      {"\u00e2\u20ac\u20ac\u65e5", "\u00e2\u20ac\u20ac\u65e5"},
      {"\u00e2\u20ac\u20ac", ""},  // repaired to U+2000, which is white space
      {"\u00e2\u20ac\u00c2\u00a2", "\u00e2\u20ac\u00a2"},  // output is not scanned again
      {"\u65e5\u00e2\u20ac\u201cx\u00c2", "\u65e5-x"},
  });
}

TEST(TextCanonical, LongTextsKeepEveryCharacter) {
  std::string ascii(100000, 'a');
  ascii[5000] = '\t';
  EXPECT_EQ(TextCanonical("  " + ascii + "  "), ascii);
  std::string mixed;
  for (int i = 0; i < 1000; ++i) mixed += "Caf\u00e9 \u2013 ";
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "Caf\u00e9 - ";
  want.pop_back();
  EXPECT_EQ(TextCanonical(mixed), want);
}

}  // namespace
}  // namespace kelpotter::normalize
