// Undo SQL as text. PostgreSQL and MariaDB read the scripts back for real
// in backup_db_test; SQL Server cannot run here, so its forms are pinned
// down as text, and the statement shapes of all three are checked here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "backup/sql.h"

namespace kelpotter::backup {
namespace {

using datasource::Value;

std::string Lit(Dialect d, const Value& v) {
  auto r = SQLLiteral(d, v);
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
    EXPECT_EQ(Lit(Dialect::kPostgres, c.value), c.postgres);
    if (c.mysql) {
      EXPECT_EQ(Lit(Dialect::kMySQL, c.value), c.mysql);
    }
    if (c.sqlserver) {
      EXPECT_EQ(Lit(Dialect::kSQLServer, c.value), c.sqlserver);
    }
  }
}

TEST(SQLLiteralTest, NonFiniteFloatsQuotedOnPostgresRefusedElsewhere) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Lit(Dialect::kPostgres, Value::Float64(nan)), "'NaN'");
  EXPECT_EQ(Lit(Dialect::kPostgres, Value::Float64(inf)), "'Infinity'");
  EXPECT_EQ(Lit(Dialect::kPostgres, Value::Float32(-std::numeric_limits<float>::infinity())),
            "'-Infinity'");
  EXPECT_EQ(Err(SQLLiteral(Dialect::kMySQL, Value::Float64(nan))),
            "mysql has no literal for the floating-point value NaN");
  EXPECT_EQ(Err(SQLLiteral(Dialect::kSQLServer, Value::Float64(-inf))),
            "sqlserver has no literal for the floating-point value -Inf");
}

TEST(SQLLiteralTest, LongSQLServerTextWithBreaksIsWidenedBeforeJoining) {
  std::string s(5000, 'x');
  s[10] = '\n';
  std::string lit = Lit(Dialect::kSQLServer, Value::Text(s));
  EXPECT_EQ(lit.rfind("CONVERT(NVARCHAR(MAX), N'') + N'xxxxxxxxxx' + NCHAR(10) + N'x", 0), 0u)
      << lit.substr(0, 80);
  EXPECT_EQ(Lit(Dialect::kSQLServer, Value::Text(std::string(5000, 'y'))),
            "N'" + std::string(5000, 'y') + "'");
}

TEST(QuoteIdentifierPathTest, PartsQuotedPerDialectAndOnlyIdentifiersAccepted) {
  EXPECT_EQ(*QuoteIdentifierPath(Dialect::kSQLServer, "dbo.items"), "[dbo].[items]");
  EXPECT_EQ(*QuoteIdentifierPath(Dialect::kMySQL, "shop.items"), "`shop`.`items`");
  EXPECT_EQ(*QuoteIdentifierPath(DialectOf("postgres"), "public.items"), "\"public\".\"items\"");
  EXPECT_EQ(*QuoteIdentifierPath(DialectOf("anything"), "x"), "\"x\"");
  EXPECT_EQ(DialectOf(" SQLServer "), Dialect::kSQLServer);
  for (const char* bad : {"a\"b", "a`b", "a]b", "x; DROP TABLE y", " id", "a..b", "", "1a"}) {
    EXPECT_EQ(Err(QuoteIdentifierPath(Dialect::kMySQL, bad)),
              std::string("name ") + "\"" + (std::string(bad) == "a\"b" ? "a\\\"b" : bad) +
                  "\" is not a bare or dot-qualified identifier")
        << bad;
  }
}

Record Sync(const char* kind, std::vector<std::string> keys, Values before, Values after) {
  return Record{"sync", "s.t", kind, "", std::move(keys), std::move(before), std::move(after), ""};
}

