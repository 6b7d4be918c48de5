// Against the live MariaDB server of KELPOTTER_TEST_MYSQL_DSN. Every test
// owns the tables it names (prefix ko_my_) and drops them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/testing/background.h"
#include "base/testing/gate.h"
#include "datasource/mysql/conn.h"
#include "datasource/mysql/dsn.h"
#include "datasource/mysql/mysql.h"
#include "datasource/testing/edge_values.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::datasource::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using base::testing::Bg;

struct Table {
  std::vector<ColumnMeta> cols;
  std::vector<std::vector<Value>> rows;
};

Result<Table> ReadAll(Result<std::unique_ptr<Rows>> opened) {
  if (!opened) return std::unexpected(opened.error());
  Rows& rows = **opened;
  Table t;
  t.cols = rows.Columns();
  while (true) {
    KO_TRY(bool more, rows.Next());
    if (!more) break;
    auto cur = rows.Current();
    t.rows.emplace_back(cur.begin(), cur.end());
  }
  KO_TRY(rows.Close());
  return t;
}

std::string Show(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "NULL";
    case Value::Kind::kBool: return v.as_bool() ? "bool true" : "bool false";
    case Value::Kind::kInt: return "int " + std::to_string(v.as_int());
    case Value::Kind::kUint: return "uint " + std::to_string(v.as_uint());
    case Value::Kind::kFloat32: return "float32 " + std::to_string(v.as_float32());
    case Value::Kind::kFloat64: return "float64 " + std::to_string(v.as_float64());
    case Value::Kind::kText: return "text \"" + v.as_text() + "\"";
    case Value::Kind::kBytes: {
      std::string out = "bytes";
      for (unsigned char c : v.as_bytes()) out += " " + std::to_string(c);
      return out;
    }
    default: return "other";
  }
}

class MysqlDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn_ = testing::LiveDSN(testing::kLiveMySQL);
    ASSERT_FALSE(dsn_.empty());
    auto cfg = ParseDSN(dsn_);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg_ = *cfg;
    conn_ = Open(dsn_);
    ASSERT_NE(conn_, nullptr);
  }

  std::unique_ptr<MysqlConn> Open(const std::string& dsn) {
    auto c = MysqlDriver().Connect(Bg(), dsn);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    return std::unique_ptr<MysqlConn>(static_cast<MysqlConn*>(c->release()));
  }

  std::string DsnWith(const std::string& password, const std::string& options = "") {
    return "mysql://" + cfg_.user + ":" + password + "@" + cfg_.host + ":" +
           std::to_string(cfg_.port) + "/" + cfg_.database + (options.empty() ? "" : "?" + options);
  }

  void Exec(const std::string& sql, std::vector<Value> args = {}) {
    auto r = conn_->Exec(Bg(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  Value One(const std::string& sql, std::vector<Value> args = {}) {
    auto t = ReadAll(conn_->Query(Bg(), sql, args));
    EXPECT_TRUE(t) << sql << ": " << t.error().Message();
    if (!t || t->rows.empty()) return Value::Other("no row");
    return t->rows[0][0];
  }

  std::string dsn_;
  Config cfg_;
  std::unique_ptr<MysqlConn> conn_;
};

TEST_F(MysqlDb, SessionSpeaksUtf8mb4InUTC) {
  auto t = ReadAll(conn_->Query(
      Bg(), "SELECT @@session.time_zone, @@character_set_client, @@character_set_results", {}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->rows[0][0], Value::Text("+00:00"));
  EXPECT_EQ(t->rows[0][1], Value::Text("utf8mb4"));
  EXPECT_EQ(t->rows[0][2], Value::Text("utf8mb4"));

  Exec("DROP TABLE IF EXISTS ko_my_tz");
  Exec("CREATE TABLE ko_my_tz (ts TIMESTAMP NULL)");
  // 1709294400 is 2024-03-01T12:00:00Z: a TIMESTAMP reads as its UTC wall
  // clock, and a zoneless literal is taken as UTC.
  Exec("INSERT INTO ko_my_tz VALUES (FROM_UNIXTIME(1709294400))");
  EXPECT_EQ(One("SELECT ts FROM ko_my_tz"), Value::Text("2024-03-01 12:00:00"));
  EXPECT_EQ(One("SELECT UNIX_TIMESTAMP('2024-03-01 12:00:00')"), Value::Int(1709294400));
  Exec("DROP TABLE ko_my_tz");
}

// One table with a column of every type, read by the text protocol, by the
// binary protocol without arguments and by the binary protocol with one:
// the same column kinds, names and values on every path.
TEST_F(MysqlDb, EveryTypeReadsAlikeOnBothProtocols) {
  Exec("DROP TABLE IF EXISTS ko_my_types");
  Exec(R"(CREATE TABLE ko_my_types (
      id INT NOT NULL PRIMARY KEY,
      ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, su SMALLINT UNSIGNED,
      mi MEDIUMINT, mu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED,
      bi BIGINT, bu BIGINT UNSIGNED, yr YEAR, fl FLOAT, db DOUBLE, de DECIMAL(20,6),
      d DATE, dt DATETIME, dt3 DATETIME(3), ts TIMESTAMP(6) NULL, tm TIME, tm2 TIME(2),
      ch CHAR(5), vc VARCHAR(20), tx TEXT, en ENUM('a','b'), st SET('x','y'), js JSON,
      bn BINARY(3), vb VARBINARY(10), bl BLOB, bt BIT(10), mb MEDIUMBLOB, bo BOOL,
      tb TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL DEFAULT ''))");
  Exec(R"(INSERT INTO ko_my_types VALUES
      (1, -128, 255, -32768, 65535, -8388608, 16777215, -2147483648, 4294967295,
       -9223372036854775808, 18446744073709551615, 2024, 0.5, 0.1, -12345678901234.500000,
       '2024-02-29', '2024-01-02 03:04:05', '2024-01-02 03:04:05.6', '2024-03-01 12:00:00.000001',
       '-838:59:59', '100:00:00.5', 'ab', 'héllo 😀', 'long text', 'b', 'y,x', '{"a": 1}',
       'a\0b', X'00FF', X'000102', b'1010', '', TRUE, 'Bin'),
      (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL, DEFAULT),
      (3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2.25, 1e-300, 0, '0000-00-00', '0000-00-00 00:00:00',
       '2024-01-02 03:04:05', NULL, '-00:00:01', '00:00:00', '', '', '', 'a', '', '[]', 'a',
       '', '', b'0', NULL, FALSE, ''))");

  const std::vector<std::pair<std::string, std::string>> want_cols = {
      {"id", "INT"}, {"ti", "TINYINT"}, {"tu", "UNSIGNED TINYINT"}, {"si", "SMALLINT"},
      {"su", "UNSIGNED SMALLINT"}, {"mi", "MEDIUMINT"}, {"mu", "UNSIGNED MEDIUMINT"},
      {"i", "INT"}, {"iu", "UNSIGNED INT"}, {"bi", "BIGINT"}, {"bu", "UNSIGNED BIGINT"},
      {"yr", "YEAR"}, {"fl", "FLOAT"}, {"db", "DOUBLE"}, {"de", "DECIMAL"}, {"d", "DATE"},
      {"dt", "DATETIME"}, {"dt3", "DATETIME"}, {"ts", "TIMESTAMP"}, {"tm", "TIME"},
      {"tm2", "TIME"}, {"ch", "CHAR"}, {"vc", "VARCHAR"}, {"tx", "TEXT"}, {"en", "ENUM"},
      {"st", "SET"}, {"js", "JSON"}, {"bn", "BINARY"}, {"vb", "VARBINARY"}, {"bl", "BLOB"},
      {"bt", "BIT"}, {"mb", "BLOB"}, {"bo", "TINYINT"}, {"tb", "TEXT"}};
  const std::vector<Value> row1 = {
      Value::Int(1), Value::Int(-128), Value::Uint(255), Value::Int(-32768), Value::Uint(65535),
      Value::Int(-8388608), Value::Uint(16777215), Value::Int(-2147483648LL),
      Value::Uint(4294967295u), Value::Int(INT64_MIN), Value::Uint(UINT64_MAX), Value::Int(2024),
      Value::Float32(0.5f), Value::Float64(0.1), Value::Text("-12345678901234.500000"),
      Value::Text("2024-02-29"), Value::Text("2024-01-02 03:04:05"),
      Value::Text("2024-01-02 03:04:05.600"), Value::Text("2024-03-01 12:00:00.000001"),
      Value::Text("-838:59:59"), Value::Text("100:00:00.50"), Value::Text("ab"),
      Value::Text("héllo 😀"), Value::Text("long text"), Value::Text("b"), Value::Text("x,y"),
      Value::Text("{\"a\": 1}"), Value::FromBytes(std::string("a\0b", 3)),
      Value::FromBytes(std::string("\0\xff", 2)), Value::FromBytes(std::string("\0\1\2", 3)),
      Value::FromBytes(std::string("\0\x0a", 2)), Value::FromBytes(""), Value::Int(1),
      Value::Text("Bin")};
  const std::vector<Value> row3 = {
      Value::Int(3), Value::Int(0), Value::Uint(0), Value::Int(0), Value::Uint(0), Value::Int(0),
      Value::Uint(0), Value::Int(0), Value::Uint(0), Value::Int(0), Value::Uint(0),
      Value::Int(0), Value::Float32(-2.25f), Value::Float64(1e-300), Value::Text("0.000000"),
      Value::Text("0000-00-00"), Value::Text("0000-00-00 00:00:00"),
      Value::Text("2024-01-02 03:04:05.000"), Value::Null(), Value::Text("-00:00:01"),
      Value::Text("00:00:00.00"), Value::Text(""), Value::Text(""), Value::Text(""),
      Value::Text("a"), Value::Text(""), Value::Text("[]"),
      Value::FromBytes(std::string("a\0\0", 3)), Value::FromBytes(""), Value::FromBytes(""),
      Value::FromBytes(std::string("\0\0", 2)), Value::Null(), Value::Int(0), Value::Text("")};

  const std::string select = "SELECT * FROM ko_my_types";
  struct Path {
    const char* name;
    std::function<Result<std::unique_ptr<Rows>>()> open;
  };
  std::vector<Value> arg = {Value::Int(0)};
  const Path paths[] = {
      {"text protocol", [&] { return conn_->QueryText(Bg(), select + " ORDER BY id"); }},
      {"binary, no arguments", [&] { return conn_->Query(Bg(), select + " ORDER BY id", {}); }},
      {"binary, one argument",
       [&] { return conn_->Query(Bg(), select + " WHERE id > ? ORDER BY id", arg); }},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    auto t = ReadAll(path.open());
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_EQ(t->cols.size(), want_cols.size());
    for (size_t i = 0; i < want_cols.size(); ++i) {
      EXPECT_EQ(t->cols[i].name, want_cols[i].first);
      EXPECT_EQ(t->cols[i].database_type, want_cols[i].second) << want_cols[i].first;
      EXPECT_EQ(t->cols[i].nullable, i != 0 && want_cols[i].first != "tb") << want_cols[i].first;
    }
    ASSERT_EQ(t->rows.size(), 3u);
    for (size_t i = 0; i < want_cols.size(); ++i) {
      SCOPED_TRACE(want_cols[i].first);
      EXPECT_EQ(Show(t->rows[0][i]), Show(row1[i]));
      EXPECT_EQ(t->rows[0][i], row1[i]);
      if (i == 0) {
        EXPECT_EQ(t->rows[1][i], Value::Int(2));
      } else if (want_cols[i].first == "tb") {
        EXPECT_EQ(t->rows[1][i], Value::Text(""));
      } else {
        EXPECT_TRUE(t->rows[1][i].is_null()) << Show(t->rows[1][i]);
      }
      EXPECT_EQ(Show(t->rows[2][i]), Show(row3[i]));
      EXPECT_EQ(t->rows[2][i], row3[i]);
    }
  }
  Exec("DROP TABLE ko_my_types");
}

// Random tables of edge values (texts with NULs, invalid UTF-8 and long
// lengths, decimals, doubles and floats at their limits, datetimes and
// times of every scale, integers of every width and sign) read through the
// program's own decoding of binary rows and through the client library's
// conversions: the same columns and the same values, on a one-off query,
// a query with an argument and a prepared statement run twice.
TEST_F(MysqlDb, OwnDecodingOfBinaryRowsMatchesTheLibrarys) {
  std::vector<testing::EdgeColumn> columns = testing::MySQLEdgeColumns();
  using testing::EdgeSample;
  using testing::EdgeValues;
  static constexpr auto Sample = [](Value v) { return EdgeSample{std::move(v), std::nullopt}; };
  auto integer = [](int bits, bool is_unsigned) {
    return [=](EdgeValues& g) -> EdgeSample {
      if (g.OneIn(10)) return Sample(Value());
      const uint64_t raw = g.OneIn(3) ? (g.OneIn(2) ? ~uint64_t{0} : uint64_t{1} << (bits - 1))
                                      : static_cast<uint64_t>(g.Int64());
      if (is_unsigned) return Sample(Value::Uint(bits == 64 ? raw : raw & ((uint64_t{1} << bits) - 1)));
      const int shift = 64 - bits;
      return Sample(Value::Int(static_cast<int64_t>(raw << shift) >> shift));
    };
  };
  const std::pair<const char*, std::function<EdgeSample(EdgeValues&)>> more[] = {
      {"TINYINT", integer(8, false)},           {"TINYINT UNSIGNED", integer(8, true)},
      {"SMALLINT", integer(16, false)},         {"SMALLINT UNSIGNED", integer(16, true)},
      {"MEDIUMINT", integer(24, false)},        {"MEDIUMINT UNSIGNED", integer(24, true)},
      {"INT", integer(32, false)},              {"INT UNSIGNED", integer(32, true)},
      {"BIGINT UNSIGNED", integer(64, true)},
      {"YEAR", [](EdgeValues& g) -> EdgeSample {
         return Sample(g.OneIn(10) ? Value() : Value::Int(g.OneIn(5) ? 0 : 1901 + int64_t(g.Below(255))));
       }},
      {"BIT(12)", [](EdgeValues& g) -> EdgeSample {
         const uint64_t bits = g.Below(4096);
         return Sample(Value::FromBytes(std::string{char(bits >> 8), char(bits & 0xff)}));
       }},
      {"TIMESTAMP(4) NULL", [](EdgeValues& g) -> EdgeSample {
         if (g.OneIn(8)) return Sample(Value());
         return Sample(Value::Text(fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:{:02}.{:04}",
                                               g.Below(37), 1 + g.Below(12), 1 + g.Below(28),
                                               g.Below(24), g.Below(60), g.Below(60),
                                               g.Below(10000))));
       }},
      {"JSON", [](EdgeValues& g) -> EdgeSample {
         return Sample(Value::Text(fmt::format("{{\"k\": {}}}", g.Int64())));
       }},
  };
  for (size_t i = 0; i < std::size(more); ++i) {
    columns.push_back({fmt::format("x{}", i), more[i].first, "", more[i].second});
  }
  std::string create = "CREATE TABLE ko_my_wire (id INT NOT NULL PRIMARY KEY";
  std::string insert = "INSERT INTO ko_my_wire VALUES (?";
  for (const auto& c : columns) {
    create += ", " + c.name + " " + c.type;
    insert += ", ?";
  }
  create += ")";
  insert += ")";

  for (uint64_t seed : testing::EdgeSeeds({1, 2, 3})) {
    SCOPED_TRACE(testing::EdgeSeedNote(seed));
    // A session keeps the statements it ran, and one that the library
    // decoded keeps that decoding: each seed reads on a session of its own.
    conn_ = Open(dsn_);
    ASSERT_NE(conn_, nullptr);
    Exec("DROP TABLE IF EXISTS ko_my_wire");
    Exec(create);
    EdgeValues g(seed);
    testing::EdgeTables tables = testing::GenerateEdgeTables(g, columns);
    for (const auto& [id, cells] : tables.before) {
      std::vector<Value> args = {Value::Int(id)};
      for (const auto& cell : cells) args.push_back(cell.value);
      Exec(insert, args);
    }
    const std::string select = "SELECT * FROM ko_my_wire ORDER BY id";
    const std::string select_arg = "SELECT * FROM ko_my_wire WHERE id > ? ORDER BY id";
    std::vector<Value> arg = {Value::Int(0)};
    auto read = [&](bool library) {
      SetLibraryDecodesRows(library);
      std::vector<Result<Table>> out;
      out.push_back(ReadAll(conn_->Query(Bg(), select, {})));
      out.push_back(ReadAll(conn_->Query(Bg(), select, {})));  // its statement kept
      out.push_back(ReadAll(conn_->Query(Bg(), select_arg, arg)));
      auto stmt = conn_->Prepare(Bg(), select_arg);
      EXPECT_TRUE(stmt) << stmt.error().Message();
      if (stmt) {
        out.push_back(ReadAll((*stmt)->Query(Bg(), arg)));
        out.push_back(ReadAll((*stmt)->Query(Bg(), arg)));
      }
      SetLibraryDecodesRows(false);
      return out;
    };
    // The program's own decoding first: a statement the library has
    // decoded for stays with the library.
    auto got = read(false);
    auto want = read(true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t path = 0; path < got.size(); ++path) {
      SCOPED_TRACE(fmt::format("path {}", path));
      ASSERT_TRUE(want[path]) << want[path].error().Message();
      ASSERT_TRUE(got[path]) << got[path].error().Message();
      ASSERT_EQ(got[path]->cols.size(), want[path]->cols.size());
      for (size_t c = 0; c < got[path]->cols.size(); ++c) {
        EXPECT_EQ(got[path]->cols[c].database_type, want[path]->cols[c].database_type);
      }
      ASSERT_EQ(got[path]->rows.size(), tables.before.size());
      ASSERT_EQ(want[path]->rows.size(), tables.before.size());
      for (size_t r = 0; r < got[path]->rows.size(); ++r) {
        for (size_t c = 0; c < got[path]->cols.size(); ++c) {
          EXPECT_EQ(got[path]->rows[r][c], want[path]->rows[r][c])
              << "row " << r << ", " << got[path]->cols[c].name << ": "
              << Show(got[path]->rows[r][c]) << " against " << Show(want[path]->rows[r][c]);
        }
      }
    }
  }
  Exec("DROP TABLE ko_my_wire");
}

// A query's statement is kept for its next run on the session: that run
// reads the table as it is then, after a column changed its type or a
// column came, and a session running more texts than it keeps reads each
// of them right.
TEST_F(MysqlDb, KeptStatementsReadTheTableAsItIsNow) {
  Exec("DROP TABLE IF EXISTS ko_my_kept");
  Exec("CREATE TABLE ko_my_kept (id INT PRIMARY KEY, v INT)");
  Exec("INSERT INTO ko_my_kept VALUES (1, 10), (2, 20)");
  const std::string select = "SELECT * FROM ko_my_kept WHERE id > ? ORDER BY id";
  std::vector<Value> arg = {Value::Int(0)};
  auto t = ReadAll(conn_->Query(Bg(), select, arg));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[1][1], Value::Int(20));

  Exec("ALTER TABLE ko_my_kept MODIFY v VARCHAR(20)");
  Exec("UPDATE ko_my_kept SET v = CONCAT('text ', v)");
  t = ReadAll(conn_->Query(Bg(), select, arg));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->cols.size(), 2u);
  EXPECT_EQ(t->cols[1].database_type, "VARCHAR");
  EXPECT_EQ(t->rows[1][1], Value::Text("text 20"));

  Exec("ALTER TABLE ko_my_kept ADD COLUMN w DOUBLE NOT NULL DEFAULT 1.5");
  t = ReadAll(conn_->Query(Bg(), select, arg));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->cols.size(), 3u);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0][1], Value::Text("text 10"));
  EXPECT_EQ(t->rows[0][2], Value::Float64(1.5));

  for (int round = 0; round < 3; ++round) {
    for (int i = 1; i <= 6; ++i) {
      SCOPED_TRACE(fmt::format("round {}, text {}", round, i));
      std::vector<Value> two = {Value::Int(2)};
      auto r = ReadAll(
          conn_->Query(Bg(), fmt::format("SELECT id + {} FROM ko_my_kept WHERE id = ?", i), two));
      ASSERT_TRUE(r) << r.error().Message();
      ASSERT_EQ(r->rows.size(), 1u);
      EXPECT_EQ(r->rows[0][0], Value::Int(2 + i));
    }
  }
  Exec("DROP TABLE ko_my_kept");
}

