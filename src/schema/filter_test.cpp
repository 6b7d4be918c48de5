#include "schema/filter.h"

#include <gtest/gtest.h>

namespace kelpotter::schema {
namespace {

TEST(NormalizeName, TrimsThenLowercases) {
  EXPECT_EQ(NormalizeName("  Created_At\t\n"), "created_at");
  // Unicode White_Space and simple case mapping, not just ASCII.
  EXPECT_EQ(NormalizeName("\xe3\x80\x80\xc3\x84RGER\xc2\xa0"), "\xc3\xa4rger");
  EXPECT_EQ(NormalizeName("a b"), "a b");
  EXPECT_EQ(NormalizeName(""), "");
}

TEST(IgnoreSet, HoldsNormalForms) {
  NameSet s = IgnoreSet({"A", "a", " a ", "Note"});
  EXPECT_EQ(s, (NameSet{"a", "note"}));
  EXPECT_TRUE(IgnoreSet({}).empty());
}

}  // namespace
}  // namespace kelpotter::schema
