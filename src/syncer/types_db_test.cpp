// Everyday column types across PostgreSQL and MariaDB, both ways: identical
// data compares equal, a sync into an empty copy and a sync of changed data
// converge (the same compare then finds nothing and a second sync plans
// nothing), and the left table then holds what the right one does, as the
// databases' own clients show it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/testing/background.h"
#include "config/rules.h"
#include "datasource/client.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/testing/live_server.h"
#include "diff/diff.h"
#include "syncer/syncer.h"

namespace kelpotter::syncer {
namespace {

using datasource::Client;

using base::testing::Bg;

// One pair of column types and three values of it (a fourth row is NULL),
// written as each dialect's literals; `*_show` is the expression each side's
// client shows a value by, `*_shown` what it shows for the three values
// once that side was synced from the other.
struct TypeCase {
  const char* name;
  const char* pg_type;
  const char* my_type;
  std::array<const char*, 3> pg_values;
  std::array<const char*, 3> my_values;
  const char* pg_show;
  const char* my_show;
  std::array<const char*, 3> pg_shown;
  std::array<const char*, 3> my_shown;
};

const char kUuidA[] = "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'";
const char kUuidAUpper[] = "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'";
const char kUuidB[] = "'00000000-0000-0000-0000-000000000000'";
const char kUuidC[] = "'ffffffff-0000-4000-8000-123456789abc'";

const TypeCase kCases[] = {
    {"int2_tinyint", "INT2", "TINYINT", {"1", "-5", "100"}, {"1", "-5", "100"}, "v", "v",
     {"1", "-5", "100"}, {"1", "-5", "100"}},
    {"int4_int", "INTEGER", "INT", {"7", "-2147483648", "2147483647"},
     {"7", "-2147483648", "2147483647"}, "v", "v", {"7", "-2147483648", "2147483647"},
     {"7", "-2147483648", "2147483647"}},
    {"int4_mediumint", "INTEGER", "MEDIUMINT", {"8388607", "-8388608", "0"},
     {"8388607", "-8388608", "0"}, "v", "v", {"8388607", "-8388608", "0"},
     {"8388607", "-8388608", "0"}},
    {"int8_bigint", "BIGINT", "BIGINT", {"9007199254740993", "-1", "0"},
     {"9007199254740993", "-1", "0"}, "v", "v", {"9007199254740993", "-1", "0"},
     {"9007199254740993", "-1", "0"}},
    {"int8_unsigned", "BIGINT", "INT UNSIGNED", {"0", "7", "4294967295"}, {"0", "7", "4294967295"},
     "v", "v", {"0", "7", "4294967295"}, {"0", "7", "4294967295"}},
    {"float4_float", "REAL", "FLOAT", {"0.1", "-1.5", "3.4e38"}, {"0.1", "-1.5", "3.4e38"},
     "v::float8", "CAST(v AS DOUBLE)", {"0.10000000149011612", "-1.5", "3.3999999521443642e+38"},
     {"0.10000000149011612", "-1.5", "3.3999999521443642e38"}},
    {"float8_double", "DOUBLE PRECISION", "DOUBLE", {"0.1", "-1e300", "123456.789"},
     {"0.1", "-1e300", "123456.789"}, "v", "v", {"0.1", "-1e+300", "123456.789"},
     {"0.1", "-1e300", "123456.789"}},
    {"bool_boolean", "BOOLEAN", "BOOLEAN", {"true", "false", "true"}, {"1", "0", "TRUE"}, "v", "v",
     {"t", "f", "t"}, {"1", "0", "1"}},
    {"bool_bit", "BOOLEAN", "BIT(1)", {"true", "false", "true"}, {"b'1'", "b'0'", "1"}, "v", "v+0",
     {"t", "f", "t"}, {"1", "0", "1"}},
    {"bpchar_char", "CHAR(4)", "CHAR(4)", {"'ab'", "'abcd'", "'x y'"}, {"'ab'", "'abcd'", "'x y'"},
     "v::text", "v", {"ab", "abcd", "x y"}, {"ab", "abcd", "x y"}},
    {"uuid_char36", "UUID", "CHAR(36)", {kUuidA, kUuidB, kUuidC}, {kUuidAUpper, kUuidB, kUuidC},
     "v", "v",
     {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000",
      "ffffffff-0000-4000-8000-123456789abc"},
     {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000",
      "ffffffff-0000-4000-8000-123456789abc"}},
    {"uuid_varchar", "UUID", "VARCHAR(40)", {kUuidA, kUuidB, kUuidC}, {kUuidAUpper, kUuidB, kUuidC},
     "v", "v",
     {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000",
      "ffffffff-0000-4000-8000-123456789abc"},
     {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000",
      "ffffffff-0000-4000-8000-123456789abc"}},
    {"uuid_uuid", "UUID", "UUID", {kUuidA, kUuidB, kUuidC}, {kUuidAUpper, kUuidB, kUuidC}, "v", "v",
     {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000",
      "ffffffff-0000-4000-8000-123456789abc"},
     {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "00000000-0000-0000-0000-000000000000",
      "ffffffff-0000-4000-8000-123456789abc"}},
    {"bytea_varbinary", "BYTEA", "VARBINARY(16)", {"'\\x00ff41'", "'\\x'", "'\\x5c27'"},
     {"X'00FF41'", "X''", "X'5C27'"}, "encode(v, 'hex')", "LOWER(HEX(v))", {"00ff41", "", "5c27"},
     {"00ff41", "", "5c27"}},
    {"bytea_blob", "BYTEA", "BLOB", {"'\\x00ff41'", "'\\x20'", "'\\x5c27'"},
     {"X'00FF41'", "X'20'", "X'5C27'"}, "encode(v, 'hex')", "LOWER(HEX(v))",
     {"00ff41", "20", "5c27"}, {"00ff41", "20", "5c27"}},
    {"bytea_binary", "BYTEA", "BINARY(3)", {"'\\x00ff41'", "'\\x000000'", "'\\x5c2700'"},
     {"X'00FF41'", "X'000000'", "X'5C2700'"}, "encode(v, 'hex')", "LOWER(HEX(v))",
     {"00ff41", "000000", "5c2700"}, {"00ff41", "000000", "5c2700"}},
    {"jsonb_json", "JSONB", "JSON", {"'{\"b\": 1, \"a\": [1, 2.50]}'", "'[]'", "'\"x\"'"},
     {"'{\"a\":[1,2.5],\"b\":1}'", "'[ ]'", "'\"x\"'"}, "v", "v",
     {"{\"a\": [1, 2.5], \"b\": 1}", "[]", "\"x\""},
     {"{\"a\": [1, 2.50], \"b\": 1}", "[]", "\"x\""}},
    {"json_json", "JSON", "JSON", {"'{\"b\":1, \"a\":null}'", "'{}'", "'true'"},
     {"'{\"a\": null, \"b\": 1}'", "'{}'", "'true'"}, "v", "v",
     {"{\"a\": null, \"b\": 1}", "{}", "true"}, {"{\"b\":1, \"a\":null}", "{}", "true"}},
    {"jsonb_longtext", "JSONB", "LONGTEXT", {"'{\"k\": \"\\u00e9\"}'", "'1'", "'null'"},
     {"'{\"k\":\"\xc3\xa9\"}'", "'1'", "'null'"}, "v", "v",
     {"{\"k\": \"\xc3\xa9\"}", "1", "null"}, {"{\"k\": \"\xc3\xa9\"}", "1", "null"}},
    {"time_time6", "TIME", "TIME(6)", {"'15:10:10'", "'00:00:00.5'", "'23:59:59.123456'"},
     {"'15:10:10'", "'00:00:00.5'", "'23:59:59.123456'"}, "v", "v",
     {"15:10:10", "00:00:00.5", "23:59:59.123456"},
     {"15:10:10.000000", "00:00:00.500000", "23:59:59.123456"}},
    {"numeric_decimal", "NUMERIC(10,2)", "DECIMAL(10,2)", {"1.5", "-2", "0"}, {"1.50", "-2", "0"},
     "v", "v", {"1.50", "-2.00", "0.00"}, {"1.50", "-2.00", "0.00"}},
    {"varchar_text", "VARCHAR(40)", "TEXT", {"'caf\xc3\xa9'", "''", "'a''b'"},
     {"'caf\xc3\xa9'", "''", "'a''b'"}, "v", "v", {"caf\xc3\xa9", "", "a'b"},
     {"caf\xc3\xa9", "", "a'b"}},
    {"date_date", "DATE", "DATE", {"'2024-02-29'", "'1970-01-01'", "'9999-12-31'"},
     {"'2024-02-29'", "'1970-01-01'", "'9999-12-31'"}, "v", "v",
     {"2024-02-29", "1970-01-01", "9999-12-31"}, {"2024-02-29", "1970-01-01", "9999-12-31"}},
    {"timestamp_datetime", "TIMESTAMP", "DATETIME(6)",
     {"'2024-03-01 12:00:00'", "'2024-03-01 12:00:00.123456'", "'1999-12-31 23:59:59'"},
     {"'2024-03-01 12:00:00'", "'2024-03-01 12:00:00.123456'", "'1999-12-31 23:59:59'"}, "v", "v",
     {"2024-03-01 12:00:00", "2024-03-01 12:00:00.123456", "1999-12-31 23:59:59"},
     {"2024-03-01 12:00:00.000000", "2024-03-01 12:00:00.123456", "1999-12-31 23:59:59.000000"}},
    {"timestamptz_timestamp", "TIMESTAMPTZ", "TIMESTAMP(6) NULL",
     {"'2024-03-01 14:00:00+02'", "'2024-03-01 12:00:00.5+00'", "'2000-01-01 00:00:00+00'"},
     {"'2024-03-01 12:00:00'", "'2024-03-01 12:00:00.5'", "'2000-01-01 00:00:00'"}, "v", "v",
     {"2024-03-01 12:00:00+00", "2024-03-01 12:00:00.5+00", "2000-01-01 00:00:00+00"},
     {"2024-03-01 12:00:00.000000", "2024-03-01 12:00:00.500000", "2000-01-01 00:00:00.000000"}},
    // Money by the number it holds, whatever the locale would spell.
    {"money_decimal", "MONEY", "DECIMAL(12,2)", {"1234.56", "-0.5", "-1234567.89"},
     {"1234.56", "-0.50", "-1234567.89"}, "v::numeric", "v", {"1234.56", "-0.50", "-1234567.89"},
     {"1234.56", "-0.50", "-1234567.89"}},
    // Bit strings by their bits, one bit set and none among them.
    {"bit8_bit8", "BIT(8)", "BIT(8)", {"B'10101010'", "B'00000001'", "B'00000000'"},
     {"b'10101010'", "b'00000001'", "b'00000000'"}, "v::text", "BIN(v)",
     {"10101010", "00000001", "00000000"}, {"10101010", "1", "0"}},
};

struct Direction {
  bool pg_left;
};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What a database's own command-line client prints for a query, one line a
// row; NULL as NULL.
std::vector<std::string> ClientRows(bool pg, const std::string& sql) {
  std::string cmd;
  if (pg) {
    cmd = "psql -h 127.0.0.1 -p " + Getenv("KELPOTTER_TEST_PG_PORT") +
          " -U postgres -d kelpotter -X -qAt -P null=NULL -c \"" + sql + "\"";
  } else {
    cmd = "mariadb --no-defaults -ukelpotter -pkelpotter -h127.0.0.1 -P" +
          Getenv("KELPOTTER_TEST_MYSQL_PORT") + " kelpotter -N -B --raw -e \"" + sql + "\"";
  }
  std::vector<std::string> out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  pclose(p);
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

class TypesDbTest : public ::testing::TestWithParam<Direction> {
 protected:
  void SetUp() override {
    pg_ = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
    my_ = datasource::testing::OpenLive(datasource::testing::kLiveMySQL);
  }
  void TearDown() override {
    for (const auto& [client, name] : tables_) {
      (void)client->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + name);
    }
  }

  bool pg_left() const { return GetParam().pg_left; }
  Client& left() { return pg_left() ? *pg_ : *my_; }
  Client& right() { return pg_left() ? *my_ : *pg_; }

  void Exec(Client& c, const std::string& sql) {
    auto r = c.ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::string Create(Client& c, bool pg, const TypeCase& tc, const std::string& side) {
    std::string name = std::string("ty_") + tc.name + "_" + side + "_" + std::to_string(getpid());
    tables_.emplace_back(&c, name);
    Exec(c, "DROP TABLE IF EXISTS " + name);
    Exec(c, "CREATE TABLE " + name + " (id INT PRIMARY KEY, v " +
                (pg ? tc.pg_type : tc.my_type) + (pg ? "" : " NULL") + ")" +
                (pg ? "" : " DEFAULT CHARSET=utf8mb4"));
    return name;
  }

  static const char* Literal(const TypeCase& tc, bool pg, int i) {
    return pg ? tc.pg_values[static_cast<size_t>(i)] : tc.my_values[static_cast<size_t>(i)];
  }

  void Fill(Client& c, bool pg, const TypeCase& tc, const std::string& table) {
    Exec(c, "INSERT INTO " + table + " VALUES (1, " + Literal(tc, pg, 0) + "), (2, " +
                Literal(tc, pg, 1) + "), (3, " + Literal(tc, pg, 2) + "), (4, NULL)");
  }

  diff::Result Compare(const std::string& l, const std::string& r) {
    diff::CompareOptions o;
    o.DateTimeTimezones = zones_;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.BatchSize = 2;
    o.SampleLimit = 5;
    auto res = diff::Engine().Compare(Bg(), left(), right(), o);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : diff::Result{};
  }

  kelpotter::Result<Result> TrySync(const std::string& l, const std::string& r, bool apply) {
    Options o;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.BatchSize = 2;
    o.WriteBatchSize = 500;
    o.Apply = apply;
    o.DeleteMissing = true;
    o.DateTimeTimezones = zones_;
    return Engine().Sync(Bg(), left(), right(), o);
  }

  Summary Sync(const std::string& l, const std::string& r, bool apply) {
    Options o;
    o.DateTimeTimezones = zones_;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.BatchSize = 2;
    o.WriteBatchSize = 500;
    o.SampleLimit = 5;
    o.Apply = apply;
    o.DeleteMissing = true;
    auto res = Engine().Sync(Bg(), left(), right(), o);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? res->Summary : Summary{};
  }

  // The same compare finds nothing, a second sync plans nothing, and the
  // left table holds the right one's values as its own client shows them.
  void ExpectConverged(const TypeCase& tc, const std::string& l, const std::string& r) {
    diff::Result c = Compare(l, r);
    EXPECT_FALSE(c.HasDifferences()) << "changed " << c.Summary.ChangedRows << ", missing "
                                     << c.Summary.MissingInRight << ", extra "
                                     << c.Summary.ExtraInRight;
    for (const auto& s : c.Samples.Changed) {
      for (const auto& col : s.MismatchedColumns) {
        ADD_FAILURE() << "key " << s.Key << ": " << s.Left.at(col) << " vs " << s.Right.at(col);
      }
    }
    Summary again = Sync(l, r, false);
    EXPECT_EQ(again.ToInsert + again.ToUpdate + again.ToDelete, 0);
    const bool pg = pg_left();
    const auto& shown = pg ? tc.pg_shown : tc.my_shown;
    std::vector<std::string> want = {shown[0], shown[1], shown[2], "NULL"};
    EXPECT_EQ(ClientRows(pg, std::string("SELECT ") + (pg ? tc.pg_show : tc.my_show) + " FROM " +
                                 l + " ORDER BY id"),
              want);
  }

  std::unique_ptr<Client> pg_;
  std::unique_ptr<Client> my_;
  std::vector<std::pair<Client*, std::string>> tables_;
  std::optional<config::DateTimeTimezoneMap> zones_;
};

TEST_P(TypesDbTest, EveryPairComparesAndConverges) {
  ASSERT_TRUE(pg_ && my_);
  const bool pg = pg_left();
  for (const TypeCase& tc : kCases) {
    SCOPED_TRACE(tc.name);
    const std::string l = Create(left(), pg, tc, "l");
    const std::string r = Create(right(), !pg, tc, "r");
    Fill(right(), !pg, tc, r);

    // Identical data.
    Fill(left(), pg, tc, l);
    diff::Result same = Compare(l, r);
    EXPECT_TRUE(same.Schema.Match) << same.Schema.TypeMismatches.size() << " type mismatches";
    EXPECT_EQ(same.Summary.MatchedRows, 4);
    EXPECT_FALSE(same.HasDifferences());

    // Into an empty copy.
    Exec(left(), "DELETE FROM " + l);
    Summary into_empty = Sync(l, r, true);
    EXPECT_EQ(into_empty.AppliedInserts, 4);
    ExpectConverged(tc, l, r);

    // Changed data: updates (to NULL and from NULL among them), a row to
    // insert and a row to delete.
    Exec(left(), "UPDATE " + l + " SET v = " + Literal(tc, pg, 1) + " WHERE id = 1");
    Exec(left(), "UPDATE " + l + " SET v = NULL WHERE id = 3");
    Exec(left(), "UPDATE " + l + " SET v = " + Literal(tc, pg, 0) + " WHERE id = 4");
    Exec(left(), "DELETE FROM " + l + " WHERE id = 2");
    Exec(left(), "INSERT INTO " + l + " VALUES (5, " + Literal(tc, pg, 2) + ")");
    Summary changed = Sync(l, r, true);
    EXPECT_EQ(changed.AppliedUpdates, 3);
    EXPECT_EQ(changed.AppliedInserts, 1);
    EXPECT_EQ(changed.AppliedDeletes, 1);
    ExpectConverged(tc, l, r);
  }
}

// A column read under a time-zone rule: the wall clocks of a zoneless
// column are that zone's, and a sync writes them so (a moment into a
// zoneless column as its wall clock there, a wall clock into a column that
// keeps moments as the moment it names), so that the same compare then
// finds nothing, either way round.
TEST_P(TypesDbTest, TimeZoneRuleConverges) {
  ASSERT_TRUE(pg_ && my_);
  zones_ = config::ParseDateTimeTimezoneSpec("v=Europe/Berlin").value();
  const bool pg = pg_left();
  const TypeCase tc{"zoned", "TIMESTAMPTZ", "DATETIME(6)",
                    {"'2024-03-01 09:00:00+00'", "'2024-07-01 10:00:00.25+00'",
                     "'2024-10-27 00:30:00+00'"},
                    {"'2024-03-01 10:00:00'", "'2024-07-01 12:00:00.25'", "'2024-10-27 02:30:00'"},
                    "v", "v",
                    {"2024-03-01 09:00:00+00", "2024-07-01 10:00:00.25+00", "2024-10-27 00:30:00+00"},
                    {"2024-03-01 10:00:00.000000", "2024-07-01 12:00:00.250000",
                     "2024-10-27 02:30:00.000000"}};
  const std::string l = Create(left(), pg, tc, "l");
  const std::string r = Create(right(), !pg, tc, "r");
  Fill(right(), !pg, tc, r);
  Fill(left(), pg, tc, l);
  EXPECT_FALSE(Compare(l, r).HasDifferences());
  Exec(left(), "DELETE FROM " + l);
  EXPECT_EQ(Sync(l, r, true).AppliedInserts, 4);
  ExpectConverged(tc, l, r);

  // 02:30 on the night clocks go back is two moments in Berlin: the later
  // one cannot be written into a zoneless column, and nothing is.
  if (!pg) {
    Exec(right(), "UPDATE " + r + " SET v = '2024-10-27 01:30:00+00' WHERE id = 3");
    auto refused = TrySync(l, r, true);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("column \"v\""), std::string::npos)
        << refused.error().Message();
    EXPECT_NE(refused.error().Message().find("for key \"3\""), std::string::npos);
  }
}

// A value the left column cannot hold fails the batch before anything of
// it is written, naming the column and the row.
TEST_P(TypesDbTest, ValueTheLeftCannotHoldIsRefusedBeforeAnyWrite) {
  ASSERT_TRUE(pg_ && my_);
  const bool pg = pg_left();
  const TypeCase tc = pg ? TypeCase{"flag5", "BOOLEAN", "TINYINT", {"true", "false", "true"},
                                    {"1", "0", "5"}, "v", "v", {}, {}}
                         : TypeCase{"nan", "DOUBLE PRECISION", "DOUBLE", {"1.5", "2", "'NaN'"},
                                    {"1.5", "2", "3"}, "v", "v", {}, {}};
  const std::string l = Create(left(), pg, tc, "l");
  const std::string r = Create(right(), !pg, tc, "r");
  Fill(right(), !pg, tc, r);
  auto refused = TrySync(l, r, true);
  ASSERT_FALSE(refused);
  const std::string& m = refused.error().Message();
  EXPECT_NE(m.find("column \"v\""), std::string::npos) << m;
  EXPECT_NE(m.find("for key \"3\""), std::string::npos) << m;
  EXPECT_NE(m.find(pg ? "holds only true and false" : "no NaN"), std::string::npos) << m;
  // Rows 1 and 2 were in the same batch: none of it was written.
  EXPECT_EQ(ClientRows(pg, "SELECT COUNT(*) FROM " + l), std::vector<std::string>{"0"});
}

// A text key orders byte by byte on both sides, as the databases deliver it
// under a binary collation: digit strings ("9", "10", "100") compare, sync
// and converge, and "010" stays a key of its own rather than meeting "10".
class TextKeyDbTest : public TypesDbTest {
 protected:
  void TearDown() override {
    TypesDbTest::TearDown();
    tables_.clear();
  }
  std::unique_ptr<Client> other_pg_;