// MariaDB's text protocol writes a FLOAT with six significant digits; the
// binary protocol carries the stored value. Queries without arguments use
// the binary protocol too, so a FLOAT is exact and reads alike everywhere.
TEST_F(MysqlDb, FloatIsExactWithAndWithoutArguments) {
  Exec("DROP TABLE IF EXISTS ko_my_float");
  Exec("CREATE TABLE ko_my_float (id INT, f FLOAT)");
  Exec("INSERT INTO ko_my_float VALUES (1, 123456789), (2, 1.17549435e-38)");
  std::vector<Value> arg = {Value::Int(1)};
  EXPECT_EQ(One("SELECT f FROM ko_my_float WHERE id = 1"), Value::Float32(123456792.0f));
  EXPECT_EQ(One("SELECT f FROM ko_my_float WHERE id = ?", arg), Value::Float32(123456792.0f));
  EXPECT_EQ(One("SELECT f FROM ko_my_float WHERE id = 2"), Value::Float32(1.17549435e-38f));
  auto text = ReadAll(conn_->QueryText(Bg(), "SELECT f FROM ko_my_float WHERE id = 1"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rows[0][0], Value::Float32(123457000.0f));
  Exec("DROP TABLE ko_my_float");
}

TEST_F(MysqlDb, ParametersRoundTrip) {
  Exec("DROP TABLE IF EXISTS ko_my_params");
  Exec(R"(CREATE TABLE ko_my_params (id INT, b TINYINT, i BIGINT, u BIGINT UNSIGNED, f FLOAT,
          d DOUBLE, t VARCHAR(50), y VARBINARY(20), ts DATETIME(6), n INT NULL, o VARCHAR(10)))");
  Instant at{1709294400, 123456789, 7200, "CEST"};  // 2024-03-01T14:00:00.123456789+02:00
  const std::string quote_text = "x'; DROP TABLE ko_my_params; -- \\ 😀";
  const std::string raw_bytes("\0\xff'\\", 4);
  std::vector<Value> args = {Value::Int(1),          Value::Bool(true),
                             Value::Int(INT64_MIN),  Value::Uint(UINT64_MAX),
                             Value::Float32(0.1f),   Value::Float64(1e300),
                             Value::Text(quote_text), Value::FromBytes(raw_bytes),
                             Value::FromInstant(at), Value::Null(),
                             Value::Other("other")};
  auto n = conn_->Exec(Bg(), "INSERT INTO ko_my_params VALUES (?,?,?,?,?,?,?,?,?,?,?)", args);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  args[0] = Value::Int(2);
  args[1] = Value::Bool(false);
  ASSERT_TRUE(conn_->Exec(Bg(), "INSERT INTO ko_my_params VALUES (?,?,?,?,?,?,?,?,?,?,?)", args));

  std::vector<Value> key = {Value::Int(1)};
  auto t = ReadAll(conn_->Query(Bg(), "SELECT * FROM ko_my_params WHERE id = ?", key));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->rows.size(), 1u);
  const std::vector<Value> want = {Value::Int(1),          Value::Int(1),
                                   Value::Int(INT64_MIN),  Value::Uint(UINT64_MAX),
                                   Value::Float32(0.1f),   Value::Float64(1e300),
                                   Value::Text(quote_text), Value::FromBytes(raw_bytes),
                                   Value::Text("2024-03-01 12:00:00.123456"), Value::Null(),
                                   Value::Text("other")};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Show(t->rows[0][i]), Show(want[i])) << i;
  EXPECT_EQ(One("SELECT b FROM ko_my_params WHERE id = 2"), Value::Int(0));

  // The bound values find the row they wrote.
  std::vector<Value> match = {Value::Text(quote_text), Value::FromBytes(raw_bytes),
                              Value::FromInstant(at), Value::Uint(UINT64_MAX)};
  EXPECT_EQ(One("SELECT COUNT(*) FROM ko_my_params WHERE t = ? AND y = ? AND ts = ? AND u = ?",
                match),
            Value::Int(2));

  auto wrong = conn_->Exec(Bg(), "SELECT ? + ?", key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "mysql: the statement takes 2 parameters, 1 given");
  EXPECT_TRUE(conn_->Healthy());
  Exec("DROP TABLE ko_my_params");
}

