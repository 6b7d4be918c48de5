// Values as the SQL Server client decodes them from the TDS protocol: each
// type the server sends, as FreeTDS hands it over, through the client's
// reads into value kinds, display and canonical texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "datasource/sqlserver/sqlserver.h"
#include "datasource/sqlserver/testing/tds_server.h"
#include "datasource/sqlserver/testing/tds_table.h"

namespace kelpotter::datasource::sqlserver {
namespace {

namespace tds = testing::tds;
namespace col = testing::col;
using testing::Column;
using testing::Reply;
using testing::ResultSet;
using testing::Script;
using testing::TdsServer;
using Kind = Value::Kind;

Column NotNull(Column c, uint8_t fixed_type) {
  c.type = fixed_type;
  c.nullable = false;
  return c;
}

// TEXT, NTEXT and IMAGE (the long types that came before (MAX)), and XML.
Column Legacy(uint8_t type) {
  Column c;
  c.name = "v";
  c.type = type;
  c.length = type == tds::kXml ? tds::kMax : 0x7FFFFFFF;
  return c;
}

struct TypeCase {
  Column column;
  std::string wire;       // the value as the server sends it
  std::string type;       // the reported column type
  Kind kind;
  std::string display;
  std::string canonical;
};

std::vector<TypeCase> TypeCases() {
  const std::string big_text(5000, 'x');
  return {
      {col::Int("v", 1), "255", "TINYINT", Kind::kInt, "255", "n:255"},
      {col::Int("v", 2), "-32768", "SMALLINT", Kind::kInt, "-32768", "n:-32768"},
      {col::Int("v", 4), "-2147483648", "INT", Kind::kInt, "-2147483648", "n:-2147483648"},
      {col::Int("v", 8), "9223372036854775807", "BIGINT", Kind::kInt, "9223372036854775807",
       "n:9223372036854775807"},
      {NotNull(col::Int("v", 4), tds::kInt4), "42", "INT", Kind::kInt, "42", "n:42"},
      {NotNull(col::Int("v", 8), tds::kInt8), "-9", "BIGINT", Kind::kInt, "-9", "n:-9"},
      {col::Bit("v"), "1", "BIT", Kind::kBool, "true", "b:true"},
      {NotNull(col::Bit("v"), tds::kBit), "0", "BIT", Kind::kBool, "false", "b:false"},
      {col::Decimal("v", 38, 10), "-1234567890123456789012345678.0123456789", "DECIMAL", Kind::kText,
       "-1234567890123456789012345678.0123456789", "s:-1234567890123456789012345678.0123456789"},
      {col::Decimal("v", 5, 2), "0.50", "DECIMAL", Kind::kText, "0.50", "s:0.50"},
      {col::Money("v"), "-922337203685477.5808", "MONEY", Kind::kText, "-922337203685477.5808",
       "s:-922337203685477.5808"},
      {col::Money("v", 4), "12.3400", "SMALLMONEY", Kind::kText, "12.3400", "s:12.3400"},
      {NotNull(col::Money("v"), tds::kMoney), "0.0001", "MONEY", Kind::kText, "0.0001", "s:0.0001"},
      // A REAL is widened to a 64-bit float and keeps its 32-bit text.
      {col::Float("v", 4), "0.1", "REAL", Kind::kFloat64, "0.1", "n:0.1"},
      {col::Float("v"), "1234567", "FLOAT", Kind::kFloat64, "1.234567e+06", "n:1.234567e+06"},
      {NotNull(col::Float("v"), tds::kFlt8), "1e-05", "FLOAT", Kind::kFloat64, "1e-05", "n:1e-05"},
      // CHAR and NCHAR come without their pad spaces; a leading space and
      // a VARCHAR's trailing ones stay.
      {col::Char("v", 5), "ab   ", "CHAR", Kind::kText, "ab", "s:ab"},
      {col::Char("v", 5), " a b ", "CHAR", Kind::kText, " a b", "s:a b"},
      {col::Char("v", 3), "   ", "CHAR", Kind::kText, "", "s:"},
      {col::VarChar("v", 20), "ab  ", "VARCHAR", Kind::kText, "ab  ", "s:ab"},
      {col::VarChar("v", 20), "Caf\xC3\xA9", "VARCHAR", Kind::kText, "Caf\xC3\xA9", "s:Caf\xC3\xA9"},
      {col::VarChar("v", 0), big_text, "VARCHAR", Kind::kText, big_text, "s:" + big_text},
      {col::NChar("v", 3), "\xC3\xBC  ", "NCHAR", Kind::kText, "\xC3\xBC", "s:\xC3\xBC"},
      {col::NVarChar("v", 50), "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8C\x8A", "NVARCHAR",
       Kind::kText, "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8C\x8A",
       "s:Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8C\x8A"},
      {col::NVarChar("v", 0), big_text + "\xC3\xA9", "NVARCHAR", Kind::kText, big_text + "\xC3\xA9",
       "s:" + big_text + "\xC3\xA9"},
      {Legacy(tds::kText), "Caf\xC3\xA9", "TEXT", Kind::kText, "Caf\xC3\xA9", "s:Caf\xC3\xA9"},
      {Legacy(tds::kNText), "\xE6\x97\xA5\xE6\x9C\xAC", "NTEXT", Kind::kText, "\xE6\x97\xA5\xE6\x9C\xAC",
       "s:\xE6\x97\xA5\xE6\x9C\xAC"},
      // db-lib hands an XML column over as TEXT, and names it so.
      {Legacy(tds::kXml), "<a b=\"\xC3\xA9\"/>", "TEXT", Kind::kText, "<a b=\"\xC3\xA9\"/>",
       "s:<a b=\"\xC3\xA9\"/>"},
      {Legacy(tds::kImage), std::string("\x00\x01", 2), "IMAGE", Kind::kBytes, std::string("\x00\x01", 2),
       "s:" + std::string("\x00\x01", 2)},
      {col::Binary("v", 4), std::string("\x00\x01\xFE\xFF", 4), "BINARY", Kind::kBytes,
       std::string("\x00\x01\xFE\xFF", 4), "s:" + std::string("\x00\x01\xFE\xFF", 4)},
      {col::VarBinary("v", 0), std::string(9000, '\x07'), "VARBINARY", Kind::kBytes,
       std::string(9000, '\x07'), "s:" + std::string(9000, '\x07')},
      {col::Date("v"), "2024-03-01", "DATE", Kind::kInstant, "2024-03-01T00:00:00Z",
       "t:2024-03-01T00:00:00Z"},
      {col::Date("v"), "0001-01-01", "DATE", Kind::kInstant, "0001-01-01T00:00:00Z",
       "t:0001-01-01T00:00:00Z"},
      {col::Time("v", 7), "23:59:59.9999999", "TIME", Kind::kText, "23:59:59.9999999",
       "s:23:59:59.9999999"},
      {col::Time("v", 3), "14:00:00.120", "TIME", Kind::kText, "14:00:00.120", "s:14:00:00.120"},
      {col::Time("v", 0), "08:30:00", "TIME", Kind::kText, "08:30:00", "s:08:30:00"},
      {col::DateTime("v"), "2024-03-01 14:00:00.003", "DATETIME", Kind::kInstant,
       "2024-03-01T14:00:00.0033333Z", "t:2024-03-01T14:00:00.0033333Z"},
      {NotNull(col::DateTime("v"), tds::kDateTime), "1899-12-31 23:59:59.997", "DATETIME", Kind::kInstant,
       "1899-12-31T23:59:59.9966667Z", "t:1899-12-31T23:59:59.9966667Z"},
      {col::SmallDateTime("v"), "2024-03-01 14:30", "SMALLDATETIME", Kind::kInstant,
       "2024-03-01T14:30:00Z", "t:2024-03-01T14:30:00Z"},
      {col::DateTime2("v", 7), "2024-03-01 14:00:00.1234567", "DATETIME2", Kind::kInstant,
       "2024-03-01T14:00:00.1234567Z", "t:2024-03-01T14:00:00.1234567Z"},
      {col::DateTime2("v", 0), "9999-12-31 23:59:59", "DATETIME2", Kind::kInstant,
       "9999-12-31T23:59:59Z", "t:9999-12-31T23:59:59Z"},
      {col::DateTimeOffset("v", 7), "2024-03-01 14:00:00.1234567 +02:00", "DATETIMEOFFSET", Kind::kInstant,
       "2024-03-01T12:00:00.1234567Z", "t:2024-03-01T12:00:00.1234567Z"},
      {col::DateTimeOffset("v", 2), "2024-03-01 00:30:00.50 -05:30", "DATETIMEOFFSET", Kind::kInstant,
       "2024-03-01T06:00:00.5Z", "t:2024-03-01T06:00:00.5Z"},
      {col::UniqueIdentifier("v"), "6F9619FF-8B86-D011-B42D-00C04FC964FF", "UNIQUEIDENTIFIER",
       Kind::kText, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "s:6F9619FF-8B86-D011-B42D-00C04FC964FF"},
  };
}

std::string Describe(const TypeCase& c) {
  return fmt::format("type 0x{:02X} length {} scale {} value {}", c.column.type, c.column.length,
                     c.column.scale, c.wire.substr(0, 40));
}

TEST(SqlServerWireReadTest, EveryMappedTypeDecodesToItsKindAndTexts) {
  const std::vector<TypeCase> cases = TypeCases();
  Script script;
  for (size_t i = 0; i < cases.size(); ++i) {
    ResultSet rs;
    rs.columns = {NotNull(col::Int("k"), tds::kInt4), cases[i].column};
    rs.rows.push_back({"1", cases[i].wire});
    // A NULL of every type that can hold one, once in a plain row and once
    // in a row with a null bitmap.
    if (cases[i].column.nullable) rs.rows.push_back({"2", std::nullopt});
    rs.null_bitmap_rows = i % 2 == 1;
    script.On(fmt::format("FROM [t{}]", i), Reply::Rows(rs));
  }
  TdsServer server(script.Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  auto ctx = Context::Background();
  for (size_t i = 0; i < cases.size(); ++i) {
    const TypeCase& c = cases[i];
    SCOPED_TRACE(Describe(c));
    auto rows = (*client)->FetchRows(*ctx, fmt::format("t{}", i), {"k", "v"}, {"k"}, "", {}, 100);
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), c.column.nullable ? 2u : 1u);
    const Row& r = (*rows)[0];
    EXPECT_EQ(r.Key, "1");
    EXPECT_EQ(r.RawAt(1).kind(), c.kind);
    EXPECT_EQ(r.DisplayAt(1), c.display);
    EXPECT_EQ(r.CanonicalAt(1), c.canonical);
    if (c.column.nullable) {
      const Row& n = (*rows)[1];
      EXPECT_TRUE(n.RawAt(1).is_null());
      EXPECT_EQ(n.DisplayAt(1), "null");
      EXPECT_EQ(n.CanonicalAt(1), "<null>");
    }
  }
  // The reported column types, through the table description.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(Describe(cases[i]));
    auto schema = (*client)->Schema(*ctx, fmt::format("t{}", i));
    ASSERT_TRUE(schema) << schema.error().Message();
    ASSERT_EQ(schema->size(), 2u);
    EXPECT_EQ((*schema)[1].DatabaseType, cases[i].type);
    EXPECT_EQ((*schema)[1].Nullable, cases[i].column.nullable);
    EXPECT_FALSE((*schema)[0].Nullable);
  }
}