TEST(UndoStatementTest, StatementsOfEachRecord) {
  const Values row{{"id", Value::Int(1)}, {"name", Value::Text("a")}, {"note", Value::Null()}};
  const Values changed{{"id", Value::Int(1)}, {"name", Value::Text("b")}, {"note", Value::Text("n")}};
  struct Case {
    const char* name;
    Dialect dialect;
    Record record;
    const char* statement;
  };
  const Case cases[] = {
      {"delete -> insert", Dialect::kMySQL, Sync("delete", {"id"}, row, {}),
       "INSERT INTO `s`.`t` (`id`, `name`, `note`) VALUES (1, 'a', NULL);"},
      {"insert -> delete by key", Dialect::kSQLServer, Sync("insert", {"id"}, {}, changed),
       "DELETE FROM [s].[t] WHERE [id] = 1;"},
      {"insert without key -> one row, postgres", Dialect::kPostgres, Sync("insert", {}, {}, row),
       "DELETE FROM \"s\".\"t\" WHERE (tableoid, ctid) = (SELECT tableoid, ctid FROM \"s\".\"t\" "
       "WHERE \"id\" = 1 AND \"name\" = 'a' AND \"note\" IS NULL LIMIT 1);"},
      {"insert without key -> one row, mysql", Dialect::kMySQL, Sync("insert", {}, {}, row),
       "DELETE FROM `s`.`t` WHERE `id` = 1 AND `name` = 'a' AND `note` IS NULL LIMIT 1;"},
      {"insert without key -> one row, sqlserver", Dialect::kSQLServer, Sync("insert", {}, {}, row),
       "DELETE TOP (1) FROM [s].[t] WHERE [id] = 1 AND [name] = N'a' AND [note] IS NULL;"},
      {"insert with key missing from after -> all columns", Dialect::kMySQL,
       Sync("insert", {"code"}, {}, row),
       "DELETE FROM `s`.`t` WHERE `id` = 1 AND `name` = 'a' AND `note` IS NULL LIMIT 1;"},
      {"update -> set before, key of before", Dialect::kSQLServer,
       Sync("update", {"ID"}, {{"ID", Value::Int(7)}, {"name", Value::Text("a")}, {"note", Value::Null()}},
            {{"ID", Value::Int(8)}}),
       "UPDATE [s].[t] SET [name] = N'a', [note] = NULL WHERE [ID] = 7;"},
      {"update -> key of after when before lacks it", Dialect::kPostgres,
       Sync("update", {"id"}, {{"name", Value::Text("a")}}, changed),
       "UPDATE \"s\".\"t\" SET \"name\" = 'a' WHERE \"id\" = 1;"},
      {"update of key columns only -> none", Dialect::kMySQL,
       Sync("update", {" Id "}, {{"id", Value::Int(1)}}, changed), ""},
      {"update without any key -> none", Dialect::kMySQL, Sync("update", {}, row, changed), ""},
      {"insert without values -> none", Dialect::kMySQL, Sync("insert", {}, {}, {}), ""},
      {"other kind -> none", Dialect::kMySQL, Sync("Delete", {"id"}, row, {}), ""},
      {"dedupe delete -> insert of every column", Dialect::kPostgres,
       Record{"dedupe", "t", "delete", "id=1", {}, row, {}, "identical_duplicate"},
       "INSERT INTO \"t\" (\"id\", \"name\", \"note\") OVERRIDING SYSTEM VALUE VALUES (1, 'a', NULL);"},
      {"dedupe other kind -> none", Dialect::kPostgres,
       Record{"dedupe", "t", "update", "", {}, row, {}, ""}, ""},
  };
  for (const auto& c : cases) {
    auto got = UndoStatement(c.dialect, c.record);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.statement) << c.name;
  }
}

TEST(UndoStatementTest, ErrorsNameTableAndColumn) {
  Record other = Sync("delete", {"id"}, {{"id", Value::Int(1)}}, {});
  other.Mode = "compare";
  EXPECT_EQ(Err(UndoStatement(Dialect::kMySQL, other)),
            "unsupported SQL backup record mode \"compare\"");
  EXPECT_EQ(Err(UndoStatement(Dialect::kMySQL,
                              Sync("delete", {"id"}, {{"score", Value::Float64(std::nan(""))}}, {}))),
            "undo SQL for table \"s.t\": column \"score\": mysql has no literal for the "
            "floating-point value NaN");
  EXPECT_EQ(Err(UndoStatement(Dialect::kPostgres,
                              Sync("delete", {"id"}, {{"x\"); DROP TABLE t; --", Value::Int(1)}}, {}))),
            "undo SQL for table \"s.t\": name \"x\\\"); DROP TABLE t; --\" is not a bare or "
            "dot-qualified identifier");
}