TEST_F(MysqlDb, ErrorsCarryTheServerCodeAndLeaveTheSessionUsable) {
  auto r = conn_->Query(Bg(), "SELECT * FROM ko_my_no_such_table", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "ERROR 1146 (42S02): Table '" + cfg_.database + ".ko_my_no_such_table' doesn't exist");
  // One statement per call: a second statement is a syntax error, never run.
  auto multi = conn_->Exec(Bg(), "SELECT 1; SELECT 2", {});
  ASSERT_FALSE(multi);
  EXPECT_NE(multi.error().Message().find("ERROR 1064"), std::string::npos);
  EXPECT_TRUE(conn_->Healthy());
  EXPECT_EQ(One("SELECT 41 + 1"), Value::Int(42));
}

// Rows arrive while the server is still producing them, on both protocols:
// the first row is in hand long before the last one exists.
TEST_F(MysqlDb, ResultsStreamRowByRow) {
  Exec("DROP TABLE IF EXISTS ko_my_stream");
  Exec("CREATE TABLE ko_my_stream (d INT)");
  Exec("INSERT INTO ko_my_stream VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)");
  const std::string slow =
      "SELECT d, REPEAT('x', 100000) AS pad, IF(d = 3, GET_LOCK('ko_my_stream_gate', 60), 0) AS s "
      "FROM ko_my_stream";
  const std::string big =
      "SELECT a.d + 10 * b.d + 100 * c.d + 1000 * e.d + 10000 * f.d AS n, REPEAT('y', 200) AS pad "
      "FROM ko_my_stream a, ko_my_stream b, ko_my_stream c, ko_my_stream e, ko_my_stream f";
  using Opener = std::function<Result<std::unique_ptr<Rows>>(const std::string&)>;
  const std::pair<const char*, Opener> paths[] = {
      {"text", [&](const std::string& sql) { return conn_->QueryText(Bg(), sql); }},
      {"binary", [&](const std::string& sql) { return conn_->Query(Bg(), sql, {}); }},
  };
  for (const auto& [name, open] : paths) {
    SCOPED_TRACE(name);
    // Row 3 waits for a lock that a second session holds until the gate opens.
    auto holder = Open(dsn_);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(ReadAll(holder->Query(Bg(), "SELECT GET_LOCK('ko_my_stream_gate', 0)", {})));
    base::testing::Gate gate([&] {
      EXPECT_TRUE(ReadAll(holder->Query(Bg(), "SELECT RELEASE_LOCK('ko_my_stream_gate')", {})));
    });
    auto rows = open(slow);
    ASSERT_TRUE(rows) << rows.error().Message();
    auto first = (*rows)->Next();
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(gate.Open()) << "the first row came only with the whole result";
    auto rest = ReadAll(std::move(rows));
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_EQ(rest->rows.size(), 9u);
    // Row 3 took the lock once the holder let go; this session lets go too.
    EXPECT_EQ(One("SELECT RELEASE_LOCK('ko_my_stream_gate')"), Value::Int(1));

    auto all = open(big);
    ASSERT_TRUE(all) << all.error().Message();
    int64_t count = 0, sum = 0;
    while (true) {
      auto more = (*all)->Next();
      ASSERT_TRUE(more) << more.error().Message();
      if (!*more) break;
      ++count;
      sum += (*all)->Current()[0].as_int();
      ASSERT_EQ((*all)->Current()[1].as_text().size(), 200u);
    }
    EXPECT_EQ(count, 100000);
    EXPECT_EQ(sum, 4999950000);
    ASSERT_TRUE((*all)->Close());
  }
  Exec("DROP TABLE ko_my_stream");
}