// A value that db-lib cannot convert never becomes a value: the CLR types
// (geometry, geography, hierarchyid), which the server sends as their
// serialised bytes, are read as those bytes, and a SQL_VARIANT, whose base
// type db-lib does not hand over, fails the read naming the column.
TEST(SqlServerWireReadTest, ValuesDbLibCannotConvertAreBytesOrAnError) {
  const std::string point("\xE6\x10\x00\x00\x01\x0C\x00\x00\x00\x00\x00\x00\xF0\x3F"
                          "\x00\x00\x00\x00\x00\x00\x00\x40", 22);
  struct Case {
    Column column;
    std::vector<std::string> values;  // two rows' values, which differ
    bool readable;
  };
  const Case cases[] = {
      {col::Udt("v", "geometry"), {point, point.substr(0, 21) + "\x41"}, true},
      {col::Udt("v", "geography"), {point, std::string("\x00", 1)}, true},
      {col::Udt("v", "hierarchyid"), {"\x58", "\x5A\xC0"}, true},
      {col::SqlVariant("v"), {"42", "43"}, false},
      {col::SqlVariant("v"), {"kelp", "otter"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column.udt_name.empty() ? "sql_variant " + c.values[0] : c.column.udt_name);
    ResultSet rs;
    rs.columns = {NotNull(col::Int("k"), tds::kInt4), c.column};
    rs.rows = {{"1", c.values[0]}, {"2", c.values[1]}, {"3", std::nullopt}};
    TdsServer server(Script().On("FROM [t]", Reply::Rows(rs)).Handler());
    auto client = New(server.Dsn());
    ASSERT_TRUE(client) << client.error().Message();
    auto rows = (*client)->FetchRows(*Context::Background(), "t", {"k", "v"}, {"k"}, "", {}, 10);
    if (!c.readable) {
      ASSERT_FALSE(rows) << (*rows)[0].DisplayAt(1);
      EXPECT_NE(rows.error().Message().find("column v"), std::string::npos) << rows.error().Message();
      EXPECT_NE(rows.error().Message().find("SQL_VARIANT"), std::string::npos) << rows.error().Message();
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_EQ(rows->size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*rows)[i].RawAt(1).kind(), Kind::kBytes);
      if ((*rows)[i].RawAt(1).kind() == Kind::kBytes) {
        EXPECT_EQ((*rows)[i].RawAt(1).as_bytes(), c.values[i]);
      }
    }
    EXPECT_NE((*rows)[0].CanonicalAt(1), (*rows)[1].CanonicalAt(1));
    EXPECT_TRUE((*rows)[2].RawAt(1).is_null());
  }
}