  std::string KeyTable(Client& c, bool pg, const std::string& side) {
    std::string name = "ty_textkey_" + side + "_" + std::to_string(getpid());
    tables_.emplace_back(&c, name);
    Exec(c, "DROP TABLE IF EXISTS " + name);
    Exec(c, "CREATE TABLE " + name +
                (pg ? " (k VARCHAR(10) COLLATE \"C\" PRIMARY KEY, v INT)"
                    : " (k VARCHAR(10) COLLATE utf8mb4_bin PRIMARY KEY, v INT) DEFAULT "
                      "CHARSET=utf8mb4"));
    return name;
  }

  // Fills the right table, syncs it into the empty left one, then a
  // changed left one, converging each time.
  void Converges(Client& l_client, bool l_pg, Client& r_client, bool r_pg) {
    const std::string l = KeyTable(l_client, l_pg, "l");
    const std::string r = KeyTable(r_client, r_pg, "r");
    Exec(r_client, "INSERT INTO " + r +
                       " VALUES ('9', 1), ('10', 2), ('100', 3), ('010', 4), ('x', 5), ('1e1', 6)");
    auto run = [&](bool apply) {
      Options o;
      o.LeftTable = l;
      o.RightTable = r;
      o.Key = "k";
      o.KeyColumns = {"k"};
      o.BatchSize = 2;
      o.WriteBatchSize = 500;
      o.Apply = apply;
      o.DeleteMissing = true;
      auto res = Engine().Sync(Bg(), l_client, r_client, o);
      EXPECT_TRUE(res) << res.error().Message();
      return res ? res->Summary : Summary{};
    };
    auto converged = [&] {
      diff::CompareOptions o;
      o.LeftTable = l;
      o.RightTable = r;
      o.Key = "k";
      o.KeyColumns = {"k"};
      o.BatchSize = 2;
      auto c = diff::Engine().Compare(Bg(), l_client, r_client, o);
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ(c->Summary.MatchedRows, 6);
      EXPECT_FALSE(c->HasDifferences());
      Summary again = run(false);
      EXPECT_EQ(again.ToInsert + again.ToUpdate + again.ToDelete, 0);
    };
    EXPECT_EQ(run(true).AppliedInserts, 6);
    converged();
    Exec(l_client, "UPDATE " + l + " SET v = 20 WHERE k = '10'");
    Exec(l_client, "DELETE FROM " + l + " WHERE k = '9'");
    Exec(l_client, "INSERT INTO " + l + " VALUES ('0100', 7)");
    Summary changed = run(true);
    EXPECT_EQ(changed.AppliedUpdates, 1);
    EXPECT_EQ(changed.AppliedInserts, 1);
    EXPECT_EQ(changed.AppliedDeletes, 1);
    converged();
    EXPECT_EQ(ClientRows(l_pg, "SELECT k, v FROM " + l + " ORDER BY v"),
              (std::vector<std::string>{l_pg ? "9|1" : "9\t1", l_pg ? "10|2" : "10\t2",
                                        l_pg ? "100|3" : "100\t3", l_pg ? "010|4" : "010\t4",
                                        l_pg ? "x|5" : "x\t5", l_pg ? "1e1|6" : "1e1\t6"}));
  }
};

TEST_P(TextKeyDbTest, DigitStringKeysConvergeAcrossDatabases) {
  ASSERT_TRUE(pg_ && my_);
  Converges(left(), pg_left(), right(), !pg_left());
}

TEST_P(TextKeyDbTest, DigitStringKeysConvergeWithinPostgres) {
  ASSERT_TRUE(pg_);
  if (!pg_left()) return;  // one run is enough
  // A second client, as two datasources on one server would have; it
  // outlives the tables it made.
  other_pg_ = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
  ASSERT_TRUE(other_pg_);
  Converges(*pg_, true, *other_pg_, true);
}

// A key column that is a number on one side and text on the other arrives
// in two orders (2 before 10 by value, "10" before "2" by bytes): compare
// and sync refuse it before reading a row, naming the column and both types.
TEST_P(TextKeyDbTest, KeyNumericOnOneSideOnlyIsRefusedUpFront) {
  ASSERT_TRUE(pg_ && my_);
  const bool pg = pg_left();
  const std::string l = "ty_mixedkey_l_" + std::to_string(getpid());
  const std::string r = "ty_mixedkey_r_" + std::to_string(getpid());
  tables_.emplace_back(&left(), l);
  tables_.emplace_back(&right(), r);
  Exec(left(), "DROP TABLE IF EXISTS " + l);
  Exec(right(), "DROP TABLE IF EXISTS " + r);
  Exec(left(), "CREATE TABLE " + l + " (id INT PRIMARY KEY, v INT)");
  Exec(right(), "CREATE TABLE " + r + " (id VARCHAR(10)" +
                    (pg ? " COLLATE utf8mb4_bin" : " COLLATE \"C\"") + " PRIMARY KEY, v INT)");
  Exec(left(), "INSERT INTO " + l + " VALUES (2, 1), (10, 2)");
  Exec(right(), "INSERT INTO " + r + " VALUES ('2', 1), ('10', 2)");
  diff::CompareOptions co;
  co.LeftTable = l;
  co.RightTable = r;
  co.Key = "id";
  co.KeyColumns = {"id"};
  auto c = diff::Engine().Compare(Bg(), left(), right(), co);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Message().find("key column \"id\" is a number on the left (INT"),
            std::string::npos)
      << c.error().Message();
  EXPECT_NE(c.error().Message().find("but not on the right (VARCHAR"), std::string::npos)
      << c.error().Message();
  // Sync already refuses the pair for its differing schemas.
  EXPECT_FALSE(TrySync(l, r, true));
  EXPECT_EQ(ClientRows(pg, "SELECT COUNT(*) FROM " + l), std::vector<std::string>{"2"});
}

INSTANTIATE_TEST_SUITE_P(Pairs, TextKeyDbTest,
                         ::testing::Values(Direction{true}, Direction{false}),
                         [](const auto& info) {
                           return std::string(info.param.pg_left ? "postgres_from_mysql"
                                                                 : "mysql_from_postgres");
                         });

// Blank texts compared as NULL, synced into a left column that holds no
// NULL: the blank is written as it is (it compares equal to the right's
// blank either way), where a NULL would fail the batch. PostgreSQL reports
// every result column nullable; the catalogue tells.
TEST_P(TypesDbTest, BlankTextsIntoANotNullColumnConverge) {
  ASSERT_TRUE(pg_ && my_);
  const bool pg = pg_left();
  const std::string l = "ty_blank_l_" + std::to_string(getpid());
  const std::string r = "ty_blank_r_" + std::to_string(getpid());
  tables_.emplace_back(&left(), l);
  tables_.emplace_back(&right(), r);
  Exec(left(), "DROP TABLE IF EXISTS " + l);
  Exec(right(), "DROP TABLE IF EXISTS " + r);
  Exec(left(), "CREATE TABLE " + l + " (id INT PRIMARY KEY, v VARCHAR(10) NOT NULL)");
  Exec(right(), "CREATE TABLE " + r + " (id INT PRIMARY KEY, v VARCHAR(10))");
  Exec(right(), "INSERT INTO " + r + " VALUES (1, 'a'), (2, ''), (3, ' ')");
  auto run = [&](bool apply) {
    Options o;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.Apply = apply;
    o.EmptyStringAsNull = true;
    auto res = Engine().Sync(Bg(), left(), right(), o);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? res->Summary : Summary{};
  };
  EXPECT_EQ(run(true).AppliedInserts, 3);
  diff::CompareOptions co;
  co.LeftTable = l;
  co.RightTable = r;
  co.Key = "id";
  co.KeyColumns = {"id"};
  co.EmptyStringAsNull = true;
  auto c = diff::Engine().Compare(Bg(), left(), right(), co);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->HasDifferences());
  Summary again = run(false);
  EXPECT_EQ(again.ToInsert + again.ToUpdate + again.ToDelete, 0);
  EXPECT_EQ(ClientRows(pg, "SELECT CONCAT('[', v, ']') FROM " + l + " ORDER BY id"),
            (std::vector<std::string>{"[a]", "[]", "[ ]"}));
}