// Long cells that outgrow the first buffer are read whole, and the rows
// after them too.
TEST_F(MysqlDb, LongCellsOnTheBinaryProtocol) {
  auto t = ReadAll(conn_->Query(
      Bg(), "SELECT REPEAT('a', 5000) UNION ALL SELECT 'b' UNION ALL SELECT REPEAT('c', 70000)",
      {}));
  ASSERT_TRUE(t) << t.error().Message();
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(t->rows[0][0], Value::Text(std::string(5000, 'a')));
  EXPECT_EQ(t->rows[1][0], Value::Text("b"));
  EXPECT_EQ(t->rows[2][0], Value::Text(std::string(70000, 'c')));
}

TEST_F(MysqlDb, EarlyCloseLeavesTheConnectionUsable) {
  Exec("DROP TABLE IF EXISTS ko_my_early");
  Exec("CREATE TABLE ko_my_early (d INT)");
  Exec("INSERT INTO ko_my_early VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)");
  const std::string small = "SELECT a.d FROM ko_my_early a, ko_my_early b, ko_my_early c";
  // Its last row waits for a lock that a second session holds until the
  // gate opens: a close that read to the end could return only after that.
  const std::string huge =
      "SELECT a.d, IF(a.d + b.d + c.d + e.d + f.d + g.d = 54, GET_LOCK('ko_my_early_gate', 60), 0) "
      "FROM ko_my_early a, ko_my_early b, ko_my_early c, ko_my_early e, "
      "ko_my_early f, ko_my_early g";
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "binary");
    auto conn = Open(dsn_);
    ASSERT_NE(conn, nullptr);
    auto open = [&](const std::string& sql) {
      return text ? conn->QueryText(Bg(), sql) : conn->Query(Bg(), sql, {});
    };
    {
      auto rows = open(small);
      ASSERT_TRUE(rows);
      ASSERT_TRUE(*(*rows)->Next());
      // A second statement while a result streams is refused, not garbled.
      auto busy = conn->Exec(Bg(), "DO 1", {});
      ASSERT_FALSE(busy);
      EXPECT_EQ(busy.error().Message(), "mysql: a result is still open on this connection");
      ASSERT_TRUE((*rows)->Close());
      ASSERT_TRUE((*rows)->Close());
    }
    EXPECT_TRUE(conn->Healthy());
    auto again = ReadAll(conn->Query(Bg(), "SELECT 7", {}));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->rows[0][0], Value::Int(7));

    // Destroying unread rows closes them the same way.
    { ASSERT_TRUE(open(small)); }
    EXPECT_TRUE(conn->Healthy());

    // A million unread rows are not read to the end: the session is cut
    // and marked for the pool to drop, at once.
    auto holder = Open(dsn_);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(ReadAll(holder->Query(Bg(), "SELECT GET_LOCK('ko_my_early_gate', 0)", {})));
    base::testing::Gate gate([&] {
      EXPECT_TRUE(ReadAll(holder->Query(Bg(), "SELECT RELEASE_LOCK('ko_my_early_gate')", {})));
    });
    {
      auto rows = open(huge);
      ASSERT_TRUE(rows);
      ASSERT_TRUE(*(*rows)->Next());
      ASSERT_TRUE((*rows)->Close());
    }
    EXPECT_TRUE(gate.Open()) << "the rest was read, not cut";
    EXPECT_FALSE(conn->Healthy());
    EXPECT_FALSE(conn->Query(Bg(), "SELECT 1", {}));
  }
  Exec("DROP TABLE ko_my_early");
}