TEST(SqlServerWireReadTest, DateTimeOffsetKeepsItsOffsetInTheRawValue) {
  ResultSet rs;
  rs.columns = {NotNull(col::Int("k"), tds::kInt4), col::DateTimeOffset("v", 7)};
  rs.rows = {{"1", "2024-03-01 14:00:00.0000000 +02:00"}, {"2", "2024-03-01 02:00:00.0000000 -10:00"}};
  TdsServer server(Script().On("FROM [t]", Reply::Rows(rs)).Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  auto rows = (*client)->FetchRows(*Context::Background(), "t", {"k", "v"}, {"k"}, "", {}, 10);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].RawAt(1).as_instant().offset, 7200);
  EXPECT_EQ((*rows)[0].DisplayAt(1), "2024-03-01T12:00:00Z");
  EXPECT_EQ((*rows)[1].RawAt(1).as_instant().offset, -36000);
  EXPECT_EQ((*rows)[1].DisplayAt(1), "2024-03-01T12:00:00Z");
}

TEST(SqlServerWireReadTest, ServerErrorDuringAReadReachesTheCallerAndTheConnectionStaysUsable) {
  ResultSet one;
  one.columns = {NotNull(col::Int("n"), tds::kInt4)};
  one.rows = {{"7"}};
  Script script;
  script.On("FROM [missing]", Reply::Fail({208, 1, 16, "Invalid object name 'missing'."}));
  script.On("COUNT_BIG(*) FROM [t]", Reply::Rows(one));
  TdsServer server(script.Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  auto ctx = Context::Background();
  auto rows = (*client)->FetchRows(*ctx, "missing", {"k"}, {"k"}, "", {}, 10);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "Invalid object name 'missing'.");
  auto n = (*client)->RowCount(*ctx, "t", "");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 7);
}

