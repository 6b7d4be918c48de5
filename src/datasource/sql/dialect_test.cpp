// The SQL text of each dialect as text: literals, quoting and the
// statement splitter. PostgreSQL and MariaDB read the literals back for real
// in the backup's live tests; SQL Server cannot run here, so its forms are
// pinned down as text.
#include "datasource/sql/dialect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelpotter::datasource {
namespace {

std::string Lit(const Dialect& d, const Value& v) {
  auto r = d.Literal(v);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : "<error>";
}

std::string Err(Result<std::string> r) {
  EXPECT_FALSE(r) << "unexpected success: " << (r ? *r : "");
  return r ? "" : r.error().Message();
}

base::Instant At(int64_t seconds, int32_t nanos, int32_t offset = 0) {
  return base::Instant{seconds, nanos, offset, offset == 0 ? "UTC" : ""};
}

TEST(SQLLiteralTest, EachDialectsForms) {
  struct Case {
    Value value;
    const char* postgres;
    const char* mysql;
    const char* sqlserver;
  };
  const std::string nul_text("a\0b", 3);
  const Case cases[] = {
      {Value::Null(), "NULL", "NULL", "NULL"},
      {Value::Bool(true), "TRUE", "TRUE", "1"},
      {Value::Bool(false), "FALSE", "FALSE", "0"},
      {Value::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808",
       "-9223372036854775808", "-9223372036854775808"},
      {Value::Uint(std::numeric_limits<uint64_t>::max()), "18446744073709551615",
       "18446744073709551615", "18446744073709551615"},
      {Value::Float64(0.1), "'0.1'", "1e-01", "1e-01"},
      {Value::Float64(-0.0), "'-0'", "-0e+00", "-0e+00"},
      {Value::Float64(1e300), "'1e+300'", "1e+300", "1e+300"},
      // The float's own value widened: what a FLOAT/REAL column compares as.
      {Value::Float32(0.1f), "'0.1'", "1.0000000149011612e-01", "1.0000000149011612e-01"},
      {Value::Text("it's"), "'it''s'", "'it''s'", "N'it''s'"},
      {Value::Text(""), "''", "''", "N''"},
      {Value::Text("a\\'; DROP TABLE x; --"), "E'a\\\\''; DROP TABLE x; --'",
       "'a\\\\''; DROP TABLE x; --'", "N'a\\''; DROP TABLE x; --'"},
      {Value::Text("l1\nl2\r\tend"), "E'l1\\nl2\\r\\tend'", "'l1\\nl2\\r\\tend'",
       "N'l1' + NCHAR(10) + N'l2' + NCHAR(13) + N'\tend'"},
      {Value::Text("\n"), "E'\\n'", "'\\n'", "NCHAR(10)"},
      {Value::Text(nul_text), "E'\\\\x610062'", "'a\\0b'", "N'a' + NCHAR(0) + N'b'"},
      // A binary column's contents, carried as text by the row model.
      {Value::Text("\x80\xffz"), "E'\\\\x80ff7a'", "X'80ff7a'", "0x80ff7a"},
      {Value::Text("\x1a\x01"), "E'\\x1a\\x01'", "'\\Z\x01'", "NCHAR(26) + NCHAR(1)"},
      {Value::Text("\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2"), "'\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2'",
       "'\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2'", "N'\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2'"},
      {Value::Other("(1,2)"), "'(1,2)'", "'(1,2)'", "N'(1,2)'"},
      {Value::FromBytes(std::string("\x00\xff'", 3)), "E'\\\\x00ff27'", "X'00ff27'", "0x00ff27"},
      {Value::FromBytes(""), "E'\\\\x'", "X''", "0x"},
      {Value::FromInstant(At(1709294400, 0, 7200)), "'2024-03-01 12:00:00+00'",
       "'2024-03-01 12:00:00'", "'2024-03-01T12:00:00'"},
      {Value::FromInstant(At(1709294400, 120000)), "'2024-03-01 12:00:00.00012+00'",
       "'2024-03-01 12:00:00.00012'", "'2024-03-01T12:00:00.00012'"},
      // 44 BC, 15 March: year -43 counted astronomically.
      {Value::FromInstant(At(base::DaysFromCivil(-43, 3, 15) * 86400, 0)), "'0044-03-15 00:00:00+00 BC'", nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.postgres);
    EXPECT_EQ(Lit(Dialect::Postgres(), c.value), c.postgres);
    if (c.mysql) {
      EXPECT_EQ(Lit(Dialect::MySQL(), c.value), c.mysql);
    }
    if (c.sqlserver) {
      EXPECT_EQ(Lit(Dialect::SQLServer(), c.value), c.sqlserver);
    }
  }
}

// SQL Server reads a moment's text into the column's type: a datetime or
// smalldatetime takes at most three digits of a second's fraction, so an
// instant is written rounded as the column stores it. The other dialects'
// literals do not change with the column.
TEST(SQLLiteralTest, SQLServerMomentsAtTheirColumnsPrecision) {
  ColumnType datetime, smalldatetime, datetime2_3, datetime2_0, offset_7;
  datetime.TicksPerMinute = 18000;
  smalldatetime.TicksPerMinute = 1;
  datetime2_3.FractionDigits = 3;
  datetime2_0.FractionDigits = 0;
  offset_7.FractionDigits = 7;
  const int64_t noon = 1709294400;  // 2024-03-01 12:00:00 UTC
  struct Case {
    const ColumnType* type;
    base::Instant value;
    const char* literal;
  };
  const Case cases[] = {
      // A datetime as the server reads it, 1/300 s to the nearest 100 ns.
      {&datetime, At(noon, 3'333'300), "'2024-03-01T12:00:00.003'"},
      {&datetime, At(noon, 6'666'700), "'2024-03-01T12:00:00.007'"},
      {&datetime, At(noon, 500'000'000), "'2024-03-01T12:00:00.5'"},
      {&datetime, At(noon + 59, 996'666'700), "'2024-03-01T12:00:59.997'"},
      // The last tick of a second rounds into the next.
      {&datetime, At(noon + 59, 999'000'000), "'2024-03-01T12:01:00'"},
      {&datetime, At(noon, 0, 7200), "'2024-03-01T12:00:00'"},
      {&smalldatetime, At(noon + 60, 0), "'2024-03-01T12:01:00'"},
      {&smalldatetime, At(noon + 29, 998'000'000), "'2024-03-01T12:00:00'"},
      {&smalldatetime, At(noon + 29, 999'000'000), "'2024-03-01T12:01:00'"},
      {&datetime2_3, At(noon, 123'500'000), "'2024-03-01T12:00:00.124'"},
      {&datetime2_3, At(noon, 120'000'000), "'2024-03-01T12:00:00.12'"},
      {&datetime2_0, At(noon, 500'000'000), "'2024-03-01T12:00:01'"},
      {&offset_7, At(noon, 123'456'700), "'2024-03-01T12:00:00.1234567'"},
      {nullptr, At(noon, 3'333'300), "'2024-03-01T12:00:00.0033333'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    auto lit = Dialect::SQLServer().Literal(Value::FromInstant(c.value), c.type);
    ASSERT_TRUE(lit) << lit.error().Message();
    EXPECT_EQ(*lit, c.literal);
    for (const Dialect* d : {&Dialect::Postgres(), &Dialect::MySQL()}) {
      EXPECT_EQ(*d->Literal(Value::FromInstant(c.value), c.type), Lit(*d, Value::FromInstant(c.value)));
    }
  }
  // A value of another kind is written as it is.
  EXPECT_EQ(Lit(Dialect::SQLServer(), Value::Text("12:00:00.1234567")), "N'12:00:00.1234567'");
  EXPECT_EQ(*Dialect::SQLServer().Literal(Value::Text("x"), &datetime), "N'x'");
}

TEST(SQLLiteralTest, NonFiniteFloatsQuotedOnPostgresRefusedElsewhere) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Lit(Dialect::Postgres(), Value::Float64(nan)), "'NaN'");
  EXPECT_EQ(Lit(Dialect::Postgres(), Value::Float64(inf)), "'Infinity'");
  EXPECT_EQ(Lit(Dialect::Postgres(), Value::Float32(-std::numeric_limits<float>::infinity())),
            "'-Infinity'");
  EXPECT_EQ(Err(Dialect::MySQL().Literal(Value::Float64(nan))),
            "mysql has no literal for the floating-point value NaN");
  EXPECT_EQ(Err(Dialect::SQLServer().Literal(Value::Float64(-inf))),
            "sqlserver has no literal for the floating-point value -Inf");
}