TEST_F(MysqlDb, PreparedStatementsAndFoundRows) {
  Exec("DROP TABLE IF EXISTS ko_my_prep");
  Exec("CREATE TABLE ko_my_prep (id INT PRIMARY KEY, v VARCHAR(10))");
  auto insert = conn_->Prepare(Bg(), "INSERT INTO ko_my_prep VALUES (?, ?)");
  ASSERT_TRUE(insert) << insert.error().Message();
  for (int i = 1; i <= 3; ++i) {
    std::vector<Value> args = {Value::Int(i), Value::Text("v" + std::to_string(i))};
    auto n = (*insert)->Exec(Bg(), args);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1);
  }
  auto select = conn_->Prepare(Bg(), "SELECT v FROM ko_my_prep WHERE id >= ? ORDER BY id");
  ASSERT_TRUE(select);
  for (int from : {2, 3, 1}) {
    std::vector<Value> args = {Value::Int(from)};
    auto t = ReadAll((*select)->Query(Bg(), args));
    ASSERT_TRUE(t) << t.error().Message();
    ASSERT_EQ(t->rows.size(), static_cast<size_t>(4 - from));
    EXPECT_EQ(t->rows[0][0], Value::Text("v" + std::to_string(from)));
  }
  // An UPDATE that writes the values a row already holds counts the row it
  // matched, on both protocols.
  std::vector<Value> same = {Value::Text("v1"), Value::Int(1)};
  auto matched = conn_->Exec(Bg(), "UPDATE ko_my_prep SET v = ? WHERE id = ?", same);
  ASSERT_TRUE(matched);
  EXPECT_EQ(*matched, 1);
  auto text_matched = conn_->Exec(Bg(), "UPDATE ko_my_prep SET v = v", {});
  ASSERT_TRUE(text_matched);
  EXPECT_EQ(*text_matched, 3);
  std::vector<Value> none = {Value::Text("x"), Value::Int(99)};
  EXPECT_EQ(*conn_->Exec(Bg(), "UPDATE ko_my_prep SET v = ? WHERE id = ?", none), 0);
  EXPECT_EQ(*conn_->Exec(Bg(), "DELETE FROM ko_my_prep WHERE id > 1", {}), 2);
  // A statement outlives nothing it needs: destroying the connection first
  // is safe.
  auto stmt = conn_->Prepare(Bg(), "SELECT 1");
  ASSERT_TRUE(stmt);
  Exec("DROP TABLE ko_my_prep");
  conn_.reset();
  stmt->reset();
}

// A run of statements goes as one text with the arguments written in: each
// value must land exactly as it does bound as a parameter, each count comes
// back in order, a warning or an error fails the run, and afterwards the
// session again refuses several statements in one text.
TEST_F(MysqlDb, RunOfStatementsStoresWhatBoundParametersStore) {
  Exec("DROP TABLE IF EXISTS ko_my_run");
  Exec("CREATE TABLE ko_my_run (id INT PRIMARY KEY, t VARCHAR(40), b VARBINARY(20), f FLOAT, "
       "d DOUBLE, n DECIMAL(30,10), u BIGINT UNSIGNED, i BIGINT, ts DATETIME(6), bit1 BIT(1), "
       "j JSON) ENGINE=InnoDB");
  const std::vector<Value> values = {
      Value::Text("it's a \\ back\"slash \xF0\x9F\x8C\x8A ?"),
      Value::FromBytes(std::string("\x00'\\\xFF?", 5)),
      Value::Float32(0.1f),
      Value::Float64(0.1),
      Value::Float64(-1234.5678901234),
      Value::Uint(UINT64_MAX),
      Value::Int(INT64_MIN),
      Value::FromInstant(Instant{1709294400, 123456000, 0, ""}),
      Value::FromBytes(std::string("\x01", 1)),
      Value::Text("{\"a\": [1, 2]}"),
  };
  const std::string insert =
      "INSERT INTO ko_my_run (id, t, b, f, d, n, u, i, ts, bit1, j) VALUES (?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?)";
  std::vector<Value> bound = {Value::Int(1)};
  bound.insert(bound.end(), values.begin(), values.end());
  Exec(insert, bound);
  auto stmt = conn_->Prepare(Bg(), insert);
  auto upd = conn_->Prepare(Bg(), "UPDATE ko_my_run SET t = ? WHERE id >= ?");
  ASSERT_TRUE(stmt && upd);
  std::vector<Value> literal = bound;
  literal[0] = Value::Int(2);
  const Value both[] = {Value::Text("x"), Value::Int(1)};
  const Value none[] = {Value::Text("y"), Value::Int(9)};
  const StmtRun run[] = {{stmt->get(), literal}, {upd->get(), none}};
  auto counts = conn_->ExecRun(Bg(), run);
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (std::vector<int64_t>{1, 0}));
  const std::string same =
      "SELECT COUNT(*) FROM ko_my_run a JOIN ko_my_run b ON a.id = 1 AND b.id = 2 AND "
      "BINARY a.t = BINARY b.t AND a.b = b.b AND a.f = b.f AND a.d = b.d AND a.n = b.n AND "
      "a.u = b.u AND a.i = b.i AND a.ts = b.ts AND a.bit1 = b.bit1 AND a.j = b.j";
  EXPECT_EQ(One(same), Value::Int(1));
  EXPECT_EQ(One("SELECT t FROM ko_my_run WHERE id = 2"), values[0]);

  const StmtRun two[] = {{upd->get(), both}, {upd->get(), none}};
  counts = conn_->ExecRun(Bg(), two);
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (std::vector<int64_t>{2, 0}));

  // A value the column cannot hold whole: a warning outside strict mode.
  Exec("SET SESSION sql_mode = ''");
  const Value wide[] = {Value::Text(std::string(50, 'w')), Value::Int(1)};
  const StmtRun warned[] = {{upd->get(), wide}, {upd->get(), none}};
  auto w = conn_->ExecRun(Bg(), warned);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("statement 1 of the run left warnings"), std::string::npos)
      << w.error().Message();
  Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  const StmtRun failing[] = {{upd->get(), none}, {stmt->get(), literal}, {upd->get(), both}};
  auto f = conn_->ExecRun(Bg(), failing);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("Duplicate entry"), std::string::npos) << f.error().Message();
  EXPECT_TRUE(conn_->Healthy());
  EXPECT_FALSE(conn_->Exec(Bg(), "UPDATE ko_my_run SET t = 'z'; UPDATE ko_my_run SET t = 'q'", {}));
  // The run that warned wrote its statement; only the caller's rollback
  // would undo it.
  EXPECT_EQ(One("SELECT COUNT(*) FROM ko_my_run WHERE t = REPEAT('w', 40)"), Value::Int(2));
}