// A right value the left column would store as another value (rounded to
// its scale or float width, cut to its fraction digits or length). Rows 2
// and 3 hold one each: row 2 is an update, row 3 an insert.
struct LossCase {
  const char* name;
  const char* left_type;
  const char* right_type;
  const char* exact;    // a right literal the left stores as it is
  const char* inexact;  // one it cannot
  const char* shown;    // how the plan names the inexact value; "" not checked
  const char* type;     // the left type as the plan names it
};

// Left PostgreSQL, right MariaDB.
const LossCase kIntoPostgres[] = {
    {"decimal_into_double", "DOUBLE PRECISION", "DECIMAL(38,20)", "0.5",
     "1.00000000000000000001", "1.00000000000000000001", "double precision"},
    {"big_integer_into_double", "DOUBLE PRECISION", "DECIMAL(20,0)", "9007199254740992",
     "9007199254740993", "9007199254740993", "double precision"},
    {"double_into_numeric", "NUMERIC(20,6)", "DOUBLE", "0.125", "0.1234567", "0.1234567",
     "numeric(20,6)"},
    {"microseconds_into_timestamp0", "TIMESTAMP(0)", "DATETIME(6)", "'2024-03-01 12:00:00'",
     "'2024-03-01 12:00:00.123456'", "", "timestamp(0) without time zone"},
    {"time6_into_time0", "TIME(0)", "TIME(6)", "'15:10:10'", "'23:59:59.123456'",
     "23:59:59.123456", "time(0) without time zone"},
    // PostgreSQL cuts trailing spaces beyond the length without a word.
    {"spaces_beyond_varchar", "VARCHAR(4)", "VARCHAR(10)", "'abcd'", "'abc  '", "abc  ",
     "character varying(4)"},
    // PostgreSQL's text takes no NUL; MariaDB's '\0' is one.
    {"nul_into_text", "TEXT", "TEXT", "'ab'", "'a\\0b'", "", "text"},
    {"time_beyond_a_day", "TIME", "TIME", "'10:00:00'", "'25:00:00'", "25:00:00",
     "time without time zone"},
    {"negative_time", "TIME(6)", "TIME(6)", "'10:00:00'", "'-838:59:59'", "",
     "time(6) without time zone"},
};