TEST(SQLLiteralTest, LongSQLServerTextWithBreaksIsWidenedBeforeJoining) {
  std::string s(5000, 'x');
  s[10] = '\n';
  std::string lit = Lit(Dialect::SQLServer(), Value::Text(s));
  EXPECT_EQ(lit.rfind("CONVERT(NVARCHAR(MAX), N'') + N'xxxxxxxxxx' + NCHAR(10) + N'x", 0), 0u)
      << lit.substr(0, 80);
  EXPECT_EQ(Lit(Dialect::SQLServer(), Value::Text(std::string(5000, 'y'))),
            "N'" + std::string(5000, 'y') + "'");
}

// Each driver has its own dialect, which names the driver back.
TEST(DialectTest, EachDriverChoosesItsOwnDialect) {
  const std::pair<config::Driver, const Dialect*> cases[] = {
      {config::Driver::kPostgres, &Dialect::Postgres()},
      {config::Driver::kMySQL, &Dialect::MySQL()},
      {config::Driver::kSQLServer, &Dialect::SQLServer()}};
  for (const auto& [driver, dialect] : cases) {
    EXPECT_EQ(&Dialect::ForDriver(driver), dialect) << config::Name(driver);
    EXPECT_EQ(Dialect::ForDriver(driver).Which(), driver);
    EXPECT_EQ(Dialect::ForDriver(driver).Driver(), config::Name(driver));
  }
}

