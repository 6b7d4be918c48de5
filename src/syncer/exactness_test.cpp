/*
 * Checks which values a left column would store unchanged, first against the bounds of its
 * declared type, then against the rules of the left database. Small builders make a ColumnType
 * with just the fields under test, and tables pair it with a value and a piece of the expected
 * reason. Two tests run such tables through InexactWhy and DatabaseWhy directly, and a third does
 * so for zero dates under different session modes. The other two put whole rows through
 * ExactWrites, which matches names to catalogue types and also weighs the size of the statement.
 * Reasons are mostly matched by a fragment, so wording around it may change, but one row test pins
 * a complete finding and a complete error message.
 */
#include "syncer/exactness.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/timefmt.h"

namespace kelpotter::syncer::internal {
namespace {

using datasource::ColumnType;
using datasource::Value;

// Precision counts all digits and scale those after the point, so Decimal(5, 2) leaves 5 - 2 = 3
// before it: 999.99 fits and 1000 does not. Decimal(2, 2) leaves none, yet -.25 fits. A negative
// scale rounds before the point: at -2, 1200 stays and 1250 becomes 1300.
ColumnType Decimal(int precision, int scale) {
  ColumnType t;
  t.Base = "decimal";
  t.Text = "decimal";
  t.Precision = precision;
  t.Scale = scale;
  return t;
}
// Sets the names and leaves each bound at ColumnType's default, so a finding for such a column has
// to come from its base name or the database's rules. A numeric built here takes
// 1.00000000000000000001, which Decimal(38, 18) refuses.
ColumnType Unbounded(const char* base) {
  ColumnType t;
  t.Base = base;
  t.Text = base;
  return t;
}
// The width is the significand's: 24 bits for a 32-bit float, 53 for a 64-bit one. Whole numbers
// are exact without gaps up to 2^24 = 16777216 and 2^53 = 9007199254740992, so the tables test
// those values and the next integer, which falls back to them.
ColumnType Float(int bits) {
  ColumnType t;
  // Any width other than 24 is named double, so a further width would need its own branch here.
  t.Base = bits == 24 ? "float" : "double";
  t.FloatBits = bits;
  return t;
}
// Digits are those the column keeps after the second: with 1, a fraction of .5 stays and .55 does
// not. The base name counts as well, since a MySQL timestamp refuses the year 2040 and a datetime
// with the same digits takes it.
ColumnType Moment(const char* base, int digits) {
  ColumnType t;
  t.Base = base;
  t.FractionDigits = digits;
  return t;
}
// The column's step is a minute divided by this count. 18000 gives 300 ticks a second, so 10 ms is
// 3 whole ticks and exact, while 123 ms is 36.9 ticks and is not. 999 ms is 299.7 ticks, which
// rounds to 300 and so lands in the next second. A single tick is 3.33333 ms, which the table
// writes as 3333300 ns because values are read back to 100 ns. A count of 1 keeps whole minutes.
ColumnType Ticks(int64_t per_minute) {
  ColumnType t;
  // A count of 1 picks the minute type; any other count is named datetime, the type for which the
  // SQL Server table row expects the lower limit of 1753.
  t.Base = per_minute == 1 ? "smalldatetime" : "datetime";
  t.TicksPerMinute = per_minute;
  return t;
}
// No range is passed in: the expected limits follow from the base name and the sign flag. A
// tinyint holds -128 to 127, or 0 to 255 when unsigned. The table mixes spellings such as int and
// int4, or bigint and int8, so both must lead to the same limits.
ColumnType Integer(const char* base, bool is_unsigned = false) {
  ColumnType t;
  t.Base = base;
  t.Unsigned = is_unsigned;
  return t;
}
// Characters and bytes are separate bounds, and either can refuse a text. The UTF-8 text of four
// letters ending in an accented one takes 5 bytes and fits varchar(4); three accented letters are
// 3 characters but 6 bytes, too many for a limit of 4 bytes. The base decides on trailing spaces:
// "abc" with two spaces is 5 characters to a varchar(4) but fits a bpchar(4).
ColumnType Text(const char* base, int64_t chars, int64_t bytes = -1) {
  ColumnType t;
  t.Base = base;
  t.Length = chars;
  t.ByteLength = bytes;
  return t;
}

// Seconds count from the Unix epoch, and nanos hold the fraction. The second used in most rows is
// a multiple of 60, so it suits a column of whole minutes, while the row that adds 30 to it must
// be refused.
base::Instant At(int64_t seconds, int32_t nanos, int32_t offset = 0) {
  return base::Instant{seconds, nanos, offset, offset == 0 ? "UTC" : ""};
}

// Rows are filled by position, so a new field belongs at the end with a default, or the existing
// rows shift or stop compiling.
struct Case {
  const char* name;
  Value value;
  ColumnType type;
  // True also covers values InexactWhy declines to judge, such as the text "abc" or a boolean
  // against a decimal, or NaN against a float. It means no objection from the type's bounds, not
  // that the database would accept the value: DatabaseWhy refuses NaN for a MySQL double.
  bool exact;
  const char* why = "";  // a part of the reason, when not exact
  // Needed for a float that was widened. 0.1f held in 64 bits is 0.10000000149011612; with "0.1"
  // given as its meaning, a 32-bit column stores it exactly, while a 64-bit column would read back
  // the long number and is refused.
  const char* shown = "";  // the value's display text, where it is not the value's own
};

// 2^53 + 1 and 2^24 + 1: the first integers the two float widths miss.
const Case kCases[] = {
    // Exact numbers against precision and scale.
    {"scale kept", Value::Text("1.5"), Decimal(10, 1), true},
    {"trailing zeros only", Value::Text("1.50"), Decimal(10, 1), true},
    {"many trailing zeros", Value::Text("2.000000000000000000000"), Decimal(5, 0), true},
    {"one digit too many", Value::Text("1.55"), Decimal(10, 1), false, "would store 1.6"},
    {"rounds half away from zero", Value::Text("-0.25"), Decimal(10, 1), false,
     "would store -0.3"},
    {"tiny rest", Value::Text("1.00000000000000000001"), Decimal(38, 18), false,
     "keeps 18 digits"},
    {"float into a scale", Value::Float64(0.1234567), Decimal(20, 6), false,
     "would store 0.123457"},
    {"float that fits a scale", Value::Float64(0.125), Decimal(20, 3), true},
    {"integer part at the limit", Value::Text("999.99"), Decimal(5, 2), true},
    {"integer part past the limit", Value::Text("1000"), Decimal(5, 2), false,
     "at most 3 digits before the point"},
    {"negative past the limit", Value::Text("-1000.5"), Decimal(5, 2), false, "at most 3"},
    {"integer into a decimal", Value::Int(12345), Decimal(5, 0), true},
    {"integer past a decimal", Value::Uint(123456), Decimal(5, 0), false, "at most 5"},
    {"negative scale keeps tens", Value::Text("1200"), Decimal(5, -2), true},
    {"negative scale rounds", Value::Text("1250"), Decimal(5, -2), false, "would store 1300"},
    {"unbounded numeric", Value::Text("1.00000000000000000001"), Unbounded("numeric"), true},
    {"not a number is not judged", Value::Text("abc"), Decimal(5, 0), true},
    // Plain decimal texts are judged by their digits: leading zeros of the
    // whole part and trailing zeros of the fraction do not count.
    {"leading and trailing zeros", Value::Text("0000999.9900"), Decimal(5, 2), true},
    {"leading zeros before a digit too many", Value::Text("0001000.0"), Decimal(5, 2), false,
     "at most 3 digits before the point"},
    {"a signed text", Value::Text("+7.5"), Decimal(2, 1), true},
    {"no whole part", Value::Text("-.25"), Decimal(2, 2), true},
    {"no whole part, a digit too many", Value::Text(".125"), Decimal(3, 2), false,
     "would store 0.13"},
    {"a point and no fraction", Value::Text("12."), Decimal(2, 0), true},
    {"padded text", Value::Text("  42.10 "), Decimal(3, 1), true},
    {"an exponent is read exactly", Value::Text("1e3"), Decimal(4, 0), true},
    {"an exponent past the limit", Value::Text("1e5"), Decimal(5, 0), false, "at most 5"},
    {"precision without a scale", Value::Text("12345.678"), Unbounded("numeric"), true},
    {"a zero of many digits", Value::Text("-000.000"), Decimal(1, 0), true},
    {"boolean is not judged", Value::Bool(true), Decimal(1, 0), true},

    // Floats: exact when the shortest text of the nearest float is the value.
    {"0.1 into a double", Value::Text("0.1"), Float(53), true},
    {"2^53 into a double", Value::Text("9007199254740992"), Float(53), true},
    {"2^53+1 into a double", Value::Text("9007199254740993"), Float(53), false,
     "reads back as 9007199254740992"},
    {"2^53+1 as an integer", Value::Int(9007199254740993), Float(53), false, "64-bit"},
    {"tiny rest into a double", Value::Text("1.00000000000000000001"), Float(53), false,
     "reads back as 1"},
    {"seventeen digits", Value::Text("0.30000000000000004"), Float(53), true},
    {"a double into a double", Value::Float64(0.1 + 0.2), Float(53), true},
    {"denormal", Value::Text("5e-324"), Float(53), true},
    {"below the smallest denormal", Value::Text("1e-400"), Float(53), false, "reads back as 0"},
    {"beyond the range", Value::Text("1e400"), Float(53), false, "beyond the range"},
    {"negative zero", Value::Float64(-0.0), Float(53), true},
    {"0.1 into a float", Value::Text("0.1"), Float(24), true},
    {"2^24 into a float", Value::Text("16777216"), Float(24), true},
    {"2^24+1 into a float", Value::Text("16777217"), Float(24), false, "32-bit"},
    {"a double into a float", Value::Float64(0.1234567891), Float(24), false, "32-bit"},
    {"beyond a float's range", Value::Float64(1e39), Float(24), false, "beyond the range"},
    // A 32-bit float travels widened: its shown text is its meaning.
    {"a widened float into a float", Value::Float64(static_cast<double>(0.1f)), Float(24), true,
     "", "0.1"},
    {"a widened float into a double", Value::Float64(static_cast<double>(0.1f)), Float(53), false,
     "reads back as 0.10000000149011612", "0.1"},
    {"NaN is not judged", Value::Float64(std::numeric_limits<double>::quiet_NaN()), Float(24),
     true},

    // Integers: whole numbers within the column's range.
    {"int at its top", Value::Int(2147483647), Integer("int"), true},
    {"int past its top", Value::Int(2147483648), Integer("int4"), false,
     "-2147483648 to 2147483647"},
    {"smallint at its bottom", Value::Int(-32768), Integer("smallint"), true},
    {"smallint past its bottom", Value::Int(-32769), Integer("int2"), false, "-32768"},
    {"tinyint signed", Value::Int(128), Integer("tinyint"), false, "-128 to 127"},
    {"tinyint unsigned", Value::Int(255), Integer("tinyint", true), true},
    {"unsigned refuses negatives", Value::Int(-1), Integer("int", true), false, "0 to"},
    {"bigint unsigned top", Value::Uint(18446744073709551615u), Integer("bigint", true), true},
    {"bigint signed past top", Value::Uint(9223372036854775808u), Integer("bigint"), false,
     "9223372036854775807"},
    {"mediumint", Value::Int(8388608), Integer("mediumint"), false, "8388607"},
    {"fraction into an integer", Value::Text("1.5"), Integer("int"), false,
     "whole numbers: it would store 2"},
    {"integral text into an integer", Value::Text("7.000"), Integer("bigint"), true},
    {"bigint bottom as text", Value::Text("-9223372036854775808"), Integer("bigint"), true},
    {"bigint past its bottom as text", Value::Text("-9223372036854775809"), Integer("int8"),
     false, "-9223372036854775808 to"},
    {"bigint past its top as text", Value::Text("9223372036854775808"), Integer("bigint"), false,
     "9223372036854775807"},
    {"unsigned bigint past its top as text", Value::Text("18446744073709551616"),
     Integer("bigint", true), false, "18446744073709551615"},
    {"twenty digits of zeros first", Value::Text("00000000000000000042"), Integer("tinyint"),
     true},
    {"int top as text", Value::Text("2147483647"), Integer("int"), true},
    {"int past its top as text", Value::Text("2147483648"), Integer("int"), false, "2147483647"},
    {"negative zero into an unsigned", Value::Text("-0"), Integer("int", true), true},
    {"negative text into an unsigned", Value::Text("-1"), Integer("smallint", true), false,
     "0 to 65535"},
    {"int bottom", Value::Int(std::numeric_limits<int64_t>::min()), Integer("bigint"), true},
    {"int bottom into an int", Value::Int(-2147483649), Integer("int"), false, "-2147483648"},
    {"fraction text into an integer", Value::Text("3.01"), Integer("int"), false,
     "whole numbers"},

    // Moments and times against their fraction digits.
    {"whole second into 0 digits", Value::FromInstant(At(1709294400, 0)), Moment("datetime", 0),
     true},
    {"microseconds into 0 digits", Value::FromInstant(At(1709294400, 123456000)),
     Moment("datetime", 0), false, "whole seconds"},
    {"microseconds into 6 digits", Value::FromInstant(At(1709294400, 123456000)),
     Moment("timestamp", 6), true},
    {"100 ns into 6 digits", Value::FromInstant(At(1709294400, 123456700)),
     Moment("timestamp", 6), false, "6 digits"},
    {"trailing zeros of a fraction", Value::FromInstant(At(1709294400, 500000000)),
     Moment("datetime", 1), true},
    {"one digit too many", Value::FromInstant(At(1709294400, 550000000)), Moment("datetime", 1),
     false, "1 digit of"},
    {"nanoseconds into 9 digits", Value::FromInstant(At(0, 1)), Moment("datetime2", 9), true},
    {"datetime text", Value::Text("2024-03-01 12:00:00.5"), Moment("datetime", 0), false},
    {"datetime text that fits", Value::Text("2024-03-01 12:00:00.000"), Moment("datetime", 0),
     true},
    {"time text into TIME(0)", Value::Text("23:59:59.123456"), Moment("time", 0), false},
    {"time text into TIME(6)", Value::Text("23:59:59.123456"), Moment("time", 6), true},
    {"time zeros into TIME(0)", Value::Text("15:10:10.000000"), Moment("time", 0), true},
    {"MySQL hours into TIME(3)", Value::Text("-838:59:59.5"), Moment("time", 3), true},
    {"time text into TIME(1)", Value::Text("00:00:00.25"), Moment("time", 1), false},
    {"text that is no time", Value::Text("soon"), Moment("time", 0), true},

    // SQL Server's datetime keeps 1/300 s, read back to 100 ns.
    {"datetime whole second", Value::FromInstant(At(1709294400, 0)), Ticks(18000), true},
    {"datetime hundredths", Value::FromInstant(At(1709294400, 500000000)), Ticks(18000), true},
    {"datetime 10 ms", Value::FromInstant(At(1709294400, 10000000)), Ticks(18000), true},
    {"datetime one tick", Value::FromInstant(At(1709294400, 3333300)), Ticks(18000), true},
    {"datetime two ticks", Value::FromInstant(At(1709294400, 6666700)), Ticks(18000), true},
    {"datetime milliseconds", Value::FromInstant(At(1709294400, 123000000)), Ticks(18000), false,
     "1/300 s"},
    {"datetime microseconds", Value::FromInstant(At(1709294400, 123456000)), Ticks(18000), false,
     "1/300 s"},
    {"datetime last tick of a second", Value::FromInstant(At(1709294400, 996666700)),
     Ticks(18000), true},
    {"datetime rounds into the next second", Value::FromInstant(At(1709294400, 999000000)),
     Ticks(18000), false},
    {"smalldatetime whole minute", Value::FromInstant(At(1709294400, 0)), Ticks(1), true},
    {"smalldatetime whole minute at an offset", Value::FromInstant(At(1709294400, 0, 3600)),
     Ticks(1), true},
    {"smalldatetime seconds", Value::FromInstant(At(1709294430, 0)), Ticks(1), false,
     "whole minutes"},

    // Texts against their length.
    {"text that fits", Value::Text("caf\xc3\xa9"), Text("varchar", 4), true},
    {"text a character too long", Value::Text("kelps"), Text("varchar", 4), false,
     "at most 4 characters"},
    {"trailing spaces count in a varchar", Value::Text("abc  "), Text("varchar", 4), false},
    {"trailing spaces are padding in a char", Value::Text("abc  "), Text("bpchar", 4), true},
    {"a char too long", Value::Text("abcde"), Text("char", 4), false},
    {"bytes of a text column", Value::Text(std::string(256, 'x')), Text("tinytext", 255, 255),
     false, "at most 255"},
    {"multibyte characters fit chars not bytes",
     Value::Text("\xc3\xa9\xc3\xa9\xc3\xa9"), Text("tinytext", 4, 4), false, "bytes"},
    {"empty text", Value::Text(""), Text("varchar", 0), true},
    {"NULL is exact", Value::Null(), Text("varchar", 0), true},
};

// Each row is independent: InexactWhy gets the value, the type and the display text, and no state
// passes from one row to the next. Expectations here don't stop the test, so one run reports all
// the rows that fail.
TEST(ExactnessTest, EachBoundOfTheDeclaredType) {
  for (const Case& c : kCases) {
    // The assertions below share their lines across the whole table, so a failure could not be
    // told apart without the row's name.
    SCOPED_TRACE(c.name);
    auto why = InexactWhy(c.value, c.type, c.shown);
    // An absent reason means exact, hence the negation. When a value is refused unexpectedly, the
    // reason is printed with the failure.
    EXPECT_EQ(!why.has_value(), c.exact) << (why ? *why : "");
    // The first half guards the search below, as a failed EXPECT above does not leave the loop and
    // an empty optional must not be dereferenced. The second half lets a row leave out the reason
    // and test the verdict alone.
    if (why && *c.why) {
      EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    }
  }
}

// The check over a row names the key, the left column, the value and the
// declared type, from the given place on; columns without a declared bound
// are not judged.
TEST(ExactnessTest, RowCheckNamesKeyColumnValueAndType) {
  std::vector<datasource::CatalogueColumn> catalogue(3);
  // Capitals differ from the left names passed to the checker on purpose: the columns must still
  // be matched to their types, and the finding must carry the name as it was passed in, "id", not
  // the catalogue's "ID".
  catalogue[0].Name = "ID";
  catalogue[0].Type = Integer("int");
  catalogue[1].Name = "Amount";
  catalogue[1].Type = Decimal(10, 2);
  // Replaces the builder's bare "decimal", because the finding and the error message quote this
  // text as the column's type.
  catalogue[1].Type.Text = "decimal(10,2)";
  // The type stays at its defaults, so no length is declared and the 1000 characters put in this
  // column below must pass without a finding.
  catalogue[2].Name = "note";
  auto shape = std::make_shared<const datasource::RowShape>(
      std::vector<std::string>{"id", "amount", "note"});
  datasource::Row row(shape);
  // Past the int's top of 2147483647, so the key column itself yields a finding. That lets the
  // later call show that starting from place 1 leaves it out.
  row.SetCell(0, Value::Int(3000000000), "3000000000", "n:3000000000");
  row.SetCell(1, Value::Text("1.005"), "1.005", "n:1.005");
  row.SetCell(2, Value::Text(std::string(1000, 'x')), "x", "s:x");
  row.Key = "3000000000";
  // The names must be in the row's cell order, since a column's place in this list is also the
  // cell it is checked against. The database stays at kOther and the statement size unbounded, so
  // only the declared types are at work here.
  ExactWrites check({"id", "amount", "note"}, catalogue);
  auto all = check.Check(row);
  // Stops the test on a wrong count, as the lines below index into the result.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Column, "id");
  // The whole finding is compared: key, column, value, type and reason. Half a unit is rounded
  // away from zero, so 1.005 at two digits is reported as 1.01, though a binary double nearest to
  // 1.005 lies just below it and would give 1.00; the text's own digits have to be used.
  EXPECT_EQ(all[1], (InexactValue{"3000000000", "amount", "1.005", "decimal(10,2)",
                                  "the column keeps 2 digits after the point: it would store "
                                  "1.01"}));
  // Starting at place 1 skips the id cell, although its value is still out of range, so a caller
  // can leave leading cells out of the check.
  auto past_key = check.Check(row, 1);
  ASSERT_EQ(past_key.size(), 1u);
  EXPECT_EQ(past_key[0].Column, "amount");
  // Pins the complete text shown to the user. The last clause tells them that the batch holding
  // the value was not written, so a change in wording has to be made here too.
  EXPECT_EQ(InexactError(past_key[0]).Message(),
            "cannot write \"1.005\" into column \"amount\" (decimal(10,2)) for key "
            "\"3000000000\" exactly: the column keeps 2 digits after the point: it would store "
            "1.01; the write batch that holds it was not written");
}

// Unlike Case, it has no separate verdict: one pointer carries both, null for a value that is kept
// and otherwise the fragment to look for.
struct DatabaseCase {
  const char* name;
  Value value;
  ColumnType type;
  LeftDatabase db;
  const char* why;  // a part of the reason; nullptr when the value is stored as it is
};

// Only the labels are added to an otherwise unbounded type, so a refusal can't come from a length.
// Against 'a' and 'b', the texts "A" and "b " are both refused, because case and trailing spaces
// count. The integer 1 is refused as well, since an ENUM would take it as the position of a label.
ColumnType Enum(std::vector<std::string> labels) {
  ColumnType t = Unbounded("enum");
  t.Labels = std::move(labels);
  return t;
}

// What the left database refuses or changes whatever the type's bounds.
TEST(ExactnessTest, WhatEachDatabaseCannotHold) {
  using DB = LeftDatabase;
  // What happens to it depends on both type and database: PostgreSQL's float8 and a numeric
  // without precision keep an infinity, while its int, its numeric of precision 20 and MySQL's
  // DECIMAL do not.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Turns the day counts of DaysFromCivil into the seconds that At expects. The civil year before
  // 1 is 0, so 44 BC is passed as -43.
  constexpr int64_t kDay = 86400;
  // 0044-03-15 BC and 10000-01-01 as PostgreSQL reads them into instants.
  const Value bc = Value::FromInstant(At((base::DaysFromCivil(-43, 3, 15)) * kDay, 0));
  const Value past = Value::FromInstant(At(base::DaysFromCivil(10000, 1, 1) * kDay, 0));
  // Used twice: a MySQL TIMESTAMP, which ends at 2038-01-19 03:14:07, must refuse it and a
  // DATETIME must keep it.
  const Value y2040 = Value::FromInstant(At(base::DaysFromCivil(2040, 1, 1) * kDay, 0));
  // Many rows come in pairs that differ in one thing, so a rule that is too broad fails as surely
  // as one that is missing. A NUL byte is refused in PostgreSQL's text and varchar but kept in
  // bytea, and 24:00:00 is a time to PostgreSQL but not to SQL Server. Texts holding a NUL are
  // built with an explicit length, since a std::string made from the bare literal would end at
  // that byte.
  const DatabaseCase cases[] = {
      // ENUM: only its labels, exactly as declared.
      {"declared label", Value::Text("a"), Enum({"a", "b"}), DB::kMySQL, nullptr},
      {"label in another case", Value::Text("A"), Enum({"a", "b"}), DB::kMySQL,
       "only the labels 'a', 'b', exactly as declared"},
      {"label with a trailing space", Value::Text("b "), Enum({"a", "b"}), DB::kMySQL, "labels"},
      {"empty text is no label", Value::Text(""), Enum({"a", "b"}), DB::kMySQL, "labels"},
      {"number is a position", Value::Int(1), Enum({"a", "b"}), DB::kMySQL, "position"},
      {"NULL", Value::Null(), Enum({"a"}), DB::kMySQL, nullptr},
      // NUL into PostgreSQL.
      {"NUL into text", Value::Text(std::string("a\0b", 3)), Unbounded("text"), DB::kPostgres,
       "no NUL"},
      {"NUL bytes into varchar", Value::FromBytes(std::string("\0", 1)), Text("varchar", 10),
       DB::kPostgres, "no NUL"},
      {"NUL into bytea", Value::FromBytes(std::string("\0", 1)), Unbounded("bytea"),
       DB::kPostgres, nullptr},
      {"BIT(1) 0 into boolean", Value::FromBytes(std::string("\0", 1)), Unbounded("bool"),
       DB::kPostgres, nullptr},
      {"NUL into jsonb", Value::Text(std::string("\"\0\"", 3)), Unbounded("jsonb"),
       DB::kPostgres, "no NUL"},
      {"NUL into MariaDB text", Value::Text(std::string("a\0b", 3)), Text("text", 100),
       DB::kMySQL, nullptr},
      // Dates PostgreSQL has and MariaDB lacks.
      {"infinity into DATE", Value::Text("infinity"), Unbounded("date"), DB::kMySQL,
       "no infinite date"},
      {"-infinity into DATETIME", Value::Text("-infinity"), Moment("datetime", 0), DB::kMySQL,
       "no infinite date"},
      {"infinity stays in PostgreSQL", Value::Text("infinity"), Unbounded("date"),
       DB::kPostgres, nullptr},
      {"BC date", bc, Unbounded("date"), DB::kMySQL, "years 1 to 9999"},
      {"BC date as text", Value::Text("0044-03-15 BC"), Unbounded("date"), DB::kMySQL,
       "years 1 to 9999"},
      {"past 9999", past, Moment("datetime", 6), DB::kMySQL, "years 1 to 9999"},
      {"past 9999 as text", Value::Text("10000-01-01"), Unbounded("date"), DB::kMySQL,
       "years 1 to 9999"},
      {"9999-12-31", Value::Text("9999-12-31"), Unbounded("date"), DB::kMySQL, nullptr},
      {"TIMESTAMP past 2038", y2040, Moment("timestamp", 0), DB::kMySQL, "2038-01-19"},
      {"TIMESTAMP at the epoch", Value::Text("1970-01-01 00:00:00"), Moment("timestamp", 0),
       DB::kMySQL, "1970-01-01 00:00:01"},
      {"TIMESTAMP at its last second", Value::Text("2038-01-19 03:14:07"),
       Moment("timestamp", 0), DB::kMySQL, nullptr},
      {"2040 into DATETIME", y2040, Moment("datetime", 0), DB::kMySQL, nullptr},
      {"datetime before 1753", Value::Text("1700-01-01"), Ticks(18000), DB::kSQLServer, "1753"},
      // NaN and infinities.
      {"numeric NaN into DECIMAL", Value::Text("NaN"), Decimal(20, 6), DB::kMySQL,
       "no NaN or infinity"},
      {"numeric Infinity into DECIMAL", Value::Text("Infinity"), Decimal(20, 6), DB::kMySQL,
       "no NaN or infinity"},
      {"float infinity into an integer", Value::Float64(inf), Integer("int"), DB::kPostgres,
       "no NaN or infinity"},
      {"NaN into a PostgreSQL numeric", Value::Text("NaN"), Decimal(20, 6), DB::kPostgres,
       nullptr},
      {"Infinity into a numeric of a precision", Value::Text("Infinity"), Decimal(20, 6),
       DB::kPostgres, "precision 20"},
      {"Infinity into a free numeric", Value::Text("-Infinity"), Unbounded("numeric"),
       DB::kPostgres, nullptr},
      {"float NaN into DOUBLE", Value::Float64(nan), Float(53), DB::kMySQL, "no NaN"},
      {"float infinity into float8", Value::Float64(-inf), Float(53), DB::kPostgres, nullptr},
      {"finite float", Value::Float64(1.5), Float(53), DB::kMySQL, nullptr},
      // MariaDB's TIME spans and zero dates into PostgreSQL.
      {"TIME beyond a day", Value::Text("25:00:00"), Moment("time", 6), DB::kPostgres,
       "00:00:00 to 24:00:00"},
      {"negative TIME", Value::Text("-838:59:59"), Moment("time", 0), DB::kPostgres, "24:00:00"},
      {"negative fraction", Value::Text("-00:00:00.5"), Moment("time", 6), DB::kPostgres,
       "24:00:00"},
      {"24:00:00 is a PostgreSQL time", Value::Text("24:00:00"), Moment("time", 0),
       DB::kPostgres, nullptr},
      {"24:00:00 is no SQL Server time", Value::Text("24:00:00"), Moment("time", 7),
       DB::kSQLServer, "23:59:59"},
      {"a time of day", Value::Text("23:59:59.999999"), Moment("time", 6), DB::kPostgres,
       nullptr},
      {"zero date", Value::Text("0000-00-00"), Unbounded("date"), DB::kPostgres, "zero date"},
      {"zero month", Value::Text("2024-00-10"), Unbounded("date"), DB::kPostgres, "zero date"},
      {"zero day in a datetime", Value::Text("2024-01-00 10:00:00"), Moment("timestamp", 6),
       DB::kPostgres, "zero date"},
      {"zero date into SQL Server", Value::Text("0000-00-00 00:00:00"), Moment("datetime2", 7),
       DB::kSQLServer, "zero date"},
      {"zero date stays in MariaDB", Value::Text("0000-00-00"), Unbounded("date"), DB::kMySQL,
       nullptr},
      {"a plain date", Value::Text("2024-03-01"), Unbounded("date"), DB::kPostgres, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.why) {
      // DatabaseRulesApply must not say no for a type where DatabaseWhy finds something: a row
      // check that relies on it would pass over the column and leave the value unnamed. The
      // reverse is not tested, since a yes promises only that something may be found.
      ASSERT_TRUE(DatabaseRulesApply(c.type, c.db));
    }
    // No zero-date modes are passed, so both flags are false and a MySQL left keeps 0000-00-00.
    // PostgreSQL and SQL Server must refuse it all the same.
    auto why = DatabaseWhy(c.value, c.type, c.db);
    // Being an ASSERT, this ends the test at the first wrong verdict. It also ensures that a
    // reason found below has a fragment to go with it, so the search is not handed a null pointer.
    ASSERT_EQ(why.has_value(), c.why != nullptr) << (why ? *why : "");
    if (why) {
      EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    }
  }
}

// A MySQL or MariaDB left keeps zero dates unless its session's mode
// refuses them, as MySQL 8's default does; such a value is then named in the
// plan like any other the left cannot hold.
TEST(ExactnessTest, ZeroDatesFollowTheLeftSessionsMode) {
  // The list is split into the two flags by name: NO_ZERO_DATE sets whole and NO_ZERO_IN_DATE sets
  // parts. The other modes around them must not matter, which the second list, with neither name
  // in it, confirms.
  const ZeroDateModes mysql8 = ZeroDateModes::OfSQLMode(
      "STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO");
  EXPECT_TRUE(mysql8.whole);
  EXPECT_TRUE(mysql8.parts);
  const ZeroDateModes mariadb =
      ZeroDateModes::OfSQLMode("STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO");
  EXPECT_FALSE(mariadb.whole);
  EXPECT_FALSE(mariadb.parts);
  // Hides the file's outer Case within this test. The value is plain text because a zero month or
  // day is no calendar day that an Instant could hold.
  struct Case {
    const char* name;
    const char* value;
    ZeroDateModes modes;
    const char* why;
  };
  // The two flags are independent. With parts alone, 0000-00-00 is kept even though its month and
  // day are zero, because the year is 0 too; with whole alone, 2024-03-00 is kept. Each refusal
  // must name the mode that caused it.
  const Case cases[] = {
      {"zero date under MySQL 8", "0000-00-00", mysql8, "NO_ZERO_DATE"},
      {"zero datetime under MySQL 8", "0000-00-00 00:00:00", mysql8, "NO_ZERO_DATE"},
      {"zero month under MySQL 8", "2024-00-10", mysql8, "NO_ZERO_IN_DATE"},
      {"zero day under MySQL 8", "2024-03-00 10:00:00", mysql8, "NO_ZERO_IN_DATE"},
      {"zero date under MariaDB", "0000-00-00", mariadb, nullptr},
      {"zero day under MariaDB", "2024-03-00", mariadb, nullptr},
      {"only NO_ZERO_IN_DATE keeps the zero date", "0000-00-00", {false, true}, nullptr},
      {"only NO_ZERO_DATE keeps a zero day", "2024-03-00", {true, false}, nullptr},
      {"a plain date", "2024-03-01", mysql8, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is tried against both types, so a bare date also meets a datetime column and a
    // text with a time meets a date column. The verdict must be the same, as it depends on the
    // date part.
    for (const char* base : {"date", "datetime"}) {
      ColumnType type;
      type.Base = base;
      type.Text = base;
      auto why = DatabaseWhy(Value::Text(c.value), type, LeftDatabase::kMySQL, c.modes);
      ASSERT_EQ(why.has_value(), c.why != nullptr) << (why ? *why : "");
      if (why) {
        EXPECT_NE(why->find(c.why), std::string::npos) << *why;
      }
    }
  }
}

// The row check applies those rules by the left driver, after the bounds
// of the type; a row whose statement would exceed the server's packet
// limit is named by its largest value, an update counting its
// before-image too.
TEST(ExactnessTest, RowCheckByDriverAndStatementSize) {
  std::vector<datasource::CatalogueColumn> catalogue(2);
  catalogue[0].Name = "id";
  catalogue[0].Type = Integer("int");
  catalogue[1].Name = "v";
  // Declares no length, so the type's bounds can't object to this column, and what the checks
  // below find comes from the database's rules or the statement's size.
  catalogue[1].Type = Unbounded("text");
  auto shape = std::make_shared<const datasource::RowShape>(std::vector<std::string>{"id", "v"});
  datasource::Row row(shape);
  row.SetCell(0, Value::Int(1), "1", "n:1");
  // The cell's display text is a single "x" while the value has 6000 bytes. The size reported
  // further down must therefore come from the value, not from what is displayed.
  row.SetCell(1, Value::Text(std::string(6000, 'x')), "x", "s:x");
  row.Key = "1";
  // The size limit is left at -1, which means unbounded, so CheckStatementSize has nothing to
  // report for this row, however large.
  ExactWrites pg({"id", "v"}, catalogue, LeftDatabase::kPostgres);
  EXPECT_TRUE(pg.Check(row).empty());
  EXPECT_FALSE(pg.CheckStatementSize(row));

  // The limit lies between the two statements tested next: an insert with one 6000-byte text must
  // fit, and an update that carries it twice must not.
  ExactWrites my({"id", "v"}, catalogue, LeftDatabase::kMySQL, 16000);
  EXPECT_FALSE(my.CheckStatementSize(row));
  // The row serves as its own before-image, with both cells sent. The raw texts add up to 12000
  // bytes, which is below 16000, yet the update must be refused: the estimate has to count more
  // than the raw bytes of the values.
  auto update = my.CheckStatementSize(row, &row, 2);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Column, "v");
  // The finding gives a size in place of 6000 characters of text. It names "v" because that is the
  // larger of the two cells, not because the column itself is at fault.
  EXPECT_EQ(update->Value, "(6000 bytes)");
  EXPECT_EQ(update->Type, "text");
  EXPECT_NE(update->Why.find("max_allowed_packet of 16000 bytes"), std::string::npos)
      << update->Why;
  // The reason has to mention both sets of values, as the new ones alone would have fitted and the
  // user could not otherwise see why the limit was passed.
  EXPECT_NE(update->Why.find("the new and the old values"), std::string::npos) << update->Why;

  // Changes the row in place, so both checkers now see the NUL. The length of 2 is needed to keep
  // that byte in the string.
  row.SetCell(1, Value::Text(std::string("a\0", 2)), "a", "s:a");
  auto nul = pg.Check(row);
  ASSERT_EQ(nul.size(), 1u);
  EXPECT_EQ(nul[0].Column, "v");
  // The same row and catalogue give no finding for MySQL, which shows that the refusal came from
  // the database passed to the constructor and not from the column's type.
  EXPECT_TRUE(my.Check(row).empty());
}

}  // namespace
}  // namespace kelpotter::syncer::internal