// Left MariaDB, right PostgreSQL.
const LossCase kIntoMySQL[] = {
    {"numeric_into_double", "DOUBLE", "NUMERIC(38,20)", "0.5", "1.00000000000000000001",
     "1.00000000000000000001", "double"},
    {"big_integer_into_double", "DOUBLE", "NUMERIC(20,0)", "9007199254740992",
     "9007199254740993", "9007199254740993", "double"},
    {"double_into_decimal", "DECIMAL(20,6)", "DOUBLE PRECISION", "0.125", "0.1234567",
     "0.1234567", "decimal(20,6)"},
    {"microseconds_into_datetime", "DATETIME", "TIMESTAMP(6)", "'2024-03-01 12:00:00'",
     "'2024-03-01 12:00:00.123456'", "", "datetime"},
    {"time6_into_time", "TIME", "TIME(6)", "'15:10:10'", "'23:59:59.123456'", "23:59:59.123456",
     "time"},
    {"text_beyond_varchar", "VARCHAR(4)", "VARCHAR(10)", "'abcd'", "'abcde'", "abcde",
     "varchar(4)"},
    {"infinity_into_date", "DATE", "DATE", "'2024-01-01'", "'infinity'", "infinity", "date"},
    {"bc_into_date", "DATE", "DATE", "'2024-01-01'", "'0044-03-15 BC'", "", "date"},
    {"past_9999_into_datetime", "DATETIME", "TIMESTAMP", "'2024-01-01 10:00:00'",
     "'10000-01-01 00:00:00'", "", "datetime"},
    {"minus_infinity_into_datetime", "DATETIME(6)", "TIMESTAMP", "'2024-01-01 10:00:00'",
     "'-infinity'", "-infinity", "datetime(6)"},
    {"past_2038_into_timestamp", "TIMESTAMP", "TIMESTAMP", "'2024-01-01 10:00:00'",
     "'2040-01-01 00:00:00'", "", "timestamp"},
    {"before_1970_into_timestamp", "TIMESTAMP", "TIMESTAMP", "'2024-01-01 10:00:00'",
     "'1969-07-20 20:17:40'", "", "timestamp"},
    {"nan_into_decimal", "DECIMAL(20,6)", "NUMERIC", "1.5", "'NaN'", "NaN", "decimal(20,6)"},
    {"infinity_into_decimal", "DECIMAL(20,6)", "NUMERIC", "1.5", "'Infinity'", "Infinity",
     "decimal(20,6)"},
    {"infinity_into_double", "DOUBLE", "DOUBLE PRECISION", "1.5", "'-Infinity'", "", "double"},
    {"label_case_into_enum", "ENUM('a','b')", "TEXT", "'a'", "'A'", "A", "enum('a','b')"},
};