TEST(QuoteIdentifierPathTest, PartsQuotedPerDialectAndOnlyIdentifiersAccepted) {
  EXPECT_EQ(*Dialect::SQLServer().QuoteCheckedIdentifierPath("dbo.items"), "[dbo].[items]");
  EXPECT_EQ(*Dialect::MySQL().QuoteCheckedIdentifierPath("shop.items"), "`shop`.`items`");
  EXPECT_EQ(*Dialect::Postgres().QuoteCheckedIdentifierPath("public.items"),
            "\"public\".\"items\"");
  for (const char* bad : {"a\"b", "a`b", "a]b", "x; DROP TABLE y", " id", "a..b", "", "1a"}) {
    EXPECT_EQ(Err(Dialect::MySQL().QuoteCheckedIdentifierPath(bad)),
              std::string("name ") + "\"" + (std::string(bad) == "a\"b" ? "a\\\"b" : bad) +
                  "\" is not a bare or dot-qualified identifier")
        << bad;
  }
}

// PostgreSQL cuts a longer name to its limit without a word, so a record's
// statement would reach another table: a part over the database's limit is
// refused like a malformed one, and the client's own check says the same.
TEST(QuoteIdentifierPathTest, PartsOverTheDatabaseLimitAreRefused) {
  struct Case {
    const Dialect& d;
    size_t limit;
    std::string message;
  };
  const Case cases[] = {
      {Dialect::Postgres(), 63, "is longer than the 63-byte identifier limit of PostgreSQL"},
      {Dialect::MySQL(), 64, "is longer than the 64-character identifier limit of MySQL"},
      {Dialect::SQLServer(), 128, "is longer than the 128-character identifier limit of SQL Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.Name());
    const std::string fits(c.limit, 't'), over(c.limit + 1, 't');
    EXPECT_TRUE(c.d.QuoteCheckedIdentifierPath("s." + fits));
    EXPECT_EQ(Err(c.d.QuoteCheckedIdentifierPath("s." + over)),
              "name \"" + over + "\" " + c.message);
    auto checked = c.d.ValidateName(over + ".t", "table");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Message(), "table \"" + over + "\" " + c.message);
  }
}

