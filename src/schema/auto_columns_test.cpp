/*
 * Runs the column choosers on small hand-written descriptions and checks the exact lists they
 * return, order included. The fixture's two descriptions differ in name case, in types and in one
 * column on each side, so its tests see name matching, family choice and sorting together. The
 * free tests bring their own lists for repeated names and for a side without columns.
 */
#include "schema/auto_columns.h"

#include <gtest/gtest.h>

namespace kelpotter::schema {
namespace {

using datasource::ColumnInfo;
using Names = std::vector<std::string>;

class AutoColumnsTest : public ::testing::Test {
 protected:
  std::vector<ColumnInfo> left_ = {
      {"id", "INT", false},          {"Price", "DECIMAL(10,2)", true},
      {"created_at", "DATETIME", true}, {"birthday", "DATE", true},
      {"note", "VARCHAR(50)", true}, {"flag", "BOOL", true},
      {"only_left", "INT", true},
  };
  std::vector<ColumnInfo> right_ = {
      {"ID", "BIGINT", false},        {"price", "FLOAT", true},
      {"created_at", "VARCHAR(30)", true}, {"birthday", "TIMESTAMP", true},
      {"NOTE", "TEXT", true},         {"flag", "BOOL", true},
      {"only_right", "INT", true},
  };
};

TEST_F(AutoColumnsTest, ChoosesByFamilyAndSortsByBytes) {
  // Upper-case bytes sort before lower-case ones, so "Price" precedes "id" although the table
  // lists id first.
  EXPECT_EQ(AutoNumericColumns(left_, right_, {}), (Names{"Price", "id"}));
  EXPECT_EQ(AutoDateOnlyColumns(left_, right_, {}), (Names{"birthday"}));
  // Two texts pass the datetime test, which is why note is here; birthday is not, since its DATE
  // side rules it out.
  EXPECT_EQ(AutoDateTimeColumns(left_, right_, {}), (Names{"created_at", "note"}));
}

TEST_F(AutoColumnsTest, ExcludedColumnsMatchInNormalForm) {
  EXPECT_EQ(AutoDateTimeColumns(left_, right_, {"NOTE"}), (Names{"created_at"}));
  EXPECT_EQ(AutoNumericColumns(left_, right_, {" price ", "Id"}), Names{});
}

TEST(AutoColumns, RepeatedNames) {
  // The later right column of a normal name is the partner.
  std::vector<ColumnInfo> left = {{"v", "VARCHAR", true}};
  std::vector<ColumnInfo> right = {{"v", "DATE", true}, {"V", "INT", true}};
  // The partner is the later V, an INT, so the text column gets no date comparison from the
  // earlier DATE.
  EXPECT_EQ(AutoDateOnlyColumns(left, right, {}), Names{});
  EXPECT_EQ(AutoDateTimeColumns({{"v", "DATETIME", true}}, right, {}), Names{});
  EXPECT_EQ(AutoNumericColumns({{"v", "INT", true}}, right, {}), Names{"v"});

  // A left name given twice in different case is listed once, first form.
  std::vector<ColumnInfo> twice = {{"Amount", "INT", true}, {"amount", "INT", true}};
  EXPECT_EQ(AutoNumericColumns(twice, {{"AMOUNT", "DECIMAL", true}}, {}), Names{"Amount"});
}

TEST(AutoColumns, EmptyDescriptions) {
  EXPECT_TRUE(AutoNumericColumns({}, {{"a", "INT", true}}, {}).empty());
  EXPECT_TRUE(AutoDateTimeColumns({{"a", "TEXT", true}}, {}, {}).empty());
}

}  // namespace
}  // namespace kelpotter::schema