// MariaDB keeps each statement of a run prepared under a name of a few
// that the session reuses: every execution must reach the statement it was
// prepared from, however many statements a run holds, after a run that
// failed, and after the table changed under the named statements.
TEST_F(MysqlDb, RunsExecuteTheStatementsTheyNamed) {
  Exec("DROP TABLE IF EXISTS ko_my_named");
  Exec("CREATE TABLE ko_my_named (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");
  Exec("INSERT INTO ko_my_named VALUES (1,0),(2,0),(3,0),(4,0),(5,0),(6,0),(7,0),(8,0),(9,0),"
       "(10,0),(11,0),(12,0)");
  std::vector<std::unique_ptr<Stmt>> adds;
  for (int id = 1; id <= 12; ++id) {
    auto st = conn_->Prepare(Bg(), fmt::format("UPDATE ko_my_named SET v = v + ? WHERE id = {}", id));
    ASSERT_TRUE(st) << st.error().Message();
    adds.push_back(std::move(*st));
  }
  auto insert = conn_->Prepare(Bg(), "INSERT INTO ko_my_named (id, v) VALUES (?, ?)");
  ASSERT_TRUE(insert);
  auto values = [&] {
    return One("SELECT GROUP_CONCAT(v ORDER BY id SEPARATOR ' ') FROM ko_my_named");
  };
  std::vector<std::vector<Value>> args;
  for (int id = 1; id <= 12; ++id) args.push_back({Value::Int(id)});
  auto run_of = [&](std::vector<int> ids) {
    std::vector<StmtRun> run;
    for (int id : ids) run.push_back({adds[id - 1].get(), args[id - 1]});
    return run;
  };

  // More statements than names, then the same ones in another order and
  // a few at a time, so that names pass from one statement to another.
  auto counts = conn_->ExecRun(Bg(), run_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, std::vector<int64_t>(12, 1));
  EXPECT_EQ(values(), Value::Text("1 2 3 4 5 6 7 8 9 10 11 12"));
  for (const auto& ids : {std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
                          std::vector<int>{12, 3}, std::vector<int>{5, 12, 1, 9}}) {
    ASSERT_TRUE(conn_->ExecRun(Bg(), run_of(ids)));
  }
  EXPECT_EQ(values(), Value::Text("3 4 9 8 15 12 14 16 27 20 22 48"));

  // A run that fails after naming new statements, and then a table that
  // changed: the next runs still reach their own statements.
  const Value dup[] = {Value::Int(1), Value::Int(0)};
  auto failed_run = run_of({7, 8});
  failed_run.insert(failed_run.begin() + 1, StmtRun{insert->get(), dup});
  ASSERT_FALSE(conn_->ExecRun(Bg(), failed_run));
  Exec("ALTER TABLE ko_my_named ADD COLUMN w INT NULL FIRST");
  counts = conn_->ExecRun(Bg(), run_of({8, 2, 7, 2}));
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, std::vector<int64_t>(4, 1));
  // Outside a transaction the statement before the failing one stays.
  EXPECT_EQ(values(), Value::Text("3 8 9 8 15 12 28 24 27 20 22 48"));
  Exec("DROP TABLE ko_my_named");
}

// A run of one statement stays prepared on the binary protocol for the
// session: each execution reaches its own statement, with more statements
// than the session keeps and after the table changed under them, and a
// warning fails the run as it fails a longer one.
TEST_F(MysqlDb, RunsOfOneStatementReachTheirOwnStatement) {
  Exec("DROP TABLE IF EXISTS ko_my_one");
  Exec("CREATE TABLE ko_my_one (id INT PRIMARY KEY, v INT NOT NULL, t VARCHAR(4)) ENGINE=InnoDB");
  Exec("INSERT INTO ko_my_one (id, v) VALUES (1,0),(2,0),(3,0),(4,0),(5,0),(6,0),(7,0),(8,0),"
       "(9,0),(10,0),(11,0),(12,0)");
  std::vector<std::unique_ptr<Stmt>> adds;
  for (int id = 1; id <= 12; ++id) {
    auto st = conn_->Prepare(Bg(), fmt::format("UPDATE ko_my_one SET v = v + ? WHERE id = {}", id));
    ASSERT_TRUE(st) << st.error().Message();
    adds.push_back(std::move(*st));
  }
  auto alone = [&](int id) {
    const Value by[] = {Value::Int(id)};
    const StmtRun run[] = {{adds[id - 1].get(), by}};
    return conn_->ExecRun(Bg(), run);
  };
  auto values = [&] {
    return One("SELECT GROUP_CONCAT(v ORDER BY id SEPARATOR ' ') FROM ko_my_one");
  };
  for (const auto& ids : {std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                          std::vector<int>{12, 1, 12, 5, 9, 1}}) {
    for (int id : ids) {
      auto counts = alone(id);
      ASSERT_TRUE(counts) << counts.error().Message();
      EXPECT_EQ(*counts, std::vector<int64_t>{1});
    }
  }
  EXPECT_EQ(values(), Value::Text("3 2 3 4 10 6 7 8 18 10 11 36"));
  Exec("ALTER TABLE ko_my_one ADD COLUMN w INT NULL FIRST");
  ASSERT_TRUE(alone(12));
  ASSERT_TRUE(alone(2));
  EXPECT_EQ(values(), Value::Text("3 4 3 4 10 6 7 8 18 10 11 48"));

  Exec("SET SESSION sql_mode = ''");
  auto cut = conn_->Prepare(Bg(), "UPDATE ko_my_one SET t = ? WHERE id = 1");
  ASSERT_TRUE(cut);
  const Value wide[] = {Value::Text("too wide")};
  const StmtRun warned[] = {{cut->get(), wide}};
  auto w = conn_->ExecRun(Bg(), warned);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "mysql: statement 1 of the run left warnings");
  Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  Exec("DROP TABLE ko_my_one");
}

