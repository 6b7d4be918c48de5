/*
 * Checks the type rules twice over: on chosen name pairs with their expected answers, and on a
 * full cross of one left and one right type for each family. In the cross, the position of a type
 * in its array is its family, and sets indexed by the left family hold the right families that
 * each predicate must accept. The same loop also checks that no pair passes more than one special
 * comparison, which keeps the automatic column lists disjoint.
 */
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
  // "(x)" has nothing before its parenthesis and so becomes empty. The last case has no-break
  // spaces, two bytes each in UTF-8, on both sides of the name, so trimming has to know more than
  // ASCII and has to happen again after the cut.
  for (const auto& c : cases) EXPECT_EQ(NormalizeType(c.in), c.want) << c.in;
}

TEST(FamilyOf, OnlyExactTableNamesHaveAFamily) {
  EXPECT_EQ(FamilyOf("INT UNSIGNED"), TypeFamily::kInteger);
  EXPECT_EQ(FamilyOf("UNSIGNED INT"), TypeFamily::kInteger);
  EXPECT_EQ(FamilyOf("SMALLMONEY"), TypeFamily::kNumeric);
  EXPECT_EQ(FamilyOf("MEDIUMTEXT"), TypeFamily::kText);
  EXPECT_EQ(FamilyOf("DATE"), TypeFamily::kDate);
  EXPECT_EQ(FamilyOf("SMALLDATETIME"), TypeFamily::kDateTime);
  // The names each client reports for the everyday types.
  for (const char* name : {"INT2", "INT4", "INT8", "UNSIGNED TINYINT", "UNSIGNED BIGINT"}) {
    EXPECT_EQ(FamilyOf(name), TypeFamily::kInteger) << name;
  }
  EXPECT_EQ(FamilyOf("FLOAT4"), TypeFamily::kNumeric);
  EXPECT_EQ(FamilyOf("FLOAT8"), TypeFamily::kNumeric);
  EXPECT_EQ(FamilyOf("BPCHAR"), TypeFamily::kText);
  EXPECT_EQ(FamilyOf("BOOL"), TypeFamily::kBoolean);
  EXPECT_EQ(FamilyOf("BIT"), TypeFamily::kBoolean);
  EXPECT_EQ(FamilyOf("UNIQUEIDENTIFIER"), TypeFamily::kUuid);
  EXPECT_EQ(FamilyOf("IMAGE"), TypeFamily::kBinary);
  EXPECT_EQ(FamilyOf("JSONB"), TypeFamily::kJson);
  EXPECT_EQ(FamilyOf("TIME"), TypeFamily::kTime);
  for (const char* name : {"DOUBLE PRECISION", "YEAR", "DATETIMEOFFSET", "INTERVAL", "TIMETZ", "",
                           "int", "VARCHAR(10)"}) {
    // "int" and "VARCHAR(10)" would have a family after NormalizeType; they are here because
    // FamilyOf compares the name as given.
    EXPECT_FALSE(FamilyOf(name).has_value()) << name;
  }
}

TEST(TypesCompatible, StrictAndNonStrict) {
  // The two flags are the expected answers with strict on and strict off. A row with true and true
  // has equal normal names; false and true means that only the non-strict rules join the pair.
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
      {"bool", "BOOL ", true, true},
      {"", "", true, true},
      {"", "INT", false, false},
      // PostgreSQL's names against MariaDB's and SQL Server's.
      {"INT4", "INT", false, true},
      {"INT2", "UNSIGNED TINYINT", false, true},
      {"INT8", "UNSIGNED BIGINT", false, true},
      {"FLOAT4", "FLOAT", false, true},
      {"FLOAT8", "DOUBLE", false, true},
      {"BOOL", "TINYINT", false, true},
      {"BOOL", "BIT", false, true},
      {"BPCHAR", "NCHAR", false, true},
      {"UUID", "CHAR", false, true},
      {"UUID", "UNIQUEIDENTIFIER", false, true},
      {"BYTEA", "BLOB", false, true},
      {"BYTEA", "IMAGE", false, true},
      {"JSONB", "JSON", false, true},
      {"JSON", "TEXT", false, true},
      {"TIME", "time", true, true},
      // An enum (PostgreSQL names every enum type so) holds its labels as text.
      {"ENUM", "ENUM", true, true},
      {"ENUM", "VARCHAR(10)", false, true},
      {"ENUM", "INT", false, false},
      // SQL Server's names against the others'.
      {"SMALLINT", "INT2", false, true},
      {"TINYINT", "INT2", false, true},
      {"REAL", "FLOAT4", false, true},
      {"FLOAT", "FLOAT8", false, true},
      {"BIT", "BOOLEAN", false, true},
      {"NCHAR", "BPCHAR", false, true},
      {"UNIQUEIDENTIFIER", "CHAR(36)", false, true},
      {"VARBINARY", "BLOB", false, true},
      {"BINARY", "BYTEA", false, true},
      // Pairs that really differ.
      {"INT4", "NUMERIC", false, false},
      {"FLOAT8", "INT8", false, false},
      {"BOOL", "INT", false, false},
      {"BOOL", "SMALLINT", false, false},
      {"BYTEA", "TEXT", false, false},
      {"UUID", "INT", false, false},
      {"JSON", "BYTEA", false, false},
      {"TIME", "TIMESTAMP", false, false},
      {"TIME", "VARCHAR", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypesCompatible(c.left, c.right, true), c.strict) << c.left << " / " << c.right;
    EXPECT_EQ(TypesCompatible(c.left, c.right, false), c.loose) << c.left << " / " << c.right;
    // Every rule here is symmetric.
    EXPECT_EQ(TypesCompatible(c.right, c.left, false), c.loose) << c.right << " / " << c.left;
  }
}