// A table of more rows than an INT counts: SQL Server's COUNT(*) fails
// past 2,147,483,647 with an arithmetic overflow, COUNT_BIG(*) does not;
// a key's own count is still exact beside them.
TEST(SqlServerWireReadTest, CountsHoldMoreRowsThanAnIntCounts) {
  Column id = NotNull(col::Int("id"), tds::kInt4);
  testing::TdsTable table("[dbo].[huge]", {id, col::NVarChar("v", 10)}, {{"1", "a"}, {"2", "b"}});
  table.SetUnheldRows(int64_t{3} << 31);
  TdsServer server(table.Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  auto ctx = Context::Background();
  auto n = (*client)->RowCount(*ctx, "dbo.huge", "");
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, (int64_t{3} << 31) + 2);
  const Value key[] = {Value::Int(2)};
  auto one = (*client)->CountRowsForKey(*ctx, "dbo.huge", {"id"}, key, "");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(*one, 1);
}

// A statement that fails after some of its rows (a conversion error in a
// later row, a deadlock victim) fails the read; it never reads as a
// shorter result.
TEST(SqlServerWireReadTest, ErrorAfterSomeRowsFailsTheRead) {
  ResultSet rs;
  rs.columns = {NotNull(col::Int("k"), tds::kInt4), col::NVarChar("v", 10)};
  rs.rows = {{"1", "a"}, {"2", "b"}};
  testing::Answer half{rs, std::nullopt, testing::ServerError{245, 1, 16, "Conversion failed when converting the nvarchar value 'x' to data type int."}};
  Reply reply;
  reply.answers.push_back(half);
  TdsServer server(Script().On("FROM [t]", reply).Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  auto ctx = Context::Background();
  auto rows = (*client)->FetchRows(*ctx, "t", {"k", "v"}, {"k"}, "", {}, 10);
  ASSERT_FALSE(rows) << rows->size() << " rows read";
  EXPECT_EQ(rows.error().Message(), "Conversion failed when converting the nvarchar value 'x' to data type int.");
  int streamed = 0;
  auto streamed_all = (*client)->StreamRows(*ctx, "t", {"k", "v"}, "", [&](Row&) -> Result<void> {
    ++streamed;
    return {};
  });
  ASSERT_FALSE(streamed_all) << streamed << " rows streamed";
  EXPECT_EQ(streamed_all.error().Message(),
            "Conversion failed when converting the nvarchar value 'x' to data type int.");
}

// A read that a cancellation ends while rows of its result are still
// unread does not wait for the server to acknowledge a cancel of the rest:
// from a server that stopped answering, that acknowledgement never comes.
TEST(SqlServerWireReadTest, ACancelledReadOfAServerThatStoppedAnsweringEndsAtOnce) {
  ResultSet rs;
  rs.columns = {NotNull(col::Int("k"), tds::kInt4), col::NVarChar("v", 10)};
  for (int i = 1; i <= 50; ++i) rs.rows.push_back({std::to_string(i), "x"});
  rs.stall = true;
  rs.deaf = true;
  TdsServer server(Script().On("FROM [t]", Reply::Rows(rs)).Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  auto ctx = Context::WithCancel(Context::Background());
  int streamed = 0;
  // Without the mend this call never returns; CTest's timeout ends the run.
  auto r = (*client)->StreamRows(*ctx, "t", {"k", "v"}, "", [&](Row&) -> Result<void> {
    if (++streamed == 1) ctx->Cancel();
    return {};
  });
  ASSERT_FALSE(r) << streamed << " rows streamed";
  EXPECT_EQ(r.error().Message(), "context canceled");
  (void)(*client)->Close();
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
