#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datasource/postgres/internal.h"

namespace kelpotter::datasource::postgres::internal {
namespace {

std::optional<std::vector<int>> Numbers(std::string_view sql) {
  auto found = FindPlaceholders(sql);
  if (!found) return std::nullopt;
  std::vector<int> out;
  for (const auto& p : *found) {
    EXPECT_EQ(sql[p.at], '$') << sql;
    EXPECT_EQ(std::to_string(p.number), std::string(sql.substr(p.at + 1, p.size - 1))) << sql;
    out.push_back(p.number);
  }
  return out;
}

using Ns = std::vector<int>;
const std::optional<Ns> kUnsure = std::nullopt;

TEST(FindPlaceholders, ReadsTheTextAsTheServersLexerDoes) {
  struct Case {
    const char* sql;
    std::optional<Ns> want;
  } cases[] = {
      {"SELECT a FROM t WHERE (id > $1) ORDER BY id LIMIT $2", Ns{1, 2}},
      {"$12+$3", Ns{12, 3}},
      {"x = $1::int8 AND y = ($2)::text", Ns{1, 2}},
      {"", Ns{}},
      // Strings, with their doubled quotes, and strings a newline joins.
      {"'$1' || $2", Ns{2}},
      {"'it''s $1' || $2", Ns{2}},
      {"'a'\n'$1' || $2", Ns{2}},
      {"'\\' || $1", Ns{1}},  // a backslash is a plain character in a plain string
      {"N'$1' || B'01' || X'ff' || $2", Ns{2}},
      // E-strings: a backslash escapes the next character, a quote too.
      {"E'\\' $1' || $2", Ns{2}},
      {"e'\\\\' || $1", Ns{1}},
      {"E'a''$1' || $2", Ns{2}},
      {"E'\\x41$1' || $2", Ns{2}},
      // ...but a name ending in e is no E-string's prefix.
      {"SELECT e FROM t WHERE name'$1' = $2", Ns{2}},
      {"ae'\\' $1", Ns{1}},  // a plain string, where the backslash escapes nothing
      // Unicode strings and quoted names.
      {"U&'\\0041 $1' || $2", Ns{2}},
      {"U&\"$1\" = $2", Ns{2}},
      {"\"col$1\" = $2", Ns{2}},
      {"\"a\"\"$1\" = $2", Ns{2}},
      {"\"a\"$1", Ns{1}},
      {"U&$1", Ns{1}},  // the operator &, then a marker
      // Dollar quotes, with and without tags; a tag starts with no digit.
      {"$$ $1 $$ || $2", Ns{2}},
      {"$tag$ $1 $tag$ || $2", Ns{2}},
      {"$a$ $ab$ $1 $b$ $a$ || $2", Ns{2}},
      {"$_x9$ $1 'unclosed $_x9$ || $2", Ns{2}},
      {"$é$ $1 $é$ || $2", Ns{2}},
      {"$$ 'x $$ || $1", Ns{1}},
      // Comments: to the line's end (a carriage return ends one too), and
      // nested block comments.
      {"-- $1\n$2", Ns{2}},
      {"-- $1\r$2", Ns{2}},
      {"x --$1", Ns{}},
      {"/* $1 /* nested $2 */ $3 */ $4", Ns{4}},
      {"/**/ $1 /*/ $2 */ $3", Ns{1, 3}},
      {"1 +--$1\n $2", Ns{2}},
      {"1 */* $1 */ $2", Ns{2}},
      {"/* -- */ $1", Ns{1}},
      {"-- /*\n$1", Ns{1}},
      // A "$" inside a name is the name's.
      {"a$1 = $2", Ns{2}},
      {"_$1 + é$1 + x$$ + $3", Ns{3}},
      {"E$1", Ns{}},
      {"1e5 + .5 + 1.5e-3 + $1", Ns{1}},
      {"f($1, $2)", Ns{1, 2}},
      {"$1.field", Ns{1}},
      // What the text leaves open, or what it could reach past.
      {"'abc", kUnsure},
      {"'abc''", kUnsure},
      {"E'abc\\'", kUnsure},
      {"E'\\", kUnsure},
      {"\"abc", kUnsure},
      {"$$abc", kUnsure},
      {"$t$abc$s$", kUnsure},
      {"$t$abc$T$", kUnsure},
      {"/* abc", kUnsure},
      {"/* /* */", kUnsure},
      {"E'a'\n'b\\'c' || $1", kUnsure},
      {"E'a' -- note\n 'b' || $1", kUnsure},
      {"$", kUnsure},
      {"$abc", kUnsure},
      {"$1abc", kUnsure},
      {"$1_0", kUnsure},
      {"$1$", kUnsure},
      {"$0", kUnsure},
      {"$99999999999", kUnsure},
      {"1$1", kUnsure},
      {"123abc$1", kUnsure},
      {"1e'x'", kUnsure},
      {"SELECT 1; SELECT $1", kUnsure},
      {"x = 1)) TO PROGRAM 'cat' --", kUnsure},
      {"((x = $1)", kUnsure},
      {")(", kUnsure},
      {"';' || (')') || $1", Ns{1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Numbers(c.sql), c.want) << c.sql;
  }
}

TEST(InlinePlaceholders, PutsEachLiteralInItsMarkersPlace) {
  const std::vector<std::string> two = {"('a')", "(NULL)"};
  struct Case {
    const char* sql;
    std::vector<std::string> literals;
    std::optional<std::string> want;
  } cases[] = {
      {"x = $1 AND y = $2", two, "x = ('a') AND y = (NULL)"},
      {"$2<$1", two, "(NULL)<('a')"},
      {"'$1' = $1 -- $2\n OR $2", two, "'$1' = ('a') -- $2\n OR (NULL)"},
      {"no markers", {}, "no markers"},
      // A marker used twice would give both places one type; an argument
      // never named would leave the server to ask for its type.
      {"$1 = $1", {"('a')"}, std::nullopt},
      {"$1", two, std::nullopt},
      {"$3", two, std::nullopt},
      {"'$1", {"('a')"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InlinePlaceholders(c.sql, c.literals), c.want) << c.sql;
  }
}

std::vector<std::optional<std::string>> Fields(std::string line) {
  std::vector<CopyField> fields;
  EXPECT_TRUE(SplitCopyLine(line.data(), line.size(), fields)) << line;
  std::vector<std::optional<std::string>> out;
  for (const auto& f : fields) {
    if (f.null) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::string(f.data, f.size));
    }
  }
  return out;
}

TEST(SplitCopyLine, SplitsAtTabsAndUndoesEscapes) {
  using F = std::vector<std::optional<std::string>>;
  struct Case {
    std::string line;
    F want;
  } cases[] = {
      {"1\tab\t\\N\n", F{"1", "ab", std::nullopt}},
      {"\n", F{""}},
      {"\t\t\n", F{"", "", ""}},
      {"\\N\t\\\\N\tN\\N\n", F{std::nullopt, "\\N", "NN"}},
      {"\\b\\f\\n\\r\\t\\v\\\\\n", F{"\b\f\n\r\t\v\\"}},
      {"a\\tb\tc\\nd\n", F{"a\tb", "c\nd"}},
      // Octal and hex escapes, which the server reads if not writes.
      {"\\101\\1010\\0\\7x\\400\n", F{std::string("AA0\0\ax\0", 7)}},
      {"\\x41\\x4g\\xg\\x414\n", F{"A\x04gxgA4"}},
      // Any other escaped character is itself; a trailing backslash stays.
      {"\\q\\'\\\"\\.\\\n", F{"q'\".\\"}},
      {"\\\\x00ff\t\\\\\\\\\n", F{"\\x00ff", "\\\\"}},
      {"é\t\xF0\x9F\x98\x80\\t\n", F{"é", "\xF0\x9F\x98\x80\t"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields(c.line), c.want) << c.line;
  }
  std::vector<CopyField> fields;
  std::string cut = "1\t2";
  EXPECT_FALSE(SplitCopyLine(cut.data(), cut.size(), fields));
  std::string empty;
  EXPECT_FALSE(SplitCopyLine(empty.data(), empty.size(), fields));
}

// The format read a byte at a time, as the server reads it: the split is
// held to this on lines of every length, so that a tab or a backslash at any
// place of a block that the splitter looks at whole is found.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::optional<std::string>> ReadByteByByte(const std::string& line) {
  std::vector<std::optional<std::string>> out;
  const size_t end = line.size() - 1;  // the newline
  size_t i = 0;
  for (;;) {
    const size_t start = i;
    std::string field;
    while (i < end && line[i] != '\t') {
      const char c = line[i++];
      if (c != '\\' || i == end) {
        field += c;
        continue;
      }
      const char e = line[i++];
      switch (e) {
        case 'b': field += '\b'; break;
        case 'f': field += '\f'; break;
        case 'n': field += '\n'; break;
        case 'r': field += '\r'; break;
        case 't': field += '\t'; break;
        case 'v': field += '\v'; break;
        case 'x': {
          int v = -1;
          for (int k = 0; k < 2 && i < end && HexValue(line[i]) >= 0; ++k) {
            v = (v < 0 ? 0 : v << 4) | HexValue(line[i++]);
          }
          field += v < 0 ? 'x' : static_cast<char>(v);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && i < end && line[i] >= '0' && line[i] <= '7'; ++k) {
              v = v << 3 | (line[i++] - '0');
            }
            field += static_cast<char>(v & 0377);
          } else {
            field += e;
          }
      }
    }
    if (line.compare(start, i - start, "\\N") == 0) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(field));
    }
    if (i >= end) return out;
    ++i;
  }
}

