#include "schema/compatibility.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace kelpotter::schema {
namespace {

TEST(NormalizeType, TrimsUppercasesAndCutsTheParameters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"varchar(255)", "VARCHAR"},
      {"  decimal (10,2)\t", "DECIMAL"},
      {"TIMESTAMP(6) WITH TIME ZONE", "TIMESTAMP"},
      {"double precision", "DOUBLE PRECISION"},
      {"int unsigned", "INT UNSIGNED"},
      {"Timestamp(3)", "TIMESTAMP"},
      {"numeric(38, 0)", "NUMERIC"},
      {"(x)", ""},
      {"", ""},
      {"\xc2\xa0nvarchar\xc2\xa0(max)", "NVARCHAR"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeType(c.in), c.want) << c.in;
}

TEST(FamilyOf, OnlyExactTableNamesHaveAFamily) {
  EXPECT_EQ(FamilyOf("INT UNSIGNED"), TypeFamily::kInteger);
  EXPECT_EQ(FamilyOf("UNSIGNED INT"), TypeFamily::kInteger);
  EXPECT_EQ(FamilyOf("SMALLMONEY"), TypeFamily::kNumeric);
  EXPECT_EQ(FamilyOf("MEDIUMTEXT"), TypeFamily::kText);
  EXPECT_EQ(FamilyOf("DATE"), TypeFamily::kDate);
  EXPECT_EQ(FamilyOf("SMALLDATETIME"), TypeFamily::kDateTime);
  for (const char* name : {"INT2", "INT4", "INT8", "FLOAT4", "FLOAT8", "BOOL", "DOUBLE PRECISION",
                           "UNSIGNED BIGINT", "UNSIGNED TINYINT", "YEAR", "DATETIMEOFFSET", "TIME",
                           "", "int", "VARCHAR(10)"}) {
    EXPECT_FALSE(FamilyOf(name).has_value()) << name;
  }
}

TEST(TypesCompatible, StrictAndNonStrict) {
  struct Case {
    const char* left;
    const char* right;
    bool strict;
    bool loose;
  } cases[] = {
      {"INT", "int", true, true},
      {"INT", "BIGINT", false, true},
      {"VARCHAR(10)", "varchar(20)", true, true},
      {"DATETIME", "DATETIME2", false, true},
      {"TEXT", "DATE", false, true},
      {"TIMESTAMPTZ", "nvarchar", false, true},
      {"INT", "DECIMAL", false, false},
      {"DATE", "DATETIME", false, false},
      {"INT4", "INT", false, false},
      {"BOOL", "TINYINT", false, false},
      {"INT4", "INT8", false, false},
      {"bool", "BOOL ", true, true},
      {"", "", true, true},
      {"", "INT", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypesCompatible(c.left, c.right, true), c.strict) << c.left << " / " << c.right;
    EXPECT_EQ(TypesCompatible(c.left, c.right, false), c.loose) << c.left << " / " << c.right;
    // Every rule here is symmetric.
    EXPECT_EQ(TypesCompatible(c.right, c.left, false), c.loose) << c.right << " / " << c.left;
  }
}

// The decision table by family: one left and one right type of each family,
// spelled differently so that equal normal names do not decide (DATE has no
// second spelling, so date/date is the equal-name case).
TEST(FamilyDecisions, MatchTheFamilyTable) {
  enum F { I, N, T, D, DT, X };
  const std::array<const char*, 6> left = {"INT", "DECIMAL(10,2)", "VARCHAR(20)",
                                           "DATE", "DATETIME", "BOOL"};
  const std::array<const char*, 6> right = {"BIGINT", "FLOAT", "TEXT", "date", "TIMESTAMP", "INT4"};
  const std::set<F> compatible[6] = {{I}, {N}, {T, D, DT}, {T, D}, {DT, T}, {}};
  const std::set<F> numeric[6] = {{I, N}, {I, N}, {}, {}, {}, {}};
  const std::set<F> date_only[6] = {{}, {}, {D}, {D, DT, T}, {D}, {}};
  const std::set<F> date_time[6] = {{}, {}, {T, DT}, {}, {T, DT}, {}};
  for (int l = 0; l < 6; ++l) {
    for (int r = 0; r < 6; ++r) {
      auto rf = static_cast<F>(r);
      SCOPED_TRACE(std::string(left[l]) + " / " + right[r]);
      EXPECT_EQ(TypesCompatible(left[l], right[r], false), compatible[l].contains(rf));
      EXPECT_EQ(TypesCompatible(left[l], right[r], true), l == D && r == D);
      EXPECT_EQ(IsNumericComparable(left[l], right[r]), numeric[l].contains(rf));
      EXPECT_EQ(IsDateOnlyComparable(left[l], right[r]), date_only[l].contains(rf));
      EXPECT_EQ(IsDateTimeComparable(left[l], right[r]), date_time[l].contains(rf));
      // A pair is never chosen for two kinds of comparison.
      int kinds = IsNumericComparable(left[l], right[r]) + IsDateOnlyComparable(left[l], right[r]) +
                  IsDateTimeComparable(left[l], right[r]);
      EXPECT_LE(kinds, 1);
    }
  }
}

}  // namespace
}  // namespace kelpotter::schema