TEST_F(MysqlDb, TransactionsCommitAndRollBack) {
  Exec("DROP TABLE IF EXISTS ko_my_tx");
  Exec("CREATE TABLE ko_my_tx (id INT PRIMARY KEY) ENGINE=InnoDB");
  ASSERT_TRUE(conn_->Begin(Bg()));
  Exec("INSERT INTO ko_my_tx VALUES (1)");
  ASSERT_TRUE(conn_->Rollback(Bg()));
  EXPECT_EQ(One("SELECT COUNT(*) FROM ko_my_tx"), Value::Int(0));
  ASSERT_TRUE(conn_->Begin(Bg()));
  Exec("INSERT INTO ko_my_tx VALUES (2)");
  ASSERT_TRUE(conn_->Commit(Bg()));
  EXPECT_EQ(One("SELECT COUNT(*) FROM ko_my_tx"), Value::Int(1));

  // Through the pool: a transaction dropped without a commit is undone, and
  // a statement of it that fails leaves the rest to the caller's rollback.
  auto pool = Pool::Open(NewDriver(), dsn_);
  {
    auto tx = pool->Begin(Bg());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec(Bg(), "INSERT INTO ko_my_tx VALUES (3)"));
    EXPECT_FALSE((*tx)->Exec(Bg(), "INSERT INTO ko_my_tx VALUES (2)"));  // duplicate key
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM ko_my_tx"), Value::Int(1));
  {
    auto tx = pool->Begin(Bg());
    ASSERT_TRUE(tx);
    std::vector<Value> args = {Value::Int(4)};
    ASSERT_TRUE((*tx)->Exec(Bg(), "INSERT INTO ko_my_tx VALUES (?)", args));
    ASSERT_TRUE((*tx)->Commit(Bg()));
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM ko_my_tx"), Value::Int(2));
  ASSERT_TRUE(pool->Close());
  Exec("DROP TABLE ko_my_tx");
}

// A cancelled run stops the statement on the server, reports the
// cancellation and never reuses the session.
TEST_F(MysqlDb, CancellationKillsTheRunningQuery) {
  using Call = std::function<Result<void>(MysqlConn&, const Context&)>;
  auto drain = [](Result<std::unique_ptr<Rows>> r) -> Result<void> {
    KO_TRY(auto rows, std::move(r));
    while (true) {
      KO_TRY(bool more, rows->Next());
      if (!more) return {};
    }
  };
  std::vector<Value> long_sleep = {Value::Int(300)};
  const std::pair<const char*, Call> calls[] = {
      {"query, binary", [&](MysqlConn& c, const Context& ctx) {
         return drain(c.Query(ctx, "SELECT SLEEP(300)", {}));
       }},
      {"query, text", [&](MysqlConn& c, const Context& ctx) {
         return drain(c.QueryText(ctx, "SELECT SLEEP(300)"));
       }},
      {"query with argument", [&](MysqlConn& c, const Context& ctx) {
         return drain(c.Query(ctx, "SELECT SLEEP(?)", long_sleep));
       }},
      {"exec", [&](MysqlConn& c, const Context& ctx) -> Result<void> {
         KO_TRY(c.Exec(ctx, "DO SLEEP(300)", {}));
         return {};
       }},
      {"exec with argument", [&](MysqlConn& c, const Context& ctx) -> Result<void> {
         KO_TRY(c.Exec(ctx, "DO SLEEP(?)", long_sleep));
         return {};
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto conn = Open(dsn_);
    ASSERT_NE(conn, nullptr);
    unsigned long id = conn->ThreadId();
    auto ctx = Context::WithCancel(Context::Background());
    // Cancelled once the server is seen running the statement, however
    // slow the build: a cancellation before the call would test nothing.
    std::thread canceller([this, ctx, id] {
      std::vector<Value> arg = {Value::Uint(id)};
      for (auto until = Clock::now() + 30s; Clock::now() < until;
           std::this_thread::sleep_for(5ms)) {
        if (One("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND "
                "INFO LIKE '%SLEEP%'",
                arg) == Value::Int(1)) {
          break;
        }
      }
      ctx->Cancel();
    });
    auto start = Clock::now();
    auto r = call(*conn, *ctx);
    auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "context canceled");
    EXPECT_LT(took, 60s);
    EXPECT_FALSE(conn->Healthy());
    // The server stops the statement (the KILL takes effect a moment after
    // the client was answered): the session goes idle long before the
    // statement's 300 s are up.
    std::vector<Value> arg = {Value::Uint(id)};
    Value sleeping;
    for (auto until = Clock::now() + 60s; Clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      sleeping = One("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND "
                     "INFO LIKE '%SLEEP%'",
                     arg);
      if (sleeping == Value::Int(0)) break;
    }
    EXPECT_EQ(sleeping, Value::Int(0));
  }

  // A context cancelled before the call runs nothing and spoils nothing.
  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  auto r = conn_->Query(*done, "SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_TRUE(conn_->Healthy());

  // Cancelling in the middle of a stream stops it at the next row.
  auto ctx = Context::WithCancel(Context::Background());
  auto rows = conn_->Query(*ctx,
                           "SELECT a.seq FROM seq_1_to_1000 a, seq_1_to_1000 b", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE(*(*rows)->Next());
  ctx->Cancel();
  auto next = (*rows)->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "context canceled");
  ASSERT_TRUE((*rows)->Close());
  EXPECT_FALSE(conn_->Healthy());
}

TEST_F(MysqlDb, ConnectionErrorsNeverShowThePassword) {
  MysqlDriver driver;
  auto wrong = driver.Connect(Bg(), DsnWith("Wr0ngPa55word"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("Access denied"), std::string::npos)
      << wrong.error().Message();
  EXPECT_EQ(wrong.error().Message().find("Wr0ngPa55word"), std::string::npos);

  auto refused = driver.Connect(Bg(), "kelpotter:Wr0ngPa55word@tcp(127.0.0.1:1)/x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("ERROR 2002"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("Wr0ngPa55word"), std::string::npos);

  auto malformed = driver.Connect(Bg(), "mysql://kelpotter:Wr0ngPa55word@127.0.0.1:99999/x");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Message(), "invalid mysql connection string: invalid port \"99999\"");

  // The test server offers no TLS: asking for it fails (verified or not),
  // preferring it falls back to a plain session.
  for (const char* required : {"tls=true", "tls=skip-verify"}) {
    auto tls = driver.Connect(Bg(), DsnWith(cfg_.password, required));
    ASSERT_FALSE(tls) << required;
    EXPECT_EQ(tls.error().Message().find(cfg_.password + "@"), std::string::npos);
  }
  auto preferred = driver.Connect(Bg(), DsnWith(cfg_.password, "tls=preferred&read-timeout=30s"));
  ASSERT_TRUE(preferred) << preferred.error().Message();
}

TEST_F(MysqlDb, UnixSocketForm) {
  std::string socket = EnvOrEmpty("KELPOTTER_TEST_MYSQL_SOCKET");
  ASSERT_FALSE(socket.empty()) << "KELPOTTER_TEST_MYSQL_SOCKET is not set";
  auto conn = Open(cfg_.user + ":" + cfg_.password + "@unix(" + socket + ")/" + cfg_.database);
  ASSERT_NE(conn, nullptr);
  auto t = ReadAll(conn->Query(Bg(), "SELECT @@session.time_zone, DATABASE()", {}));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->rows[0][0], Value::Text("+00:00"));
  EXPECT_EQ(t->rows[0][1], Value::Text(cfg_.database));
}

TEST_F(MysqlDb, NewOpensAPingedClient) {
  auto client = New(dsn_);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->Driver(), "mysql");
  EXPECT_TRUE((*client)->Close());

  auto bad = New(DsnWith("Wr0ngPa55word"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("Access denied"), std::string::npos);
  EXPECT_EQ(bad.error().Message().find("Wr0ngPa55word"), std::string::npos);
}

}  // namespace
}  // namespace kelpotter::datasource::mysql