TEST(SplitCopyLine, LinesOfEveryLengthSplitAsReadByteByByte) {
  // Tabs and backslashes, the bytes escapes are made of, plain and high
  // bytes, and the newline and NUL that only escapes may stand for.
  static constexpr char kSpecial[] = {'\t', '\\'};
  static constexpr char kOther[] = {'N', 'n', 't', 'x', 'F', '4', '1', '0', '7', '8', 'a',
                                    ' ', '\0', '\xff', '\x80', '\r', '"', '\''};
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20000; ++round) {
    const size_t len = std::uniform_int_distribution<size_t>(0, 70)(rng);
    // From none to most of the bytes special, so that tabs and backslashes
    // fall at every place of a sixteen-byte block, alone and in runs.
    const int odds = std::uniform_int_distribution<int>(1, 40)(rng);
    std::string line;
    for (size_t i = 0; i < len; ++i) {
      if (std::uniform_int_distribution<int>(0, 99)(rng) < odds) {
        line += kSpecial[std::uniform_int_distribution<size_t>(0, 1)(rng)];
      } else {
        line += kOther[std::uniform_int_distribution<size_t>(0, sizeof kOther - 1)(rng)];
      }
    }
    line += '\n';
    ASSERT_EQ(Fields(line), ReadByteByByte(line)) << testing::PrintToString(line);
  }
}

}  // namespace
}  // namespace kelpotter::datasource::postgres::internal
