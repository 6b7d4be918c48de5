// Writes of the SQL Server client as the server receives them over the TDS
// protocol: sp_executesql parameters, bulk-loaded rows of the staged apply,
// transactions around a batch the server fails.
#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testing/background.h"
#include "datasource/sqlserver/sqlserver.h"
#include "datasource/sqlserver/testing/tds_server.h"
#include "datasource/sqlserver/testing/tds_table.h"

namespace kelpotter::datasource::sqlserver {
namespace {

namespace tds = testing::tds;
namespace col = testing::col;
using testing::Cell;
using testing::Column;
using testing::Param;
using testing::Reply;
using testing::Request;
using testing::ResultSet;
using testing::Script;
using testing::TdsServer;

using base::testing::Bg;

// Renders recorded requests for failure messages. Statement text is cut at 200 bytes and parameter
// values at 80, so the 70000-byte case doesn't flood the log; a cut can fall inside a UTF-8
// character. A NULL value and the text "NULL" print alike here, so the assertions compare the
// values themselves.
std::string Dump(const std::vector<Request>& reqs) {
  std::string out;
  for (const Request& r : reqs) {
    out += fmt::format("[{}] kind {} proc {} text {}\n", r.connection, static_cast<int>(r.kind), r.proc,
                       r.Text().substr(0, 200));
    for (const Param& p : r.params) {
      out += fmt::format("    {} type 0x{:02X} len {} p {} s {} value {}\n", p.name, p.type, p.length,
                         p.precision, p.scale, p.value ? p.value->substr(0, 80) : "NULL");
    }
    for (const Column& c : r.bulk_columns) {
      out += fmt::format("    col {} type 0x{:02X} len {} p {} s {} null {} id {}\n", c.name, c.type,
                         c.length, c.precision, c.scale, c.nullable, c.identity);
    }
    for (const auto& row : r.bulk_rows) {
      out += "    row";
      for (const Cell& c : row) out += " | " + (c ? *c : std::string("NULL"));
      out += "\n";
    }
  }
  return out;
}

// `n` counts repetitions, not bytes: the three-byte character repeated 1500 times gives 4500 bytes
// of UTF-8 but 1500 UTF-16 units.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Sends each case as @p1 of the same UPDATE over one connection, then compares the call the server
// recorded with the case: the declaration, the wire type and the value.
TEST(SqlServerWireWriteTest, EachValueKindTravelsAsATypedParameter) {
  // `declared` is the SQL type named in the parameter declaration, `type` the one on the wire.
  // They may differ: a DECIMAL(20,0) or DATETIMEOFFSET(7) travels as NVARCHAR text and takes its
  // declared type on the server.
  struct Case {
    Value value;
    std::string declared;
    uint8_t type;
    Cell received;
  };
  // Text lengths lie on both sides of 4000 UTF-16 units and 8000 bytes, the bounds of NVARCHAR(n)
  // and VARBINARY(n): 2100 two-byte characters make 4200 bytes yet 2100 units. UINT64_MAX doesn't
  // fit BIGINT, so it is declared DECIMAL, while 7 stays BIGINT. The instant 1709294400 is 12:00
  // UTC; its offset of 7200 seconds makes it 14:00 +02:00, and 123456700 ns gives seven decimals.
  // Literals are split before "e" because a hex escape would swallow that letter.
  const Case cases[] = {
      {Value::Text("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8A"), "NVARCHAR(MAX)", tds::kNVarChar,
       "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8A"},
      {Value::Text("-1234567890123456789012345678.0123456789"), "NVARCHAR(MAX)", tds::kNVarChar,
       "-1234567890123456789012345678.0123456789"},
      {Value::Text(std::string(6000, 'z')), "NVARCHAR(MAX)", tds::kNVarChar, std::string(6000, 'z')},
      {Value::Text(Repeat("\xC3\xA9\xF0\x9F\x8C\x8A", 3000)), "NVARCHAR(MAX)", tds::kNVarChar,
       Repeat("\xC3\xA9\xF0\x9F\x8C\x8A", 3000)},
      {Value::Text(Repeat("\xE6\x97\xA5", 1500)), "NVARCHAR(MAX)", tds::kNVarChar,
       Repeat("\xE6\x97\xA5", 1500)},
      {Value::Text(Repeat("a", 4001)), "NVARCHAR(MAX)", tds::kNVarChar, Repeat("a", 4001)},
      {Value::Text(Repeat("\xC3\xA9", 2100)), "NVARCHAR(MAX)", tds::kNVarChar, Repeat("\xC3\xA9", 2100)},
      {Value::Text(Repeat("\xC5\x93", 3000)), "NVARCHAR(MAX)", tds::kNVarChar, Repeat("\xC5\x93", 3000)},
      {Value::Text(Repeat("\xE6\x97\xA5", 2500)), "NVARCHAR(MAX)", tds::kNVarChar, Repeat("\xE6\x97\xA5", 2500)},
      {Value::Text(Repeat("a", 9000)), "NVARCHAR(MAX)", tds::kNVarChar, Repeat("a", 9000)},
      {Value::Int(INT64_MIN), "BIGINT", tds::kIntN, "-9223372036854775808"},
      {Value::Uint(UINT64_MAX), "DECIMAL(20,0)", tds::kNVarChar, "18446744073709551615"},
      {Value::Uint(7), "BIGINT", tds::kIntN, "7"},
      {Value::Bool(true), "BIT", tds::kBitN, "1"},
      {Value::Float64(0.1), "FLOAT", tds::kFltN, "0.1"},
      {Value::Float32(0.1f), "REAL", tds::kFltN, "0.1"},
      {Value::FromBytes(std::string("\x00\xFF\x10", 3)), "VARBINARY(MAX)", tds::kBigVarBinary,
       std::string("\x00\xFF\x10", 3)},
      {Value::FromBytes(std::string(8001, '\xAB')), "VARBINARY(MAX)", tds::kBigVarBinary,
       std::string(8001, '\xAB')},
      {Value::FromBytes(std::string(70000, '\x01')), "VARBINARY(MAX)", tds::kBigVarBinary,
       std::string(70000, '\x01')},
      {Value::FromInstant(Instant{1709294400, 123456700, 7200, ""}), "DATETIMEOFFSET(7)", tds::kNVarChar,
       "2024-03-01 14:00:00.1234567 +02:00"},
      {Value::Null(), "NVARCHAR(MAX)", tds::kNVarChar, std::nullopt},
  };
  TdsServer server(Script().On("UPDATE [t]", Reply::Count(1)).Handler());
  auto conn = NewDriver()->Connect(Bg(), server.Dsn());
  ASSERT_TRUE(conn) << conn.error().Message();
  for (const Case& c : cases) {
    // The server keeps recording across cases; without this the search below would also find the
    // UPDATEs of earlier cases.
    server.ClearRequests();
    const Value args[] = {c.value, Value::Int(1)};
    auto n = (*conn)->Exec(Bg(), "UPDATE [t] SET [v] = @p1 WHERE [k] = @p2", args);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1);
    // An instant is preceded by a read of the columns it may go to.
    const auto reqs = server.RequestsWith("UPDATE [t]");
    // One request exactly: a second would mean that the write had been sent twice.
    ASSERT_EQ(reqs.size(), 1u) << Dump(server.Requests());
    const Request& r = reqs[0];
    SCOPED_TRACE(Dump(reqs));
    EXPECT_EQ(r.kind, Request::Kind::kRpc);
    // sp_executesql takes the statement, the declaration list and then the values, so index 1 is
    // the declarations, 2 is @p1 and 3 is @p2.
    ASSERT_EQ(r.params.size(), 4u);
    EXPECT_EQ(r.Text(), "UPDATE [t] SET [v] = @p1 WHERE [k] = @p2");
    EXPECT_EQ(r.params[1].value, fmt::format("@p1 {}, @p2 BIGINT", c.declared));
    EXPECT_EQ(r.params[2].name, "@p1");
    EXPECT_EQ(r.params[2].type, c.type);
    // Both sides are optional, so the NULL case passes only if the server got a real NULL and not
    // an empty string.
    EXPECT_EQ(r.params[2].value, c.received);
    // Text of any length and script, and bytes of any length, go whole as
    // NVARCHAR(MAX) and VARBINARY(MAX).
    if (c.value.kind() == Value::Kind::kText || c.value.kind() == Value::Kind::kBytes) {
      EXPECT_EQ(r.params[2].length, tds::kMax);
    }
    EXPECT_EQ(r.params[3].name, "@p2");
    EXPECT_EQ(r.params[3].value, "1");
  }
}

// A batch or call whose second statement fails fails as a whole, whatever
// the statements around it did, and the connection serves the next call.
TEST(SqlServerWireWriteTest, StatementThatFailsHalfwayFailsTheCall) {
  // The reply holds three results in a row: one row counted, error 2627, one row counted. The
  // count after the error matters: a client that kept just the last result would report success.
  Reply halfway = Reply::Count(1);
  halfway.Then({std::nullopt, std::nullopt, testing::ServerError{2627, 1, 14,
                "Violation of PRIMARY KEY constraint 'PK_t'. Cannot insert duplicate key in object 'dbo.t'."}});
  halfway.Then({std::nullopt, 1, std::nullopt});
  TdsServer server(Script().On("INSERT INTO [t]", halfway).On("SELECT 1", Reply::Count(1)).Handler());
  auto conn = NewDriver()->Connect(Bg(), server.Dsn());
  ASSERT_TRUE(conn) << conn.error().Message();
  const Value one[] = {Value::Int(1)};
  // Runs the same SQL without arguments and with one, so that both ways of sending a statement
  // meet the error. The text doesn't use @p1.
  for (std::span<const Value> args : {std::span<const Value>(), std::span<const Value>(one)}) {
    SCOPED_TRACE(args.empty() ? "batch" : "call");
    auto n = (*conn)->Exec(Bg(), "INSERT INTO [t] VALUES (1); INSERT INTO [t] VALUES (1); INSERT INTO [t] VALUES (2)", args);
    // The streamed `*n` is evaluated only when the assertion fails, which is when `n` does hold a
    // value.
    ASSERT_FALSE(n) << *n << " rows";
    EXPECT_EQ(n.error().Message(),
              "Violation of PRIMARY KEY constraint 'PK_t'. Cannot insert duplicate key in object 'dbo.t'.");
    // The failed reply still had a result behind the error. A ping straight afterwards shows that
    // nothing of it stands in the way of the next request.
    EXPECT_TRUE((*conn)->Healthy());
    EXPECT_TRUE((*conn)->Ping(Bg()));
  }
}

// Empty values are set by SET statements put before the caller's SQL, N'' for text and 0x for
// bytes, so that they arrive as empty and not as NULL. The declarations stay those of non-empty
// values.
TEST(SqlServerWireWriteTest, EmptyTextAndBytesAreAssignedInTheStatement) {
  TdsServer server(Script().On("INSERT INTO [t]", Reply::Count(1)).Handler());
  auto conn = NewDriver()->Connect(Bg(), server.Dsn());
  ASSERT_TRUE(conn) << conn.error().Message();
  // Drops whatever connecting has sent, so the count of one below covers Exec alone.
  server.ClearRequests();
  const Value args[] = {Value::Text(""), Value::FromBytes("")};
  auto n = (*conn)->Exec(Bg(), "INSERT INTO [t] ([a], [b]) VALUES (@p1, @p2)", args);
  ASSERT_TRUE(n) << n.error().Message();
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Text(), "SET @p1 = N''; SET @p2 = 0x; INSERT INTO [t] ([a], [b]) VALUES (@p1, @p2)");
  EXPECT_EQ(reqs[0].params[1].value, "@p1 NVARCHAR(MAX), @p2 VARBINARY(MAX)");
}