// The plan (dry run, with and without a key) counts and names every such
// value; an apply stops before the batch that holds the first one, so the
// batches before it stay written and nothing of its own is.
TEST_P(TypesDbTest, ValueTheLeftCannotHoldExactlyIsNamedAndNeverWritten) {
  ASSERT_TRUE(pg_ && my_);
  const bool pg = pg_left();
  for (const LossCase& lc : pg ? std::span<const LossCase>(kIntoPostgres)
                               : std::span<const LossCase>(kIntoMySQL)) {
    SCOPED_TRACE(lc.name);
    const TypeCase tc{lc.name, pg ? lc.left_type : lc.right_type,
                      pg ? lc.right_type : lc.left_type, {}, {}, "v", "v", {}, {}};
    const std::string l = Create(left(), pg, tc, "l");
    const std::string r = Create(right(), !pg, tc, "r");
    Exec(right(), "INSERT INTO " + r + " VALUES (1, " + lc.exact + "), (2, " + lc.inexact +
                      "), (3, " + lc.inexact + ")");
    Exec(left(), "INSERT INTO " + l + " VALUES (2, " + lc.exact + ")");

    auto dry = TrySync(l, r, false);
    ASSERT_TRUE(dry) << dry.error().Message();
    EXPECT_EQ(dry->Summary.ToInsert, 2);
    EXPECT_EQ(dry->Summary.ToUpdate, 1);
    EXPECT_EQ(dry->Summary.Inexact, 2);
    ASSERT_EQ(dry->Inexact.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const InexactValue& v = dry->Inexact[i];
      EXPECT_EQ(v.Key, i == 0 ? "2" : "3");
      EXPECT_EQ(v.Column, "v");
      EXPECT_EQ(v.Type, lc.type);
      if (*lc.shown) {
        EXPECT_EQ(v.Value, lc.shown);
      }
      EXPECT_FALSE(v.Why.empty());
    }

    Options nokey;
    nokey.LeftTable = l;
    nokey.RightTable = r;
    nokey.InsertOnly = true;
    auto scanned = Engine().Sync(Bg(), left(), right(), nokey);
    ASSERT_TRUE(scanned) << scanned.error().Message();
    EXPECT_EQ(scanned->Summary.Inexact, 2);

    Options o;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.WriteBatchSize = 1;
    o.Apply = true;
    auto refused = Engine().Sync(Bg(), left(), right(), o);
    ASSERT_FALSE(refused);
    const std::string& m = refused.error().Message();
    EXPECT_NE(m.find("cannot write"), std::string::npos) << m;
    EXPECT_NE(m.find("into column \"v\" (" + std::string(lc.type) + ") for key \"2\""),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("1 write batch committed before this failure"), std::string::npos) << m;
    // Row 1 went in its own batch before; row 2 kept its value, row 3 was
    // never inserted.
    auto after = TrySync(l, r, false);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(after->Summary.Unchanged, 1);
    EXPECT_EQ(after->Summary.ToUpdate, 1);
    EXPECT_EQ(after->Summary.ToInsert, 1);
    EXPECT_EQ(after->Summary.Inexact, 2);
  }
}

