/*
 * Runs two functions of the restore code over tables of cases. NotCanonicalWhy gets a value and a
 * column type; it must give no reason for a form that a backup holds, and some reason for a text
 * or number that a database might coerce. ReadUndoStatementValues gets one undo statement as text
 * and must return its table and the column values it can read from SET and WHERE. Type() builds
 * the column types for the first test.
 */
#include <gtest/gtest.h>

#include "restore/internal.h"

namespace kelpotter::restore::internal {
namespace {

using datasource::ColumnType;
using datasource::Value;

// An absent scale or a fraction of -1 means no known limit: the checks on surplus digits are then
// skipped.
ColumnType Type(std::string base, std::optional<int> scale = std::nullopt, int fraction = -1) {
  ColumnType t;
  // Copied first, because the next line moves base away. Text names the type in the reason given;
  // Base selects the rules.
  t.Text = base;
  t.Base = std::move(base);
  t.Scale = scale;
  t.FractionDigits = fraction;
  return t;
}

// Each value as a backup of this program holds it for a column of the
// type, and the texts a database would coerce into another value (MariaDB
// reads " 2 ", "2abc", "2 OR 1=1" and 2.0000000001 as the integer 2).
TEST(NotCanonicalWhyTest, TheFormsThisProgramWritesPassAndCoercibleTextsFail) {
  // For time columns the hours may carry a minus and have three digits, as in -838:59:59, and have
  // no upper bound of their own, so 24:00:00 passes; minutes end at 59 and seconds at 60.
  struct Case {
    // The scale limits the digits that count: with 2, "2.500" passes since its third digit is
    // zero, and "2.501" fails. A double is first printed as text and held to the same rule, so
    // 2.0000000001 fails for scale 0. An integer column takes no double at all, not even 2.0.
    ColumnType type;
    // Years may have four to seven digits: for 12345-06-07 one leading digit is dropped and
    // 2345-06-07 is checked, while 20240102 starts with a run of eight and fails. The form with a
    // T must come out the same when parsed and formatted again, which .100Z does not; .1234Z has
    // more digits than a column of three allows.
    Value value;
    // A type outside the known families, such as varchar, bytea or interval, passes with any
    // value, and so does null for every type.
    bool passes;
  } cases[] = {
      {Type("int4"), Value::Int(2), true},
      {Type("bigint"), Value::Uint(18446744073709551615u), true},
      {Type("int"), Value::Text("2"), true},
      {Type("int"), Value::Text("-2"), true},
      {Type("int"), Value::Null(), true},
      {Type("tinyint"), Value::Bool(true), true},
      {Type("int"), Value::Text("2abc"), false},
      {Type("int"), Value::Text(" 2 "), false},
      {Type("int"), Value::Text("2 OR 1=1"), false},
      {Type("int"), Value::Text("02"), false},
      {Type("int"), Value::Text("+2"), false},
      {Type("int"), Value::Text("-0"), false},
      {Type("int"), Value::Text(""), false},
      {Type("int"), Value::Float64(2.0000000001), false},
      {Type("int8"), Value::Float64(2.0), false},
      {Type("decimal", 2), Value::Text("2.50"), true},
      {Type("decimal", 2), Value::Text("-0.01"), true},
      {Type("decimal", 2), Value::Text("2.5"), true},
      {Type("decimal", 2), Value::Text("2.500"), true},
      {Type("decimal", 0), Value::Text("12"), true},
      {Type("numeric"), Value::Text("123456789012345678901234567890.123456789012345"), true},
      {Type("numeric"), Value::Text("NaN"), true},
      {Type("decimal", 2), Value::Int(7), true},
      {Type("decimal", 2), Value::Float64(1.5), true},
      {Type("decimal", 2), Value::Text("2.501"), false},
      {Type("decimal", 0), Value::Text("2.0000000001"), false},
      {Type("decimal", 0), Value::Float64(2.0000000001), false},
      {Type("decimal", 2), Value::Text(" 2.50"), false},
      {Type("decimal", 2), Value::Text("2.50abc"), false},
      {Type("decimal", 2), Value::Text("1e3"), false},
      {Type("decimal", 2), Value::Text("-0.00"), false},
      {Type("decimal", 2), Value::Text("."), false},
      {Type("decimal", 2), Value::Text("2."), false},
      {Type("float8"), Value::Float64(0.1), true},
      {Type("float4"), Value::Int(3), true},
      {Type("double"), Value::Text("1.5e+20"), true},
      {Type("float8"), Value::Text("NaN"), true},
      {Type("float8"), Value::Text(" 1.5"), false},
      {Type("float8"), Value::Text("0x10"), false},
      {Type("bool"), Value::Bool(false), true},
      {Type("bool"), Value::Int(1), true},
      {Type("bool"), Value::Text("yes"), false},
      {Type("date"), Value::Text("2024-02-29"), true},
      {Type("date"), Value::Text("0044-03-15 BC"), true},
      {Type("date"), Value::Text("infinity"), true},
      {Type("date"), Value::Text("2024-01-02T00:00:00Z"), true},
      {Type("date"), Value::Text("2024-01-02 00:00:00+00"), true},
      {Type("date"), Value::Text("0000-00-00"), true},
      // PostgreSQL writes a year past 9999 with all its digits.
      {Type("date"), Value::Text("12345-06-07"), true},
      {Type("date"), Value::Text("12345-06-07 00:00:00+00"), true},
      {Type("date"), Value::Text("10000-01-01 BC"), true},
      {Type("date"), Value::Text("123-06-07"), false},
      {Type("timestamp", {}, 6), Value::Text("10000-01-01 12:00:00.5"), true},
      {Type("datetime", {}, 0), Value::Text("0000-00-00 00:00:00"), true},
      {Type("date"), Value::Text("2024-13-02"), false},
      {Type("date"), Value::Text("2024-01-02 "), false},
      {Type("date"), Value::Text("20240102"), false},
      {Type("timestamp", {}, 6), Value::Text("2024-01-02T03:04:05.123456Z"), true},
      {Type("timestamptz", {}, 6), Value::Text("2024-01-02T03:04:05+02:00"), true},
      {Type("timestamp", {}, 0), Value::Text("2024-01-02T03:04:05Z"), true},
      {Type("datetime", {}, 6), Value::Text("2024-01-02 03:04:05.123456"), true},
      {Type("datetime", {}, 0), Value::Text("2024-01-02 03:04:05"), true},
      {Type("timestamptz", {}, 6), Value::Text("2024-01-02 03:04:05.5+00"), true},
      {Type("timestamp", {}, 6), Value::Text("0001-01-01 00:00:00+00 BC"), true},
      {Type("timestamp", {}, 6), Value::Text("2024-01-02T03:04:05.100Z"), false},
      {Type("timestamp", {}, 3), Value::Text("2024-01-02T03:04:05.1234Z"), false},
      {Type("datetime", {}, 0), Value::Text("2024-01-02 03:04:05.5"), false},
      {Type("datetime", {}, 6), Value::Text("2024-01-02 03:04:05abc"), false},
      {Type("datetime", {}, 6), Value::Text("2024-01-02"), false},
      {Type("time", {}, 6), Value::Text("13:14:15.123456"), true},
      {Type("time", {}, 6), Value::Text("-838:59:59.000000"), true},
      {Type("time", {}, 0), Value::Text("24:00:00"), true},
      {Type("time", {}, 6), Value::Text("13:14"), false},
      {Type("time", {}, 6), Value::Text("13:14:15 "), false},
      {Type("uuid"), Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), true},
      {Type("uuid"), Value::Text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"), true},
      {Type("uuid"), Value::Text("a0eebc999c0b4ef8bb6d6bb9bd380a11"), false},
      {Type("uuid"), Value::Text("{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}"), false},
      {Type("jsonb"), Value::Text(R"({"a": [1, 2]})"), true},
      {Type("json"), Value::Text("{"), false},
      {Type("varchar"), Value::Text(" 2 "), true},
      {Type("bytea"), Value::FromBytes(std::string("\0\xff", 2)), true},
      {Type("interval"), Value::Text("1 day"), true},
  };
  for (const auto& c : cases) {
    auto why = NotCanonicalWhy(c.value, c.type);
    // An empty optional means that the value is in order; otherwise the string is the reason,
    // printed here when the outcome is not the expected one.
    EXPECT_EQ(!why.has_value(), c.passes)
        << c.type.Base << " " << datasource::FormatQueryValue(c.value) << ": "
        << why.value_or("passes");
  }
}

TEST(ReadUndoStatementValuesTest, FindsEveryValueComparedOrSet) {
  struct Case {
    std::string line;
    // True for the cases with backquoted names, false for those with double-quoted names and E''
    // texts.
    bool mysql;
    std::string table;
    // In the order of the statement, SET before WHERE. NULL and IS NULL give no entry, and neither
    // do E'' texts or X'' bytes, so the update of v, f and b yields only f and id. The inner WHERE
    // of the ctid form is read as well, giving a=1.
    std::vector<std::string> values;  // column=value display
  } cases[] = {
      {"DELETE FROM `t` WHERE `id` = '2abc';", true, "t", {"id=2abc"}},
      {"DELETE FROM \"s\".\"t\" WHERE \"id\" = 2 AND \"d\" = '2024-01-02';", false, "s.t",
       {"id=2", "d=2024-01-02"}},
      {"UPDATE `t` SET `name` = 'it''s \\' = 3', `n` = NULL, `amount` = '9.99' WHERE `id` = 2;",
       true, "t", {"name=it's \\' = 3", "amount=9.99", "id=2"}},
      {"UPDATE \"t\" SET \"v\" = E'a\\nb', \"f\" = '1.5', \"b\" = E'\\\\x00' WHERE \"id\" = "
       "-7;",
       false, "t", {"f=1.5", "id=-7"}},
      {"DELETE FROM \"t\" WHERE (tableoid, ctid) = (SELECT tableoid, ctid FROM \"t\" WHERE "
       "\"a\" = 1 AND \"b\" IS NULL LIMIT 1);",
       false, "t", {"a=1"}},
      {"DELETE FROM `t` WHERE `a` = 2.0000000001 AND `b` = TRUE LIMIT 1;", true, "t",
       {"a=2.0000000001", "b=true"}},
      {"DELETE FROM `t` WHERE `id` = X'00ff';", true, "t", {}},
  };
  for (const auto& c : cases) {
    auto read = ReadUndoStatementValues(c.line, c.mysql);
    // ASSERT ends the test here on failure, since the lines below read through the optional.
    ASSERT_TRUE(read) << c.line;
    EXPECT_EQ(read->table, c.table) << c.line;
    std::vector<std::string> got;
    for (const auto& [name, value] : read->values) {
      got.push_back(name + "=" + datasource::FormatQueryValue(value));
    }
    EXPECT_EQ(got, c.values) << c.line;
  }
  // These two kinds of statement give no result at all, unlike the X'' case above, which gives its
  // table and an empty list.
  EXPECT_FALSE(ReadUndoStatementValues("INSERT INTO `t` (`id`) VALUES (1);", true));
  EXPECT_FALSE(ReadUndoStatementValues("SET NAMES utf8mb4;", true));
}

}  // namespace
}  // namespace kelpotter::restore::internal
