#include "datasource/sqlserver/rpc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "datasource/sqlserver/sqlserver.h"

namespace kelpotter::datasource::sqlserver {
namespace {

int32_t DaysSince1900(int64_t y, int m, int d) {
  return static_cast<int32_t>(base::DaysFromCivil(y, m, d) - base::DaysFromCivil(1900, 1, 1));
}

TEST(BuildRpcCallTest, DeclaresEveryArgumentAndNeverSplicesValues) {
  Instant t{1709294400, 0, 7200, ""};
  const std::vector<Value> args = {
      Value::Int(-5),           Value::Text(""),         Value::Null(),
      Value::FromBytes(""),     Value::Float64(1.5),     Value::FromInstant(t),
      Value::Uint(UINT64_MAX),  Value::Uint(7),          Value::Bool(true),
      Value::Float32(0.5f),     Value::Text("x'; DROP"), Value::FromBytes("\x01"),
      Value::Other("v"),
  };
  const RpcCall call = BuildRpcCall("UPDATE [t] SET [a] = @p2 WHERE [id] = @p1", args);
  EXPECT_EQ(call.declarations,
            "@p1 BIGINT, @p2 NVARCHAR(MAX), @p3 NVARCHAR(MAX), @p4 VARBINARY(MAX), @p5 FLOAT, "
            "@p6 DATETIMEOFFSET(7), @p7 DECIMAL(20,0), @p8 BIGINT, @p9 BIT, @p10 REAL, "
            "@p11 NVARCHAR(MAX), @p12 VARBINARY(MAX), @p13 NVARCHAR(MAX)");
  // Only the empty values get an assignment, and it holds no argument text.
  EXPECT_EQ(call.statement,
            "SET @p2 = N''; SET @p4 = 0x; UPDATE [t] SET [a] = @p2 WHERE [id] = @p1");

  const RpcCall plain = BuildRpcCall("SELECT @p1", std::vector<Value>{Value::Text("a")});
  EXPECT_EQ(plain.statement, "SELECT @p1");
  EXPECT_EQ(plain.declarations, "@p1 NVARCHAR(MAX)");
}

TEST(DateTimeFormsTest, OffsetTextKeepsTheWallClockOfItsOffset) {
  EXPECT_EQ(FormatDateTimeOffset(Instant{1709294400, 123456789, 7200, ""}),
            "2024-03-01 14:00:00.1234567 +02:00");
  // Crossing midnight backwards, a half-hour offset.
  EXPECT_EQ(FormatDateTimeOffset(Instant{1709251200, 0, -19800, ""}),
            "2024-02-29 18:30:00.0000000 -05:30");
  EXPECT_EQ(FormatDateTimeOffset(Instant{-1, 0, 0, "UTC"}), "1969-12-31 23:59:59.0000000 +00:00");
}

TEST(DateTimeFormsTest, ServerBinaryFormsBecomeInstants) {
  const int32_t d = DaysSince1900(2024, 3, 1);
  // DATETIME2 and DATE: a UTC wall clock.
  Instant dt2 = InstantFromDateTimeAll(d, 12ull * 3600 * 10'000'000 + 2'500'000, 0, false);
  EXPECT_EQ(dt2, (Instant{1709294400, 250'000'000, 0, "UTC"}));
  // DATETIMEOFFSET: the stored clock is UTC and the offset is kept.
  Instant off = InstantFromDateTimeAll(d, 12ull * 3600 * 10'000'000, 120, true);
  EXPECT_EQ(off, (Instant{1709294400, 0, 7200, ""}));
  EXPECT_EQ(InstantFromDateTimeAll(d, 0, 0, true).zone, "UTC");
  // Before 1900 the day count is negative.
  EXPECT_EQ(InstantFromDateTimeAll(DaysSince1900(1, 1, 1), 0, 0, false).seconds, -62135596800);

  // DATETIME ticks are 1/300 s: .003 shows as .0033333.
  EXPECT_EQ(InstantFromDateTime(0, 301), (Instant{-2208988799, 3'333'300, 0, "UTC"}));
  EXPECT_EQ(InstantFromDateTime(d, 300 * 3600 * 12), (Instant{1709294400, 0, 0, "UTC"}));
  EXPECT_EQ(InstantFromSmallDateTime(static_cast<uint16_t>(d), 12 * 60).seconds, 1709294400);

  EXPECT_EQ(TimeText(((12ull * 60 + 34) * 60 + 56) * 10'000'000 + 1'230'000, 7),
            "12:34:56.1230000");
  EXPECT_EQ(TimeText(1'230'000, 3), "00:00:00.123");
  EXPECT_EQ(TimeText(86399ull * 10'000'000, 0), "23:59:59");
}

TEST(DateTimeFormsTest, PartsOfAnInstantAreItsUTCClock) {
  const Instant t{1709294400, 123'456'789, 7200, ""};
  const DateTimeAllParts p = PartsFromInstant(t);
  EXPECT_EQ(p.days, DaysSince1900(2024, 3, 1));
  EXPECT_EQ(p.ticks, 12ull * 3600 * 10'000'000 + 1'234'567);
  EXPECT_EQ(p.offset_minutes, 120);
  const Instant back = InstantFromDateTimeAll(p.days, p.ticks, p.offset_minutes, true);
  EXPECT_EQ(back.seconds, t.seconds);
  EXPECT_EQ(back.nanos, 123'456'700);
  EXPECT_EQ(PartsFromInstant(Instant{-1, 0, 0, "UTC"}).ticks, 86399ull * 10'000'000);
}

TEST(TypeKeywordTest, DropsLengthAndPrecision) {
  EXPECT_EQ(TypeKeyword("nvarchar(max)"), "NVARCHAR");
  EXPECT_EQ(TypeKeyword(" datetime2(7) "), "DATETIME2");
  EXPECT_EQ(TypeKeyword("decimal(10, 2)"), "DECIMAL");
  EXPECT_EQ(TypeKeyword("int"), "INT");
  EXPECT_EQ(TypeKeyword(""), "");
}

TEST(DeferredInsertSQLTest, IdentityInsertOnlyWhenKeepingIdentity) {
  EXPECT_EQ(DeferredInsertSQL("#ko_upd_1", {"id", "name"}, false),
            "INSERT INTO [#ko_upd_1] ([id], [name]) VALUES (@p1, @p2)");
  EXPECT_EQ(DeferredInsertSQL("#ko_upd_1", {"id"}, true),
            "SET IDENTITY_INSERT [#ko_upd_1] ON; INSERT INTO [#ko_upd_1] ([id]) VALUES (@p1); "
            "SET IDENTITY_INSERT [#ko_upd_1] OFF");
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver

namespace kelpotter::datasource::sqlserver {
namespace {

std::string Described(const std::optional<Assignments>& a) {
  if (!a) return "none";
  std::string out = a->table;
  for (const auto& c : a->columns) out += fmt::format(" {}=@p{}", c.column, c.param);
  return out;
}

TEST(AssignedColumnsTest, ReadsTheColumnsOfTheSingleRowWrites) {
  struct Case {
    std::string sql;
    std::string assigned;
  };
  const Case cases[] = {
      {"INSERT INTO [t] ([id], [v]) VALUES (@p1, @p2)", "[t] id=@p1 v=@p2"},
      {"INSERT INTO [dbo].[odd]]name] ([a]]b], [c d]) VALUES (@p1, @p2)",
       "[dbo].[odd]]name] a]b=@p1 c d=@p2"},
      {"SET IDENTITY_INSERT [t] ON; INSERT INTO [t] ([id], [v]) VALUES (@p1, @p2); "
       "SET IDENTITY_INSERT [t] OFF",
       "[t] id=@p1 v=@p2"},
      {DeferredInsertSQL("#ko_ins_1", {"id", "v"}, true), "[#ko_ins_1] id=@p1 v=@p2"},
      {"UPDATE [t] SET [v] = @p1, [w] = @p2 WHERE [id] = @p3", "[t] v=@p1 w=@p2"},
      {"UPDATE [s].[t] SET [v] = @p12 WHERE [a] = @p13 AND [b] = @p14", "[s].[t] v=@p12"},
      // Anything else is not read.
      {"DELETE FROM [t] WHERE [id] = @p1", "none"},
      {"INSERT INTO [t] ([a], [b]) VALUES (@p1)", "none"},
      {"INSERT INTO [t] ([a]) SELECT [a] FROM [#ko_ins_1]", "none"},
      {"INSERT INTO [t] ([a]) VALUES (@p1 + 1)", "none"},
      {"UPDATE target SET [v] = stage.[v] FROM [t] AS target", "none"},
      {"UPDATE [t] SET [v] = @p1", "none"},
      {"SELECT TOP 10 [id] FROM [t] ORDER BY [id] ASC", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Described(AssignedColumns(c.sql)), c.assigned) << c.sql;
  }
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