// A line is one statement unless a ";" ends a statement before more SQL
// follows; quotes, names and comments of each dialect hide their ";".
// The conditions by which a write finds the row it planned: each names the
// value as often as its form needs, and each place takes the next marker,
// so the markers and their arguments stay in step.
TEST(RowConditionTest, EachDialectMatchesTextByItsBytesAndNullSafely) {
  struct Case {
    const Dialect& dialect;
    const char* type;
    const char* key;
    const char* image;
  };
  const Case cases[] = {
      {Dialect::Postgres(), "INTEGER", "c = m1", "c IS NOT DISTINCT FROM m1"},
      {Dialect::Postgres(), "VARCHAR", "c = m1 AND c::text COLLATE \"C\" = m2::text",
       "c::text COLLATE \"C\" IS NOT DISTINCT FROM m1::text"},
      // char(n) compares without its trailing blanks by definition.
      {Dialect::Postgres(), "BPCHAR", "c = m1", "c IS NOT DISTINCT FROM m1"},
      {Dialect::Postgres(), "POINT", "c = m1", "c::text IS NOT DISTINCT FROM m1::text"},
      {Dialect::MySQL(), "INT", "c = m1", "c <=> m1"},
      {Dialect::MySQL(), "VARCHAR",
       "c = m1 AND CAST(CONVERT(c USING utf8mb4) AS BINARY) = CAST(m2 AS BINARY)",
       "CAST(CONVERT(c USING utf8mb4) AS BINARY) <=> CAST(m1 AS BINARY)"},
      {Dialect::MySQL(), "BIT", "CAST(c AS BINARY) = m1", "CAST(c AS BINARY) <=> m1"},
      // JSON compares as text only on PostgreSQL; on MySQL it is collated text.
      {Dialect::MySQL(), "JSON",
       "c = m1 AND CAST(CONVERT(c USING utf8mb4) AS BINARY) = CAST(m2 AS BINARY)",
       "CAST(CONVERT(c USING utf8mb4) AS BINARY) <=> CAST(m1 AS BINARY)"},
      {Dialect::SQLServer(), "NVARCHAR", "c = m1", "(c = m1 OR (c IS NULL AND m2 IS NULL))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.dialect.Name(), c.type));
    int n = 0;
    auto marker = [&] { return fmt::format("m{}", ++n); };
    EXPECT_EQ(c.dialect.KeyCondition("c", c.type, marker), c.key);
    n = 0;
    EXPECT_EQ(c.dialect.ImageCondition("c", c.type, marker), c.image);
  }
}

TEST(IsSingleStatementTest, SeparatorsOutsideLiteralsOnly) {
  const Dialect* const kAll[] = {&Dialect::Postgres(), &Dialect::MySQL(), &Dialect::SQLServer()};
  struct Case {
    const char* line;
    bool single;
  } common[] = {
      {"INSERT INTO t (a) VALUES (1);", true},
      {"INSERT INTO t (a) VALUES (1)", true},
      {"INSERT INTO t (a) VALUES (1);  -- done", true},
      {"INSERT INTO t (a) VALUES (1); /* done */ ", true},
      {"INSERT INTO t (a) VALUES ('x; y'), ('it''s; ok');", true},
      {"DELETE FROM t WHERE a = '-- ;';", true},
      {"INSERT INTO t (a) VALUES (1); DELETE FROM t;", false},
      {"INSERT INTO t (a) VALUES ('x'); DELETE FROM t", false},
      {"INSERT INTO t (a) VALUES (1);;", false},
      {"INSERT INTO t (a) VALUES (1); /* c */ DROP TABLE t;", false},
      {"INSERT INTO t (a) VALUES ('unterminated; DELETE FROM t;", true},
  };
  for (const Dialect* d : kAll) {
    for (const auto& c : common) {
      EXPECT_EQ(d->IsSingleStatement(c.line), c.single) << d->Driver() << ": " << c.line;
    }
  }
  struct DialectCase {
    const Dialect& d;
    const char* line;
    bool single;
  } own[] = {
      // Backslashes escape only in PostgreSQL's E'' strings and MySQL's.
      {Dialect::Postgres(), R"(INSERT INTO t VALUES ('C:\'); DELETE FROM t;)", false},
      {Dialect::Postgres(), R"(INSERT INTO t VALUES (E'it\'s; fine');)", true},
      {Dialect::Postgres(), "SELECT $tag$ a; b $tag$;", true},
      {Dialect::Postgres(), "SELECT $$ a; b $$; DELETE FROM t;", false},
      {Dialect::Postgres(), "UPDATE \"a;b\" SET x = 1;", true},
      {Dialect::Postgres(), "SELECT 1 /* a /* nested; */ still; */;", true},
      {Dialect::MySQL(), R"(INSERT INTO t VALUES ('it\'s; fine');)", true},
      {Dialect::MySQL(), R"(INSERT INTO t VALUES ("a;b");)", true},
      {Dialect::MySQL(), "UPDATE `a;b` SET x = 1;", true},
      {Dialect::MySQL(), "SELECT 1; # done", true},
      {Dialect::MySQL(), "SELECT 1 --; DELETE FROM t;", false},  // "--" needs a blank after it
      {Dialect::MySQL(), "SELECT 1; --x DELETE FROM t;", false},
      {Dialect::SQLServer(), "UPDATE [a;b]]c] SET x = N'y;z';", true},
      {Dialect::SQLServer(), R"(INSERT INTO t VALUES ('C:\'); DELETE FROM t;)", false},
  };
  for (const auto& c : own) {
    EXPECT_EQ(c.d.IsSingleStatement(c.line), c.single) << c.d.Driver() << ": " << c.line;
  }
}

}  // namespace
}  // namespace kelpotter::datasource