// A removal of identical duplicates deletes exactly the rows it hands over
// for the backup. A row's physical place moves when a row is inserted
// before it in the clustered order, which a filtered removal's range locks
// do not stop (here: a row below the filter's range, inserted while the
// backup is made durable); rows located by their place earlier in the
// transaction would then be other rows.
TEST(SqlServerWireDedupeTest, RemovesTheRowsItHandsOverWhateverIsInsertedBeforeThem) {
  Column k = col::Int("k", 4);
  k.nullable = false;
  testing::TdsTable table("[dbo].[dups]", {k, col::NVarChar("v", 20), col::NVarChar("note", 20)},
                          {{"1", "x", "a"}, {"5", "dup", "first"}, {"5", "dup", "second"}, {"9", "y", "b"}});
  TdsServer server(table.Handler());
  auto client = New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  // A second client makes the insert in `before_remove` come from outside the transaction that is
  // removing the duplicates.
  auto other = New(server.Dsn());
  ASSERT_TRUE(other) << other.error().Message();
  std::vector<std::string> handed;
  DuplicateRemoval removal;
  // Two rows share k = 5 and v = "dup", so one of them is surplus. Their notes differ, which lets
  // the test tell which one went.
  removal.planned = 1;
  removal.row_columns = {"k", "v", "note"};
  removal.key_columns = {"k"};
  removal.each_surplus = [&](Row& row) -> Result<void> {
    // Index 2 is "note", the third of `row_columns`.
    handed.push_back(row.DisplayAt(2));
    return {};
  };
  // Inserts k = 2 between 1 and 5, moving both rows with k = 5 one place down after the surplus
  // row has been chosen. The filter k >= 5 doesn't cover the new row.
  removal.before_remove = [&]() -> Result<void> {
    Row row;
    row.Set("k", Value::Int(2), "", "");
    row.Set("v", Value::Text("new"), "", "");
    row.Set("note", Value::Text("c"), "", "");
    return (*other)->InsertRow(Bg(), "dbo.dups", {"k", "v", "note"}, row);
  };
  auto removed = (*client)->DeleteIdenticalDuplicates(Bg(), "dbo.dups", {"k", "v"}, "k >= 5", removal);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1);
  ASSERT_EQ(handed.size(), 1u);
  std::vector<std::string> notes;
  for (const auto& row : table.Rows()) notes.push_back(row[2].value_or("<null>"));
  // The row handed over is the row that went.
  EXPECT_EQ(std::count(notes.begin(), notes.end(), handed[0]), 0) << handed[0];
  // Four rows to start with, one inserted, one removed.
  EXPECT_EQ(notes.size(), 4u);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "c"), 1);
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
