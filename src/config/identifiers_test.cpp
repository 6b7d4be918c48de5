/*
 * Pins the accepted forms, the exact error texts and the order of checks of the identifier
 * functions. Most tests run a table of inputs through one function and compare the whole message,
 * so rewording an error in the code breaks them. Together they also fix what is left alone: letter
 * case, entry order and, for table names, the syntax.
 */
#include "config/identifiers.h"

#include <gtest/gtest.h>

namespace kelpotter::config {
namespace {

// The label "table" is part of this text, so a test that compares against it must pass the same
// label.
constexpr const char* kBadPath = "table must be a bare identifier or dot-qualified identifier";

TEST(ValidateIdentifierPath, AcceptsBareAndQualifiedNames) {
  // Covers a lone underscore, digits after the first character, more than two parts and blanks
  // around the whole name.
  for (const char* name : {"orders", "_t9_x", "sales.orders", "a.b.c.d", "  dbo.Orders\t",
                           "A_1", "_"}) {
    EXPECT_TRUE(ValidateIdentifierPath(name, "table").has_value()) << name;
  }
}

TEST(ValidateIdentifierPath, RejectsMalformedPaths) {
  // Only the outer ends are trimmed, so "a .b" fails on the part "a ". The dotted cases fail on an
  // empty part, and "a.9b" shows that the rule for the first character holds for every part, not
  // just the first.
  for (const char* name : {"a..b", ".a", "a.", "a .b", "a. b", "my table", "1abc", "a.9b",
                           "order-items", "caf\xc3\xa9", "a;drop", "\"a\"", "a\nb", "."}) {
    auto r = ValidateIdentifierPath(name, "table");
    // The assertion leaves the test here on an unexpected success, before error() is read from a
    // result that holds none.
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().Message(), kBadPath) << name;
  }
}

TEST(ValidateIdentifierPath, BlankNameIsRequired) {
  // U+3000 and U+00A0 are White_Space; isspace would miss them.
  for (const char* name : {"", "   ", "\t\n", "\xe3\x80\x80", "\xc2\xa0"}) {
    auto r = ValidateIdentifierPath(name, "jobs[0].table");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "jobs[0].table is required");
  }
  // Non-ASCII white space around a valid name is trimmed away.
  EXPECT_TRUE(ValidateIdentifierPath("\xc2\xa0orders\xe3\x80\x80", "table").has_value());
}

TEST(ParseIdentifierList, TrimsEntriesAndKeepsOrderAndCase) {
  // The three pieces are "  id", " Tenant_ID " and "sales.Region", as the list's own ends are
  // trimmed first and each entry again after the split.
  auto r = ParseIdentifierList("  id, Tenant_ID ,sales.Region ", "key");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"id", "Tenant_ID", "sales.Region"}));
}

TEST(ParseIdentifierList, Failures) {
  struct Case {
    const char* list;
    const char* message;
  } cases[] = {
      {"", "key is required"},
      {"  \t ", "key is required"},
      {"a,,b", "key contains an empty identifier"},
      {"a,b,", "key contains an empty identifier"},
      {",a", "key contains an empty identifier"},
      {"a, ,b", "key contains an empty identifier"},
      {"id,my col", "key must be a bare identifier or dot-qualified identifier"},
      {"id,ID", "key contains duplicate identifier \"ID\""},
      {"s.T, x, S.t", "key contains duplicate identifier \"S.t\""},
      // The first bad entry decides, whatever follows it.
      {"a,A,,b c", "key contains duplicate identifier \"A\""},
      {"a,b c,a", "key must be a bare identifier or dot-qualified identifier"},
      {"a,,a", "key contains an empty identifier"},
  };
  for (const auto& c : cases) {
    // The label is fixed to "key", which is why every expected message starts with it.
    auto r = ParseIdentifierList(c.list, "key");
    ASSERT_FALSE(r.has_value()) << c.list;
    EXPECT_EQ(r.error().Message(), c.message) << c.list;
  }
}

TEST(ResolveTableNames, PerSideNamesWinOverTheSharedOne) {
  struct Case {
    const char* table;
    const char* left;
    const char* right;
    const char* want_left;
    const char* want_right;
  } cases[] = {
      {" orders ", "", "", "orders", "orders"},
      {"orders", "", " archive.orders ", "orders", "archive.orders"},
      {"", "l", "r", "l", "r"},
      {"shared", "l", "r", "l", "r"},
      {"shared", " l ", "  ", "l", "shared"},
  };
  for (const auto& c : cases) {
    // The last row shows that a per-side name of blanks counts as not given and falls back to the
    // shared one.
    auto r = ResolveTableNames(c.table, c.left, c.right);
    ASSERT_TRUE(r.has_value()) << c.table << "|" << c.left << "|" << c.right;
    EXPECT_EQ(r->Left, c.want_left);
    EXPECT_EQ(r->Right, c.want_right);
  }
}

TEST(ResolveTableNames, FailsWhenEitherSideIsMissing) {
  // The rows are a left name alone, a right name alone, and blanks everywhere.
  for (auto [t, l, r] : {std::tuple{"", "left", ""}, std::tuple{"", "", "right"},
                         std::tuple{" ", " ", " "}}) {
    auto res = ResolveTableNames(t, l, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(),
              "table is required unless both left-table and right-table are provided");
  }
  // Syntax is left to the option record.
  EXPECT_TRUE(ResolveTableNames("not a name!", "", "").has_value());
}

}  // namespace
}  // namespace kelpotter::config