// The decision table by family: one left and one right type of each family,
// spelled differently so that equal normal names do not decide (DATE and
// TIME have no second spelling, so date/date and time/time are the
// equal-name cases).
TEST(FamilyDecisions, MatchTheFamilyTable) {
  // These values index each array below, so a new family needs its place in both type arrays and
  // in the expected sets. X stands for types without a family, and kCount, being last, gives the
  // size.
  enum F { I, N, T, D, DT, B, U, Y, J, TM, X, kCount };
  // TINYINT is not used for the integer family, because as a flag column it would also pair with
  // the boolean one.
  const std::array<const char*, kCount> left = {
      "INT",  "DECIMAL(10,2)", "VARCHAR(20)", "DATE",  "DATETIME", "BOOL",
      "UUID", "BYTEA",         "JSONB",       "TIME",  "YEAR"};
  const std::array<const char*, kCount> right = {
      "INT8", "FLOAT8", "TEXT",  "date", "TIMESTAMP", "BIT",
      "UNIQUEIDENTIFIER", "VARBINARY", "JSON", "time", "INTERVAL"};
  // Each row is a left family and its set holds the right families accepted in non-strict mode.
  // The last row is empty because YEAR and INTERVAL have neither a family nor a name in common.
  const std::set<F> compatible[kCount] = {{I},  {N},    {T, D, DT, U, J}, {T, D}, {DT, T}, {B},
                                          {U, T}, {Y}, {J, T},         {TM},   {}};
  // Rows left out of the initializer are empty sets, so the loop also checks that no other left
  // family passes.
  const std::set<F> numeric[kCount] = {{I, N}, {I, N}};
  // DATETIME against TIMESTAMP is absent because neither side is DATE; the text row likewise holds
  // only D.
  const std::set<F> date_only[kCount] = {{}, {}, {D}, {D, DT, T}, {D}};
  // The D row is empty: one DATE side takes the pair out of the datetime comparison.
  const std::set<F> date_time[kCount] = {{}, {}, {T, DT}, {}, {T, DT}};
  const std::set<F> boolean[kCount] = {{}, {}, {}, {}, {}, {B}};
  const std::set<F> uuid[kCount] = {{}, {}, {U}, {}, {}, {}, {U, T}};
  const std::set<F> json[kCount] = {{}, {}, {J}, {}, {}, {}, {}, {}, {J, T}};
  const std::set<F> time[kCount] = {{}, {}, {}, {}, {}, {}, {}, {}, {}, {TM}};
  for (int l = 0; l < kCount; ++l) {
    for (int r = 0; r < kCount; ++r) {
      auto rf = static_cast<F>(r);
      // Names the pair in any failure of this iteration, since the loop variables alone would not
      // show which types were tried.
      SCOPED_TRACE(std::string(left[l]) + " / " + right[r]);
      EXPECT_EQ(TypesCompatible(left[l], right[r], false), compatible[l].contains(rf));
      // Strict mode needs equal normal names, and only "DATE"/"date" and "TIME"/"time" have them
      // here.
      EXPECT_EQ(TypesCompatible(left[l], right[r], true), (l == D && r == D) || (l == TM && r == TM));
      EXPECT_EQ(IsNumericComparable(left[l], right[r]), numeric[l].contains(rf));
      EXPECT_EQ(IsDateOnlyComparable(left[l], right[r]), date_only[l].contains(rf));
      EXPECT_EQ(IsDateTimeComparable(left[l], right[r]), date_time[l].contains(rf));
      EXPECT_EQ(IsBooleanComparable(left[l], right[r]), boolean[l].contains(rf));
      EXPECT_EQ(IsUuidComparable(left[l], right[r]), uuid[l].contains(rf));
      EXPECT_EQ(IsJsonComparable(left[l], right[r]), json[l].contains(rf));
      EXPECT_EQ(IsTimeComparable(left[l], right[r]), time[l].contains(rf));
      // A pair is never chosen for two kinds of comparison.
      int kinds = IsNumericComparable(left[l], right[r]) + IsDateOnlyComparable(left[l], right[r]) +
                  IsDateTimeComparable(left[l], right[r]) + IsBooleanComparable(left[l], right[r]) +
                  IsUuidComparable(left[l], right[r]) + IsJsonComparable(left[l], right[r]) +
                  IsTimeComparable(left[l], right[r]);
      // Each predicate adds 0 or 1. A sum of 0 is allowed, as for BYTEA against VARBINARY, which
      // has no special comparison.
      EXPECT_LE(kinds, 1);
    }
  }
  // A flag column pairs with a boolean, and compares as one.
  EXPECT_TRUE(IsBooleanComparable("TINYINT", "BOOL"));
  EXPECT_TRUE(IsBooleanComparable("BOOLEAN", "TINYINT"));
  // With no boolean side, two TINYINT columns compare as numbers.
  EXPECT_FALSE(IsBooleanComparable("TINYINT", "TINYINT"));
  EXPECT_FALSE(IsNumericComparable("TINYINT", "BOOL"));
}

}  // namespace
}  // namespace kelpotter::schema