namespace kelpotter::datasource {
namespace {

// The rules a sync writes by: what each database's columns hold. A change
// to one database's rule is a change to its row here.
TEST(DatabaseRulesTest, EachDialectsStorage) {
  using Flag = DatabaseRules::StoredFlag;
  struct Case {
    const Dialect& dialect;
    Flag boolean, bit, flag_outside_boolean_family;
    bool non_finite, no_offset, dates_by_text;
  };
  const Case cases[] = {
      {Dialect::Postgres(), Flag::kBoolean, Flag::kBitText, Flag::kInteger, true, false, false},
      {Dialect::MySQL(), Flag::kInteger, Flag::kInteger, Flag::kInteger, false, true, true},
      {Dialect::SQLServer(), Flag::kBoolean, Flag::kBoolean, Flag::kInteger, false, false, false},
  };
  for (const auto& c : cases) {
    const DatabaseRules& rules = c.dialect;
    SCOPED_TRACE(std::string(rules.Driver()));
    EXPECT_EQ(rules.FlagStorage("BOOLEAN", true), c.boolean);
    EXPECT_EQ(rules.FlagStorage("BIT", true), c.bit);
    EXPECT_EQ(rules.FlagStorage("INTEGER", false), c.flag_outside_boolean_family);
    EXPECT_EQ(rules.StoresNonFiniteFloats(), c.non_finite);
    EXPECT_EQ(rules.DateTimesKeepNoOffset(), c.no_offset);
    EXPECT_EQ(rules.MatchesDatesByColumnText(), c.dates_by_text);
  }
}

}  // namespace
}  // namespace kelpotter::datasource