// A value that only loses trailing zeros keeps its meaning: 1.50 into a
// scale of 1 is written as 1.5, and the sync converges.
TEST_P(TypesDbTest, TrailingZerosBeyondTheScaleAreExact) {
  ASSERT_TRUE(pg_ && my_);
  const bool pg = pg_left();
  const TypeCase tc{"zeros", pg ? "NUMERIC(10,1)" : "NUMERIC(10,3)",
                    pg ? "DECIMAL(10,3)" : "DECIMAL(10,1)", {"1.500", "-2.000", "0.100"},
                    {"1.500", "-2.000", "0.100"}, "v", "v", {"1.5", "-2.0", "0.1"},
                    {"1.5", "-2.0", "0.1"}};
  const std::string l = Create(left(), pg, tc, "l");
  const std::string r = Create(right(), !pg, tc, "r");
  Fill(right(), !pg, tc, r);
  auto dry = TrySync(l, r, false);
  ASSERT_TRUE(dry) << dry.error().Message();
  EXPECT_EQ(dry->Summary.Inexact, 0);
  EXPECT_TRUE(dry->Inexact.empty());
  EXPECT_EQ(Sync(l, r, true).AppliedInserts, 4);
  ExpectConverged(tc, l, r);
}

// With a key, --insert-only writes only the right rows the left lacks: a
// row both sides hold stays as the left has it, in the plan and in the
// table.
TEST_P(TypesDbTest, InsertOnlyWithAKeyLeavesExistingRows) {
  ASSERT_TRUE(pg_ && my_);
  const bool pg = pg_left();
  const TypeCase tc{"insert_only", "INT", "INT", {}, {}, "v", "v", {}, {}};
  const std::string l = Create(left(), pg, tc, "l");
  const std::string r = Create(right(), !pg, tc, "r");
  Exec(left(), "INSERT INTO " + l + " VALUES (1, 1)");
  Exec(right(), "INSERT INTO " + r + " VALUES (1, 10), (3, 3)");
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "apply" : "dry run");
    Options o;
    o.LeftTable = l;
    o.RightTable = r;
    o.Key = "id";
    o.KeyColumns = {"id"};
    o.InsertOnly = true;
    o.SampleLimit = 5;
    o.Apply = apply;
    auto res = Engine().Sync(Bg(), left(), right(), o);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Summary.ToInsert, 1);
    EXPECT_EQ(res->Summary.ToUpdate, 0);
    EXPECT_TRUE(res->Samples.Update.empty());
    EXPECT_EQ(res->Summary.AppliedInserts, apply ? 1 : 0);
    EXPECT_EQ(res->Summary.AppliedUpdates, 0);
  }
  const char* sep = pg ? "|" : "\t";
  EXPECT_EQ(ClientRows(pg, "SELECT id, v FROM " + l + " ORDER BY id"),
            (std::vector<std::string>{std::string("1") + sep + "1", std::string("3") + sep + "3"}));
}

INSTANTIATE_TEST_SUITE_P(Pairs, TypesDbTest,
                         ::testing::Values(Direction{true}, Direction{false}),
                         [](const auto& info) {
                           return std::string(info.param.pg_left ? "postgres_from_mysql"
                                                                 : "mysql_from_postgres");
                         });

}  // namespace
}  // namespace kelpotter::syncer
