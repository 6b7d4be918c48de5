// One value of a type that all three databases have, read through each
// driver: the live PostgreSQL and MariaDB servers, and SQL Server over the
// TDS protocol from the loopback test server. The three must agree on the
// value's kind, display text and canonical text, so that a pair of any two
// compares by value.
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/sqlserver/sqlserver.h"
#include "datasource/sqlserver/testing/tds_server.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::datasource {
namespace {

namespace tds = sqlserver::testing;
using Kind = Value::Kind;

// A driver whose form of the value differs from the others', and which the
// engines' per-column rewrites reconcile (date and time columns, UUIDs).
struct Differs {
  std::string driver;
  Kind kind;
  std::string display;
  std::string canonical;
};

struct Case {
  const char* name;
  std::string postgres;  // column type, then the value's literal
  std::string postgres_value;
  std::string mysql;
  std::string mysql_value;
  tds::Column sqlserver;
  std::string sqlserver_value;  // as the server sends it
  Kind kind;
  std::string display;
  std::string canonical;
  std::vector<Differs> differs = {};
};

const char kGruss[] = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8A";

std::vector<Case> Cases() {
  const std::string decimal = "-1234567890123456789012345678.0123456789";
  return {
      {"bigint", "BIGINT", "-9223372036854775808", "BIGINT", "-9223372036854775808",
       tds::col::Int("v", 8), "-9223372036854775808", Kind::kInt, "-9223372036854775808",
       "n:-9223372036854775808"},
      {"smallint", "SMALLINT", "-32768", "SMALLINT", "-32768", tds::col::Int("v", 2), "-32768",
       Kind::kInt, "-32768", "n:-32768"},
      {"decimal", "NUMERIC(38,10)", decimal, "DECIMAL(38,10)", decimal, tds::col::Decimal("v", 38, 10),
       decimal, Kind::kText, decimal, "s:" + decimal},
      {"decimal_scale", "NUMERIC(5,2)", "0.50", "DECIMAL(5,2)", "0.50", tds::col::Decimal("v", 5, 2),
       "0.50", Kind::kText, "0.50", "s:0.50"},
      {"double", "DOUBLE PRECISION", "1234567", "DOUBLE", "1234567", tds::col::Float("v", 8), "1234567",
       Kind::kFloat64, "1.234567e+06", "n:1.234567e+06"},
      {"double_small", "DOUBLE PRECISION", "1e-05", "DOUBLE", "1e-05", tds::col::Float("v", 8), "1e-05",
       Kind::kFloat64, "1e-05", "n:1e-05"},
      {"real", "REAL", "0.1", "FLOAT", "0.1", tds::col::Float("v", 4), "0.1", Kind::kFloat64, "0.1",
       "n:0.1"},
      {"varchar", "VARCHAR(40)", fmt::format("' {} '", kGruss), "VARCHAR(40)", fmt::format("' {} '", kGruss),
       tds::col::NVarChar("v", 40), fmt::format(" {} ", kGruss), Kind::kText, fmt::format(" {} ", kGruss),
       fmt::format("s:{}", kGruss)},
      // A CHAR's pad spaces are no part of its value in any of them.
      {"char", "CHAR(5)", "'ab'", "CHAR(5)", "'ab'", tds::col::Char("v", 5), "ab   ", Kind::kText, "ab",
       "s:ab"},
      {"char_spaces", "CHAR(5)", "' a b'", "CHAR(5) CHARACTER SET utf8mb4", "' a b'", tds::col::NChar("v", 5),
       " a b ", Kind::kText, " a b", "s:a b"},
      {"long_text", "TEXT", "repeat('x', 9000)", "LONGTEXT", "repeat('x', 9000)", tds::col::NVarChar("v", 0),
       std::string(9000, 'x'), Kind::kText, std::string(9000, 'x'), "s:" + std::string(9000, 'x')},
      // MariaDB's dates and datetimes are texts; the compare reads them by
      // the column's type.
      {"date", "DATE", "'2024-03-01'", "DATE", "'2024-03-01'", tds::col::Date("v"), "2024-03-01", Kind::kInstant,
       "2024-03-01T00:00:00Z", "t:2024-03-01T00:00:00Z", {{"mysql", Kind::kText, "2024-03-01", "s:2024-03-01"}}},
      {"stamp", "TIMESTAMP(6)", "'2024-03-01 14:00:00.123456'", "DATETIME(6)", "'2024-03-01 14:00:00.123456'",
       tds::col::DateTime2("v", 6), "2024-03-01 14:00:00.123456", Kind::kInstant,
       "2024-03-01T14:00:00.123456Z", "t:2024-03-01T14:00:00.123456Z",
       {{"mysql", Kind::kText, "2024-03-01 14:00:00.123456", "s:2024-03-01 14:00:00.123456"}}},
      // PostgreSQL drops a time's trailing zeros; the others keep the
      // column's scale.
      {"time", "TIME(3)", "'14:00:00.5'", "TIME(3)", "'14:00:00.5'", tds::col::Time("v", 3), "14:00:00.500",
       Kind::kText, "14:00:00.500", "s:14:00:00.500", {{"postgres", Kind::kText, "14:00:00.5", "s:14:00:00.5"}}},
      // SQL Server writes a UNIQUEIDENTIFIER in capitals.
      {"uuid", "UUID", "'6f9619ff-8b86-d011-b42d-00c04fc964ff'", "UUID", "'6f9619ff-8b86-d011-b42d-00c04fc964ff'",
       tds::col::UniqueIdentifier("v"), "6F9619FF-8B86-D011-B42D-00C04FC964FF", Kind::kText,
       "6f9619ff-8b86-d011-b42d-00c04fc964ff", "s:6f9619ff-8b86-d011-b42d-00c04fc964ff",
       {{"sqlserver", Kind::kText, "6F9619FF-8B86-D011-B42D-00C04FC964FF", "s:6F9619FF-8B86-D011-B42D-00C04FC964FF"}}},
      {"bytes", "BYTEA", "'\\x00ff41'::bytea", "VARBINARY(10)", "X'00FF41'", tds::col::VarBinary("v", 10),
       std::string("\x00\xff" "A", 3), Kind::kBytes, std::string("\x00\xff" "A", 3),
       "s:" + std::string("\x00\xff" "A", 3)},
  };
}

void Check(const std::string& driver, const Case& c, Client& client, const std::string& table) {
  SCOPED_TRACE(fmt::format("{} {}", driver, c.name));
  auto rows = client.FetchRows(*Context::Background(), table, {"id", "v"}, {"id"}, "", {}, 10);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  Differs want{driver, c.kind, c.display, c.canonical};
  for (const Differs& d : c.differs) {
    if (d.driver == driver) want = d;
  }
  const Row& r = (*rows)[0];
  EXPECT_EQ(r.RawAt(1).kind(), want.kind);
  EXPECT_EQ(r.DisplayAt(1), want.display);
  EXPECT_EQ(r.CanonicalAt(1), want.canonical);
  const Row& n = (*rows)[1];
  EXPECT_TRUE(n.RawAt(1).is_null());
  EXPECT_EQ(n.DisplayAt(1), "null");
  EXPECT_EQ(n.CanonicalAt(1), "<null>");
}

TEST(ValueKindsAcrossDriversDbTest, EachDriverGivesTheSameKindAndTexts) {
  const std::vector<Case> cases = Cases();
  const auto ctx = Context::Background();
  const std::string suffix = std::to_string(getpid());

  for (const testing::LiveServer& l : testing::kLiveServers) {
    auto client = testing::OpenLive(l);
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
      const std::string table = fmt::format("kv_{}_{}", c.name, suffix);
      const bool pg = l.name == "postgres";
      const std::string type = pg ? c.postgres : c.mysql;
      const std::string value = pg ? c.postgres_value : c.mysql_value;
      for (const std::string& sql :
           {"DROP TABLE IF EXISTS " + table, fmt::format("CREATE TABLE {} (id BIGINT PRIMARY KEY, v {})", table, type),
            fmt::format("INSERT INTO {} VALUES (1, {}), (2, NULL)", table, value)}) {
        auto done = client->ExecStatement(*ctx, sql);
        ASSERT_TRUE(done) << sql << ": " << done.error().Message();
      }
      Check(l.name, c, *client, table);
      (void)client->ExecStatement(*ctx, "DROP TABLE IF EXISTS " + table);
    }
    (void)client->Close();
  }

  tds::Script script;
  for (const Case& c : cases) {
    tds::ResultSet rs;
    tds::Column id = tds::col::Int("id", 8);
    id.nullable = false;
    rs.columns = {id, c.sqlserver};
    rs.rows = {{"1", c.sqlserver_value}, {"2", std::nullopt}};
    script.On(fmt::format("FROM [kv_{}_{}]", c.name, suffix), tds::Reply::Rows(rs));
  }
  tds::TdsServer server(script.Handler());
  auto client = sqlserver::New(server.Dsn());
  ASSERT_TRUE(client) << client.error().Message();
  for (const Case& c : cases) Check("sqlserver", c, **client, fmt::format("kv_{}_{}", c.name, suffix));
}

}  // namespace
}  // namespace kelpotter::datasource