// A line is one statement unless a ";" ends a statement before more SQL
// follows; quotes, names and comments of each dialect hide their ";".
TEST(IsSingleStatementTest, SeparatorsOutsideLiteralsOnly) {
  const Dialect kAll[] = {Dialect::kPostgres, Dialect::kMySQL, Dialect::kSQLServer};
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
  for (Dialect d : kAll) {
    for (const auto& c : common) {
      EXPECT_EQ(IsSingleStatement(d, c.line), c.single) << static_cast<int>(d) << ": " << c.line;
    }
  }
  struct DialectCase {
    Dialect d;
    const char* line;
    bool single;
  } own[] = {
      // Backslashes escape only in PostgreSQL's E'' strings and MySQL's.
      {Dialect::kPostgres, R"(INSERT INTO t VALUES ('C:\'); DELETE FROM t;)", false},
      {Dialect::kPostgres, R"(INSERT INTO t VALUES (E'it\'s; fine');)", true},
      {Dialect::kPostgres, "SELECT $tag$ a; b $tag$;", true},
      {Dialect::kPostgres, "SELECT $$ a; b $$; DELETE FROM t;", false},
      {Dialect::kPostgres, "UPDATE \"a;b\" SET x = 1;", true},
      {Dialect::kPostgres, "SELECT 1 /* a /* nested; */ still; */;", true},
      {Dialect::kMySQL, R"(INSERT INTO t VALUES ('it\'s; fine');)", true},
      {Dialect::kMySQL, R"(INSERT INTO t VALUES ("a;b");)", true},
      {Dialect::kMySQL, "UPDATE `a;b` SET x = 1;", true},
      {Dialect::kMySQL, "SELECT 1; # done", true},
      {Dialect::kMySQL, "SELECT 1 --; DELETE FROM t;", false},  // "--" needs a blank after it
      {Dialect::kMySQL, "SELECT 1; --x DELETE FROM t;", false},
      {Dialect::kSQLServer, "UPDATE [a;b]]c] SET x = N'y;z';", true},
      {Dialect::kSQLServer, R"(INSERT INTO t VALUES ('C:\'); DELETE FROM t;)", false},
  };
  for (const auto& c : own) {
    EXPECT_EQ(IsSingleStatement(c.d, c.line), c.single) << static_cast<int>(c.d) << ": " << c.line;
  }
}

// Every statement the undo writer makes, hostile values included, passes.
TEST(IsSingleStatementTest, EveryUndoStatementIsOne) {
  Values hostile = {{"id", Value::Int(1)},
                    {"a", Value::Text("'; DELETE FROM t; --")},
                    {"b", Value::Text("\\'; DELETE FROM t; /*")},
                    {"c", Value::Text("$$; DELETE FROM t; $$")},
                    {"d", Value::Text("line\nbreak; ]; `; \"")}};
  for (Dialect d : {Dialect::kPostgres, Dialect::kMySQL, Dialect::kSQLServer}) {
    for (const char* kind : {"delete", "insert", "update"}) {
      Record r{"sync", "t", kind, "", {"id"}, hostile, hostile, ""};
      auto stmt = UndoStatement(d, r);
      ASSERT_TRUE(stmt) << stmt.error().Message();
      EXPECT_TRUE(IsSingleStatement(d, *stmt)) << *stmt;
    }
  }
  EXPECT_TRUE(IsSingleStatement(Dialect::kMySQL, SessionStatement(Dialect::kMySQL)));
}

}  // namespace
}  // namespace kelpotter::backup
