// Against the live server of KELPOTTER_TEST_POSTGRES_DSN. Tables are named
// ko_pgdrv_* and dropped again.
#include <libpq-fe.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/context.h"
#include "base/testing/background.h"
#include "base/testing/gate.h"
#include "datasource/postgres/internal.h"
#include "datasource/postgres/postgres.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::datasource::postgres {
namespace {

using namespace std::chrono_literals;

std::string TestDsn() { return testing::LiveDSN(testing::kLivePostgres); }

using base::testing::Bg;

std::unique_ptr<Conn> MustConnect(const std::string& dsn = TestDsn()) {
  auto c = NewDriver()->Connect(Bg(), dsn);
  if (!c) ADD_FAILURE() << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Reads every row of a query: one vector of values per row. With a page
// size, as a read bounded to that many rows.
std::vector<std::vector<Value>> All(Conn& c, const std::string& sql, std::vector<Value> args = {},
                                    int64_t page = 0) {
  std::vector<std::vector<Value>> out;
  auto rows = page > 0 ? c.QueryBounded(Bg(), sql, args, page) : c.Query(Bg(), sql, args);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().Message();
    return out;
  }
  for (;;) {
    auto more = (*rows)->Next();
    if (!more) {
      ADD_FAILURE() << sql << ": " << more.error().Message();
      break;
    }
    if (!*more) break;
    auto cur = (*rows)->Current();
    out.emplace_back(cur.begin(), cur.end());
  }
  EXPECT_TRUE((*rows)->Close());
  return out;
}

Value One(Conn& c, const std::string& sql, std::vector<Value> args = {}) {
  auto rows = All(c, sql, std::move(args));
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << sql << ": expected one value";
    return Value();
  }
  return rows[0][0];
}

void MustExec(Conn& c, const std::string& sql) {
  auto r = c.Exec(Bg(), sql, {});
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

// Whether the connection is inside a transaction: only there does the
// server take a savepoint.
bool InTransaction(Conn& c) {
  if (!c.Exec(Bg(), "SAVEPOINT ko_pgdrv_probe", {})) return false;
  EXPECT_TRUE(c.Exec(Bg(), "RELEASE SAVEPOINT ko_pgdrv_probe", {}));
  return true;
}

// Reads a result to its end: the rows seen and the error that ended it,
// if any.
struct ReadOut {
  int64_t rows = 0;
  std::optional<Error> error;
};
ReadOut ReadToEnd(Result<std::unique_ptr<Rows>> rows) {
  ReadOut out;
  if (!rows) {
    out.error = rows.error();
    return out;
  }
  for (;;) {
    auto more = (*rows)->Next();
    if (!more) {
      out.error = more.error();
      return out;
    }
    if (!*more) return out;
    ++out.rows;
  }
}

// Page sizes the value tests read with: streamed, and as pages of one
// chunk and of several.
constexpr int64_t kReadsOfEveryKind[] = {0, 10, 5000};

class PostgresConn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(TestDsn().empty());
    conn_ = MustConnect();
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    if (conn_ && conn_->Healthy()) {
      for (const auto& t : tables_) (void)conn_->Exec(Bg(), "DROP TABLE IF EXISTS " + t, {});
      for (const auto& t : types_) (void)conn_->Exec(Bg(), "DROP TYPE IF EXISTS " + t, {});
    }
  }
  void Table(const std::string& name, const std::string& columns) {
    tables_.push_back(name);
    MustExec(*conn_, "DROP TABLE IF EXISTS " + name);
    MustExec(*conn_, "CREATE TABLE " + name + " (" + columns + ")");
  }
  std::unique_ptr<Conn> conn_;
  std::vector<std::string> tables_;
  std::vector<std::string> types_;
};

// A URI naming the same server and database as the key=value test string.
std::string TestUri() {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(TestDsn().c_str(), &err);
  if (err) PQfreemem(err);
  std::string host, port, user, db;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword;
    if (k == "host") host = o->val;
    if (k == "port") port = o->val;
    if (k == "user") user = o->val;
    if (k == "dbname") db = o->val;
  }
  PQconninfoFree(opts);
  return "postgresql://" + user + ":not-checked@" + host + ":" + port + "/" + db + "?sslmode=disable";
}

TEST_F(PostgresConn, ConnectsWithBothFormsAndSetsTheSession) {
  EXPECT_TRUE(conn_->Ping(Bg()));
  EXPECT_TRUE(conn_->Healthy());
  auto uri = MustConnect(TestUri());
  ASSERT_NE(uri, nullptr);
  EXPECT_TRUE(uri->Ping(Bg()));

  // The user's own startup options stay; the session settings win over them.
  auto own = MustConnect(TestDsn() + " client_encoding=LATIN1 options='-c search_path=ko_pgdrv_x -c TimeZone=Europe/Paris'");
  ASSERT_NE(own, nullptr);
  for (Conn* c : {conn_.get(), uri.get(), own.get()}) {
    EXPECT_EQ(One(*c, "SHOW TimeZone"), Value::Text("UTC"));
    EXPECT_EQ(One(*c, "SHOW client_encoding"), Value::Text("UTF8"));
    EXPECT_EQ(One(*c, "SHOW DateStyle"), Value::Text("ISO, MDY"));
  }
  EXPECT_EQ(One(*own, "SHOW search_path"), Value::Text("ko_pgdrv_x"));
}

TEST(PostgresConnect, ErrorsNeverShowThePassword) {
  struct Case {
    std::string dsn;
    std::string password;
  } cases[] = {
      {"postgres://u:Sup3r%zzSecret@127.0.0.1:1/db", "Sup3r"},
      {"postgresql://u:Sup3r@Secret@127.0.0.1:1/db", "Secret"},
      {"postgres://u:Sup3rSecret@[::1/db", "Sup3rSecret"},
      {"postgres://u:pw@127.0.0.1:1/db?password=Sup3rSecret&bogus=1", "Sup3rSecret"},
      {"host=127.0.0.1 port=1 password=Sup3rSecret bogus=1", "Sup3rSecret"},
      {"host=127.0.0.1 port=1 password='Sup3r Secret", "Sup3r"},
      {"host=127.0.0.1 port=1 password=Sup3rSecret connect_timeout=2", "Sup3rSecret"},
      {"postgres://u:Sup3rSecret@127.0.0.1:1/db?sslmode=bad", "Sup3rSecret"},
  };
  for (const auto& c : cases) {
    auto conn = NewDriver()->Connect(Bg(), c.dsn);
    ASSERT_FALSE(conn) << c.dsn;
    std::string msg = conn.error().Message();
    EXPECT_FALSE(msg.empty());
    EXPECT_EQ(msg.find(c.password), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
}

TEST_F(PostgresConn, TypeNames) {
  MustExec(*conn_, "DROP TYPE IF EXISTS ko_pgdrv_mood CASCADE");
  MustExec(*conn_, "CREATE TYPE ko_pgdrv_mood AS ENUM ('sad', 'ok')");
  types_.push_back("ko_pgdrv_mood");
  Table("ko_pgdrv_types",
        "a int2, b int4, c int8, d numeric(10,2), e varchar(5), f char(3), g text, h timestamptz, "
        "i timestamp, j date, k bytea, l bool, m float4, n float8, o uuid, p jsonb, q ko_pgdrv_mood, "
        "r int4[], s money, t interval");
  // The enum's name comes from pg_type on the first read, then the cache.
  for (int round = 0; round < 2; ++round) {
    auto rows = conn_->Query(Bg(), "SELECT * FROM ko_pgdrv_types WHERE 1 = 0", {});
    ASSERT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> names, types;
    for (const auto& m : (*rows)->Columns()) {
      names.push_back(m.name);
      types.push_back(m.database_type);
      EXPECT_TRUE(m.nullable);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"INT2", "INT4", "INT8", "NUMERIC", "VARCHAR",
                                               "BPCHAR", "TEXT", "TIMESTAMPTZ", "TIMESTAMP", "DATE",
                                               "BYTEA", "BOOL", "FLOAT4", "FLOAT8", "UUID", "JSONB",
                                               "ENUM", "_INT4", "MONEY", "INTERVAL"}));
    EXPECT_EQ(names.front(), "a");
    auto next = (*rows)->Next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
  }
  // The connection is free again after the lookup.
  EXPECT_EQ(One(*conn_, "SELECT 1"), Value::Int(1));
}

TEST_F(PostgresConn, BuiltinTypeTableAgreesWithTheCatalogue) {
  auto rows = All(*conn_, "SELECT oid::int8, upper(typname::text) FROM pg_type WHERE oid < 10000");
  int known = 0;
  for (const auto& r : rows) {
    const char* name = internal::BuiltinTypeName(static_cast<internal::TypeOid>(r[0].as_int()));
    if (name == nullptr) continue;
    ++known;
    EXPECT_EQ(name, r[1].as_text()) << r[0].as_int();
  }
  EXPECT_GT(known, 80);
}

Instant UtcAt(int64_t seconds, int32_t nanos = 0) {
  Instant t;
  t.seconds = seconds;
  t.nanos = nanos;
  return t;
}

TEST_F(PostgresConn, ValueKindsOfEveryType) {
  Table("ko_pgdrv_kinds",
        "b bool, i2 int2, i4 int4, i8 int8, o oid, f4 float4, f8 float8, nu numeric(12,3), mo money, "
        "ch char(4), vc varchar(9), tx text, nm name, uu uuid, js json, jb jsonb, x xml, by bytea, "
        "tz timestamptz, ts timestamp, d date, t time, ttz timetz, iv interval, arr int4[]");
  MustExec(*conn_,
           "INSERT INTO ko_pgdrv_kinds VALUES (true, -32768, 2147483647, -9223372036854775808, "
           "4294967295, 0.1, 1234567.125, 1.500, 12.5, 'ab', 'héllo', 'line\nbreak', 'nm', "
           "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{\"a\": 1}', '{\"b\": 2}', '<x/>', '\\x00ff', "
           "'2024-03-01 14:00:00.25+02', '2024-03-01 12:00:00', '2024-03-01', '12:34:56.5', "
           "'12:00:00+02', '1 day 02:00:00', '{1,2}')");
  MustExec(*conn_, "INSERT INTO ko_pgdrv_kinds DEFAULT VALUES");
  std::vector<Value> want = {
      Value::Bool(true), Value::Int(-32768), Value::Int(2147483647),
      Value::Int(std::numeric_limits<int64_t>::min()), Value::Uint(4294967295u), Value::Float32(0.1f),
      Value::Float64(1234567.125), Value::Text("1.500"), Value::Text("12.50"),  // money: its number
      Value::Text("ab"),  // a char(4) without its pad spaces
      Value::Text("héllo"), Value::Text("line\nbreak"), Value::Text("nm"),
      Value::Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), Value::Text("{\"a\": 1}"),
      Value::Text("{\"b\": 2}"), Value::Text("<x/>"), Value::FromBytes(std::string("\x00\xff", 2)),
      Value::FromInstant(UtcAt(1709294400, 250000000)), Value::FromInstant(UtcAt(1709294400)),
      Value::FromInstant(UtcAt(1709251200)), Value::Text("12:34:56.5"), Value::Text("12:00:00+02"),
      Value::Text("1 day 02:00:00"), Value::Text("{1,2}")};
  for (int64_t page : kReadsOfEveryKind) {
    SCOPED_TRACE(page);
    auto rows = All(*conn_, "SELECT * FROM ko_pgdrv_kinds ORDER BY b NULLS LAST", {}, page);
    ASSERT_EQ(rows.size(), 2u);
    const auto& r = rows[0];
    ASSERT_EQ(r.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r[i], want[i]) << "column " << i;
    for (const auto& v : rows[1]) EXPECT_TRUE(v.is_null());
  }
}

TEST_F(PostgresConn, InfinitiesAndEraBoundaries) {
  for (int64_t page : kReadsOfEveryKind) {
    SCOPED_TRACE(page);
    auto rows = All(*conn_,
                    "SELECT 'infinity'::timestamptz, '-infinity'::timestamp, 'infinity'::date, "
                    "'0044-03-15 10:00:00 BC'::timestamptz, '0001-01-01 BC'::date, "
                    "'294276-12-31 23:59:59.999999'::timestamp, 'NaN'::float8, '-Infinity'::float4",
                    {}, page);
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(r[0], Value::Text("infinity"));
    EXPECT_EQ(r[1], Value::Text("-infinity"));
    EXPECT_EQ(r[2], Value::Text("infinity"));
    ASSERT_EQ(r[3].kind(), Value::Kind::kInstant);
    EXPECT_EQ(base::ToCivil(r[3].as_instant()).year, -43);
    ASSERT_EQ(r[4].kind(), Value::Kind::kInstant);
    EXPECT_EQ(base::ToCivil(r[4].as_instant()).year, 0);
    ASSERT_EQ(r[5].kind(), Value::Kind::kInstant);
    EXPECT_EQ(r[5].as_instant().nanos, 999999000);
    EXPECT_TRUE(std::isnan(r[6].as_float64()));
    EXPECT_EQ(r[7], Value::Float32(-std::numeric_limits<float>::infinity()));
    // Each binds back to the value it was read from.
    const char* types[] = {"timestamptz", "timestamp", "date", "timestamptz", "date", "timestamp"};
    for (int i = 0; i < 6; ++i) {
      Value back = One(*conn_, std::string("SELECT $1::") + types[i], {r[i]});
      EXPECT_EQ(back, r[i]) << types[i];
  }
  }
}

TEST_F(PostgresConn, ArgumentsOfEveryKindRoundTrip) {
  Instant plus_two = UtcAt(1709294400, 123456000);
  plus_two.offset = 7200;
  plus_two.zone = "";
  struct Case {
    Value arg;
    const char* cast;
    Value want;
  } cases[] = {
      {Value::Null(), "int4", Value::Null()},
      {Value::Bool(true), "bool", Value::Bool(true)},
      {Value::Bool(false), "bool", Value::Bool(false)},
      {Value::Int(std::numeric_limits<int64_t>::min()), "int8",
       Value::Int(std::numeric_limits<int64_t>::min())},
      {Value::Int(-7), "int2", Value::Int(-7)},
      {Value::Uint(4294967295u), "oid", Value::Uint(4294967295u)},
      {Value::Uint(std::numeric_limits<uint64_t>::max()), "numeric",
       Value::Text("18446744073709551615")},
      {Value::Float32(0.1f), "float4", Value::Float32(0.1f)},
      {Value::Float64(0.1), "float8", Value::Float64(0.1)},
      {Value::Float64(1.0 / 3.0), "float8", Value::Float64(1.0 / 3.0)},
      {Value::Float64(-std::numeric_limits<double>::infinity()), "float8",
       Value::Float64(-std::numeric_limits<double>::infinity())},
      {Value::Float64(5e-324), "float8", Value::Float64(5e-324)},
      {Value::Text("héllo 'quoted' \\ back"), "text", Value::Text("héllo 'quoted' \\ back")},
      {Value::Text(""), "text", Value::Text("")},
      {Value::Text("1.50"), "numeric", Value::Text("1.50")},
      // A text argument is bytea's input form; a byte string its bytes.
      {Value::Text("\\x00ff"), "bytea", Value::FromBytes(std::string("\x00\xff", 2))},
      {Value::FromBytes(std::string("\0\xff\x01", 3)), "bytea",
       Value::FromBytes(std::string("\0\xff\x01", 3))},
      {Value::FromInstant(plus_two), "timestamptz", Value::FromInstant(UtcAt(1709294400, 123456000))},
      // A zoneless column stores the UTC wall clock.
      {Value::FromInstant(plus_two), "timestamp", Value::FromInstant(UtcAt(1709294400, 123456000))},
      {Value::FromInstant(UtcAt(1709294400)), "date", Value::FromInstant(UtcAt(1709251200))},
      {Value::FromInstant(UtcAt(1709294400)), "text", Value::Text("2024-03-01 12:00:00+00:00")},
      {Value::Other("{1,2}"), "int4[]", Value::Text("{1,2}")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(One(*conn_, std::string("SELECT $1::") + c.cast, {c.arg}), c.want) << c.cast;
  }
  // Through a table, several arguments in one statement.
  Table("ko_pgdrv_args", "id int4, f8 float8, t text, b bytea, tz timestamptz");
  std::vector<Value> args = {Value::Int(1), Value::Float64(1e300), Value::Text("x"),
                             Value::FromBytes("ab"), Value::FromInstant(plus_two)};
  auto n = conn_->Exec(Bg(), "INSERT INTO ko_pgdrv_args VALUES ($1, $2, $3, $4, $5)", args);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto rows = All(*conn_, "SELECT * FROM ko_pgdrv_args WHERE id = $1 AND t = $2",
                  {Value::Int(1), Value::Text("x")});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], Value::Float64(1e300));
  EXPECT_EQ(rows[0][3], Value::FromBytes("ab"));
  EXPECT_EQ(rows[0][4], Value::FromInstant(UtcAt(1709294400, 123456000)));
}

TEST_F(PostgresConn, TextWithANulByteIsRefusedNotCut) {
  auto r = conn_->Query(Bg(), "SELECT $1::text", std::vector<Value>{Value::Text(std::string("a\0b", 3))});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("NUL"), std::string::npos);
  EXPECT_EQ(One(*conn_, "SELECT 1"), Value::Int(1));
}

TEST_F(PostgresConn, ServerErrorsAndRowsAffected) {
  Table("ko_pgdrv_rows", "id int4 PRIMARY KEY, v text");
  auto n = conn_->Exec(Bg(), "INSERT INTO ko_pgdrv_rows SELECT g, 'v' FROM generate_series(1, 5) g", {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5);
  n = conn_->Exec(Bg(), "UPDATE ko_pgdrv_rows SET v = $1 WHERE id > $2",
                  std::vector<Value>{Value::Text("w"), Value::Int(2)});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  n = conn_->Exec(Bg(), "DELETE FROM ko_pgdrv_rows WHERE id = $1", std::vector<Value>{Value::Int(9)});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // Several statements in one text without arguments; the last one counts.
  n = conn_->Exec(Bg(), "UPDATE ko_pgdrv_rows SET v = 'a'; DELETE FROM ko_pgdrv_rows WHERE id < 3", {});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);

  n = conn_->Exec(Bg(), "INSERT INTO ko_pgdrv_rows VALUES (3, 'dup')", {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(),
            "ERROR: duplicate key value violates unique constraint \"ko_pgdrv_rows_pkey\": Key "
            "(id)=(3) already exists (SQLSTATE 23505)");
  auto q = conn_->Query(Bg(), "SELECT * FROM ko_pgdrv_missing", {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(),
            "ERROR: relation \"ko_pgdrv_missing\" does not exist (SQLSTATE 42P01)");
  // An error in the middle of a stream ends it with that error.
  auto rows = conn_->Query(Bg(), "SELECT 10 / (3 - g) FROM generate_series(1, 5) g", {});
  ASSERT_TRUE(rows);
  int seen = 0;
  Result<bool> more;
  while ((more = (*rows)->Next()) && *more) ++seen;
  EXPECT_EQ(seen, 2);
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().Message().find("division by zero"), std::string::npos);
  EXPECT_TRUE(conn_->Healthy());
  EXPECT_EQ(One(*conn_, "SELECT count(*) FROM ko_pgdrv_rows"), Value::Int(3));
}

// A sanitizer's allocator holds freed blocks back on purpose (to catch a
// use after free) and its checks slow every call several times over: the
// memory bound and the bound on the time of a cancelled stream hold only
// without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(PostgresConn, StreamsALargeResultRowByRow) {
  // 400 MB of rows in all: held whole, the process would grow by as much.
  long before = ResidentKiB();
  auto rows = conn_->Query(Bg(), "SELECT g, repeat('x', 1000) FROM generate_series(1, 400000) g", {});
  ASSERT_TRUE(rows) << rows.error().Message();
  int64_t count = 0, sum = 0;
  long peak = before;
  for (;;) {
    auto more = (*rows)->Next();
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    auto cur = (*rows)->Current();
    ++count;
    sum += cur[0].as_int();
    ASSERT_EQ(cur[1].as_text().size(), 1000u);
    if (count % 50000 == 0) peak = std::max(peak, ResidentKiB());
  }
  EXPECT_EQ(count, 400000);
  EXPECT_EQ(sum, int64_t{400000} * 400001 / 2);
  if (!kSanitized) {
    EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
  }

  // The first rows arrive while the server cannot yet produce row 3.
  auto holder = MustConnect();
  MustExec(*holder, "SELECT pg_advisory_lock(734101)");
  base::testing::Gate gate([&] { MustExec(*holder, "SELECT pg_advisory_unlock(734101)"); });
  auto slow = conn_->Query(Bg(),
                           "SELECT g, repeat('y', 20000), CASE WHEN g = 3 THEN "
                           "pg_advisory_xact_lock(734101)::text END FROM generate_series(1, 4) g",
                           {});
  ASSERT_TRUE(slow);
  auto first = (*slow)->Next();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(gate.Open()) << "the first row came only with the whole result";
  int64_t rest = 0;
  for (auto more = (*slow)->Next(); more && *more; more = (*slow)->Next()) ++rest;
  EXPECT_EQ(rest, 3);
}

TEST_F(PostgresConn, EarlyCloseLeavesTheConnectionUsable) {
  const std::string big = "SELECT g FROM generate_series(1, 5000000) g";
  // Row 5 waits for a lock a second session holds: a close that read the
  // rest instead of cancelling could return only once the gate opened. The
  // rows are wider than the server's send buffer, so that rows 1 to 3 have
  // left it whole before row 5 is made.
  const std::string gated =
      "SELECT g, repeat('y', 9000), CASE WHEN g = 5 THEN pg_advisory_xact_lock(734102)::text END "
      "FROM generate_series(1, 10) g";
  auto holder = MustConnect();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    MustExec(*holder, "SELECT pg_advisory_lock(734102)");
    base::testing::Gate gate([&] { MustExec(*holder, "SELECT pg_advisory_unlock(734102)"); });
    auto rows = conn_->Query(Bg(), gated, {});
    ASSERT_TRUE(rows);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*rows)->Next());
    EXPECT_EQ((*rows)->Current()[0], Value::Int(3));
    if (round == 2) {
      rows->reset();  // the destructor closes too
    } else {
      ASSERT_TRUE((*rows)->Close());
      ASSERT_TRUE((*rows)->Close());  // idempotent
      auto after = (*rows)->Next();
      ASSERT_TRUE(after);
      EXPECT_FALSE(*after);
    }
    EXPECT_TRUE(gate.Open()) << "the rest was read, not cancelled";
    EXPECT_TRUE(conn_->Healthy());
    EXPECT_EQ(One(*conn_, "SELECT 42"), Value::Int(42));
  }

  // Inside a transaction a cancel would abort it: the rest is read instead.
  Table("ko_pgdrv_early", "id int4");
  ASSERT_TRUE(conn_->Begin(Bg()));
  MustExec(*conn_, "INSERT INTO ko_pgdrv_early VALUES (1)");
  {
    auto rows = conn_->Query(Bg(), "SELECT g FROM generate_series(1, 200000) g", {});
    ASSERT_TRUE(rows);
    ASSERT_TRUE((*rows)->Next());
    ASSERT_TRUE((*rows)->Close());
  }
  MustExec(*conn_, "INSERT INTO ko_pgdrv_early VALUES (2)");
  ASSERT_TRUE(conn_->Commit(Bg()));
  EXPECT_EQ(One(*conn_, "SELECT count(*) FROM ko_pgdrv_early"), Value::Int(2));

  // A second command while a stream is open is refused, not interleaved.
  auto open = conn_->Query(Bg(), big, {});
  ASSERT_TRUE(open);
  auto clash = conn_->Exec(Bg(), "SELECT 1", {});
  EXPECT_FALSE(clash);
  ASSERT_TRUE((*open)->Close());
  EXPECT_EQ(One(*conn_, "SELECT 1"), Value::Int(1));
}

TEST_F(PostgresConn, APageIsReadWholeInItsOrder) {
  // Rows in the table, the page's bound: empty, within one chunk, on a
  // chunk's edge, over several chunks, and one over the most fetches.
  struct Case {
    int64_t rows, page;
  };
  for (Case c : {Case{0, 10}, Case{5, 10}, Case{1000, 1000}, Case{2500, 2500}, Case{2499, 2500},
                 Case{70001, 70000}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, page of " << c.page);
    auto rows = All(*conn_,
                    "SELECT g, 'v' || g FROM generate_series(1, $1::int8) g ORDER BY g LIMIT $2",
                    {Value::Int(c.rows), Value::Int(c.page)}, c.page);
    const int64_t want = std::min(c.rows, c.page);
    ASSERT_EQ(static_cast<int64_t>(rows.size()), want);
    for (int64_t i = 0; i < want; ++i) {
      ASSERT_EQ(rows[i][0], Value::Int(i + 1));
      ASSERT_EQ(rows[i][1], Value::Text("v" + std::to_string(i + 1)));
    }
    EXPECT_FALSE(InTransaction(*conn_));
  }
  auto empty = conn_->QueryBounded(Bg(), "SELECT 1::int4 AS one WHERE false", {}, 10);
  ASSERT_TRUE(empty) << empty.error().Message();
  ASSERT_EQ((*empty)->Columns().size(), 1u);
  EXPECT_EQ((*empty)->Columns()[0].name, "one");
  EXPECT_EQ((*empty)->Columns()[0].database_type, "INT4");

  // Inside a transaction the page reads in it and leaves it open.
  Table("ko_pgdrv_page", "id int4");
  ASSERT_TRUE(conn_->Begin(Bg()));
  MustExec(*conn_, "INSERT INTO ko_pgdrv_page SELECT generate_series(1, 1500)");
  EXPECT_EQ(All(*conn_, "SELECT id FROM ko_pgdrv_page ORDER BY id LIMIT 2000", {}, 2000).size(), 1500u);
  EXPECT_TRUE(InTransaction(*conn_));
  ASSERT_TRUE(conn_->Rollback(Bg()));
  EXPECT_EQ(One(*conn_, "SELECT count(*) FROM ko_pgdrv_page"), Value::Int(0));
}

TEST_F(PostgresConn, APageThatFailsFailsItsRead) {
  // The error of a page is the one the plain query gives, whether the
  // statement is refused or fails after some of its rows came.
  for (const char* sql : {"SELECT * FROM ko_pgdrv_missing",
                          "SELECT 10 / (1500 - g) FROM generate_series(1, 3000) g"}) {
    SCOPED_TRACE(sql);
    ReadOut streamed = ReadToEnd(conn_->Query(Bg(), sql, {}));
    ASSERT_TRUE(streamed.error);
    ReadOut paged = ReadToEnd(conn_->QueryBounded(Bg(), sql, {}, 3000));
    ASSERT_TRUE(paged.error);
    EXPECT_EQ(paged.error->Message(), streamed.error->Message());
    EXPECT_LT(paged.rows, 1500);
    // The page's own transaction is gone, and the connection goes on.
    EXPECT_TRUE(conn_->Healthy());
    EXPECT_FALSE(InTransaction(*conn_));
    EXPECT_EQ(One(*conn_, "SELECT 5"), Value::Int(5));
  }

  // Inside a transaction the failure aborts it, as a failing query does.
  ASSERT_TRUE(conn_->Begin(Bg()));
  ReadOut failed = ReadToEnd(
      conn_->QueryBounded(Bg(), "SELECT 10 / (1500 - g) FROM generate_series(1, 3000) g", {}, 3000));
  ASSERT_TRUE(failed.error);
  auto refused = conn_->Query(Bg(), "SELECT 1", {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("SQLSTATE 25P02"), std::string::npos)
      << refused.error().Message();
  ASSERT_TRUE(conn_->Rollback(Bg()));
  EXPECT_EQ(One(*conn_, "SELECT 6"), Value::Int(6));
}

TEST_F(PostgresConn, APageClosedEarlyLeavesTheConnectionUsable) {
  const std::string sql = "SELECT g FROM generate_series(1, 5000) g";
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction);
    if (in_transaction) {
      ASSERT_TRUE(conn_->Begin(Bg()));
    }
    auto rows = conn_->QueryBounded(Bg(), sql, {}, 5000);
    ASSERT_TRUE(rows) << rows.error().Message();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*rows)->Next());
    EXPECT_EQ((*rows)->Current()[0], Value::Int(3));
    ASSERT_TRUE((*rows)->Close());
    ASSERT_TRUE((*rows)->Close());
    auto after = (*rows)->Next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    EXPECT_TRUE(conn_->Healthy());
    EXPECT_EQ(InTransaction(*conn_), in_transaction);
    EXPECT_EQ(One(*conn_, "SELECT 42"), Value::Int(42));
    if (in_transaction) {
      ASSERT_TRUE(conn_->Commit(Bg()));
    }
  }
  // Outside a transaction, a page the server is still sending is
  // cancelled, not waited for.
  auto start = std::chrono::steady_clock::now();
  {
    auto slow = conn_->QueryBounded(
        Bg(), "SELECT g, CASE WHEN g = 1500 THEN pg_sleep(300) END FROM generate_series(1, 3000) g",
        {}, 3000);
    ASSERT_TRUE(slow) << slow.error().Message();
    ASSERT_TRUE((*slow)->Next());
    ASSERT_TRUE((*slow)->Close());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(conn_->Healthy());
  EXPECT_FALSE(InTransaction(*conn_));
  EXPECT_EQ(One(*conn_, "SELECT 43"), Value::Int(43));

  // A second command while a page is open is refused, not interleaved.
  auto open = conn_->QueryBounded(Bg(), sql, {}, 5000);
  ASSERT_TRUE(open);
  EXPECT_FALSE(conn_->Exec(Bg(), "SELECT 1", {}));
  open->reset();
  EXPECT_EQ(One(*conn_, "SELECT 1"), Value::Int(1));
}

int PreparedCount(Conn& c) {
  return static_cast<int>(One(c, "SELECT count(*) FROM pg_prepared_statements").as_int());
}

TEST_F(PostgresConn, PreparedStatements) {
  Table("ko_pgdrv_prep", "id int4 PRIMARY KEY, v text, b bytea");
  int base_count = PreparedCount(*conn_);
  {
    auto ins = conn_->Prepare(Bg(), "INSERT INTO ko_pgdrv_prep VALUES ($1, $2, $3)");
    ASSERT_TRUE(ins) << ins.error().Message();
    auto sel = conn_->Prepare(Bg(), "SELECT id, v, b FROM ko_pgdrv_prep WHERE id >= $1 ORDER BY id");
    ASSERT_TRUE(sel);
    EXPECT_EQ(PreparedCount(*conn_), base_count + 2);
    for (int i = 1; i <= 3; ++i) {
      auto n = (*ins)->Exec(Bg(), std::vector<Value>{Value::Int(i), Value::Text("v" + std::to_string(i)),
                                                     Value::FromBytes(std::string(1, char(i)))});
      ASSERT_TRUE(n) << n.error().Message();
      EXPECT_EQ(*n, 1);
    }
    auto dup = (*ins)->Exec(Bg(), std::vector<Value>{Value::Int(1), Value::Null(), Value::Null()});
    EXPECT_FALSE(dup);
    auto rows = (*sel)->Query(Bg(), std::vector<Value>{Value::Int(2)});
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)->Columns()[1].database_type, "TEXT");
    std::vector<Value> got;
    for (;;) {
      auto more = (*rows)->Next();
      ASSERT_TRUE(more);
      if (!*more) break;
      got.push_back((*rows)->Current()[0]);
      got.push_back((*rows)->Current()[2]);
    }
    EXPECT_EQ(got, (std::vector<Value>{Value::Int(2), Value::FromBytes("\x02"), Value::Int(3),
                                       Value::FromBytes("\x03")}));
    // A statement that dies while its result is still open is freed later.
    auto open = (*sel)->Query(Bg(), std::vector<Value>{Value::Int(1)});
    ASSERT_TRUE(open);
    ASSERT_TRUE((*open)->Next());
    sel->reset();
    ASSERT_TRUE((*open)->Close());
  }
  EXPECT_EQ(PreparedCount(*conn_), base_count);
  auto bad = conn_->Prepare(Bg(), "SELECT * FROM ko_pgdrv_nope WHERE id = $1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("42P01"), std::string::npos);
}

// A run of prepared statements goes out in one pipeline: each one's count
// comes back in order, a failing one fails the run with the server's error
// (the transaction then rolls back whole), and the connection serves the
// next call either way.
TEST_F(PostgresConn, RunOfStatementsGivesEachCountInOrder) {
  Table("ko_pgdrv_run", "id int4 PRIMARY KEY, v text");
  MustExec(*conn_, "INSERT INTO ko_pgdrv_run VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  auto upd = conn_->Prepare(Bg(), "UPDATE ko_pgdrv_run SET v = $2 WHERE id >= $1");
  auto ins = conn_->Prepare(Bg(), "INSERT INTO ko_pgdrv_run VALUES ($1, $2)");
  ASSERT_TRUE(upd && ins);
  const Value two_up[] = {Value::Int(2), Value::Text("x")};
  const Value none[] = {Value::Int(9), Value::Text("y")};
  const Value four[] = {Value::Int(4), Value::Text("d")};
  const Value dup[] = {Value::Int(1), Value::Text("again")};

  ASSERT_TRUE(conn_->Begin(Bg()));
  const StmtRun ok[] = {{upd->get(), two_up}, {upd->get(), none}, {ins->get(), four}};
  auto counts = conn_->ExecRun(Bg(), ok);
  ASSERT_TRUE(counts) << counts.error().Message();
  EXPECT_EQ(*counts, (std::vector<int64_t>{2, 0, 1}));
  ASSERT_TRUE(conn_->Commit(Bg()));

  ASSERT_TRUE(conn_->Begin(Bg()));
  const StmtRun failing[] = {{upd->get(), none}, {ins->get(), dup}, {upd->get(), two_up}};
  auto failed = conn_->ExecRun(Bg(), failing);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("23505"), std::string::npos) << failed.error().Message();
  ASSERT_TRUE(conn_->Rollback(Bg()));
  EXPECT_TRUE(conn_->Healthy());
  EXPECT_EQ(One(*conn_, "SELECT string_agg(v, ',' ORDER BY id) FROM ko_pgdrv_run"),
            Value::Text("a,x,x,d"));
}

TEST_F(PostgresConn, TransactionsCommitAndRollBack) {
  Table("ko_pgdrv_tx", "id int4 PRIMARY KEY");
  ASSERT_TRUE(conn_->Begin(Bg()));
  MustExec(*conn_, "INSERT INTO ko_pgdrv_tx VALUES (1)");
  ASSERT_TRUE(conn_->Rollback(Bg()));
  EXPECT_EQ(One(*conn_, "SELECT count(*) FROM ko_pgdrv_tx"), Value::Int(0));

  ASSERT_TRUE(conn_->Begin(Bg()));
  MustExec(*conn_, "INSERT INTO ko_pgdrv_tx VALUES (1)");
  ASSERT_TRUE(conn_->Commit(Bg()));
  EXPECT_EQ(One(*conn_, "SELECT count(*) FROM ko_pgdrv_tx"), Value::Int(1));

  // A failed statement aborts the transaction: the server turns the commit
  // into a rollback, which must not read as a commit.
  ASSERT_TRUE(conn_->Begin(Bg()));
  MustExec(*conn_, "INSERT INTO ko_pgdrv_tx VALUES (2)");
  EXPECT_FALSE(conn_->Exec(Bg(), "INSERT INTO ko_pgdrv_tx VALUES (1)", {}));
  EXPECT_FALSE(conn_->Healthy()) << "an aborted transaction is not fit for the next user";
  auto commit = conn_->Commit(Bg());
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().Message(), "commit unexpectedly resulted in rollback");
  EXPECT_TRUE(conn_->Healthy());
  EXPECT_EQ(One(*conn_, "SELECT count(*) FROM ko_pgdrv_tx"), Value::Int(1));

  // A rollback runs even under a cancelled context.
  auto ctx = Context::WithCancel(Context::Background());
  ASSERT_TRUE(conn_->Begin(*ctx));
  MustExec(*conn_, "INSERT INTO ko_pgdrv_tx VALUES (3)");
  ctx->Cancel();
  EXPECT_FALSE(conn_->Commit(*ctx));
  ASSERT_TRUE(conn_->Rollback(*ctx));
  EXPECT_EQ(One(*conn_, "SELECT count(*) FROM ko_pgdrv_tx"), Value::Int(1));
}

TEST_F(PostgresConn, CancellationStopsTheCallInProgress) {
  // From another thread, during a query, an exec, a stream and a prepared
  // statement; each returns the context's error and the connection goes on.
  auto stmt = conn_->Prepare(Bg(), "SELECT pg_sleep($1)");
  ASSERT_TRUE(stmt);
  auto watcher = MustConnect();
  ASSERT_NE(watcher, nullptr);
  std::vector<Value> pid = {One(*conn_, "SELECT pg_backend_pid()")};
  enum Call { kQuery, kExec, kExecArgs, kStream, kPrepared, kPage };
  for (Call call : {kQuery, kExec, kExecArgs, kStream, kPrepared, kPage}) {
    auto ctx = Context::WithCancel(Context::Background());
    // Cancelled once the server is seen sleeping in the call, however slow
    // the build: a cancellation before the call would test nothing.
    std::thread canceller([&] {
      for (auto until = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
        if (One(*watcher, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND "
                          "wait_event = 'PgSleep'",
                pid) == Value::Int(1)) {
          break;
        }
      }
      ctx->Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Error err;
    auto capture = [&](auto&& r) {
      if (!r) err = r.error();
    };
    switch (call) {
      case kQuery:
        capture(conn_->Query(*ctx, "SELECT pg_sleep(300)", {}));
        break;
      case kExec:
        capture(conn_->Exec(*ctx, "SELECT pg_sleep(300)", {}));
        break;
      case kExecArgs:
        capture(conn_->Exec(*ctx, "SELECT pg_sleep($1)", std::vector<Value>{Value::Int(300)}));
        break;
      case kStream: {
        auto rows = conn_->Query(
            *ctx, "SELECT g, CASE WHEN g = 2 THEN pg_sleep(300) END FROM generate_series(1, 3) g", {});
        ASSERT_TRUE(rows);
        Result<bool> more;
        while ((more = (*rows)->Next()) && *more) {
        }
        capture(more);
        break;
      }
      case kPrepared:
        capture((*stmt)->Query(*ctx, std::vector<Value>{Value::Int(300)}));
        break;
      case kPage: {
        // The server sleeps in the second chunk, after the first came.
        ReadOut out = ReadToEnd(conn_->QueryBounded(
            *ctx, "SELECT g, CASE WHEN g = 1500 THEN pg_sleep(300) END FROM generate_series(1, 3000) g",
            {}, 3000));
        EXPECT_GE(out.rows, 1000);
        if (out.error) err = *out.error;
        break;
      }
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << call;
    EXPECT_EQ(err.Message(), "context canceled") << call;
    EXPECT_TRUE(conn_->Healthy()) << call;
    EXPECT_FALSE(InTransaction(*conn_)) << call;
    EXPECT_EQ(One(*conn_, "SELECT 7"), Value::Int(7)) << call;
  }

  // A deadline fires no hook; the wait notices it by itself.
  auto dl = Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now() + 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = conn_->Exec(*dl, "SELECT pg_sleep(300)", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(One(*conn_, "SELECT 8"), Value::Int(8));

  // Already cancelled: nothing is sent.
  auto done = Context::WithCancel(Context::Background());
  done->Cancel();
  auto q = conn_->Query(*done, "SELECT 1", {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "context canceled");
  EXPECT_FALSE(NewDriver()->Connect(*done, TestDsn()));
}

TEST_F(PostgresConn, ALostConnectionIsUnhealthy) {
  auto other = MustConnect();
  ASSERT_NE(other, nullptr);
  Value pid = One(*conn_, "SELECT pg_backend_pid()");
  auto killed = other->Exec(Bg(), "SELECT pg_terminate_backend($1)", std::vector<Value>{pid});
  ASSERT_TRUE(killed) << killed.error().Message();
  // The backend is gone once the server no longer lists it.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until &&
       One(*other, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid}) != Value::Int(0);) {
    std::this_thread::sleep_for(5ms);
  }
  auto r = conn_->Exec(Bg(), "SELECT 1", {});
  EXPECT_FALSE(r);
  EXPECT_FALSE(conn_->Healthy());
  EXPECT_FALSE(conn_->Ping(Bg()));
  conn_.reset();

  // A connection lost in the middle of a page fails the page's read.
  auto paged = MustConnect();
  ASSERT_NE(paged, nullptr);
  std::vector<Value> paged_pid = {One(*paged, "SELECT pg_backend_pid()")};
  std::thread killer([&] {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (One(*other, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event = 'PgSleep'",
              paged_pid) == Value::Int(1)) {
        break;
      }
    }
    (void)other->Exec(Bg(), "SELECT pg_terminate_backend($1)", paged_pid);
  });
  ReadOut out = ReadToEnd(paged->QueryBounded(
      Bg(), "SELECT g, CASE WHEN g = 1500 THEN pg_sleep(30) END FROM generate_series(1, 3000) g", {},
      3000));
  killer.join();
  EXPECT_TRUE(out.error);
  EXPECT_LT(out.rows, 3000);
  EXPECT_FALSE(paged->Healthy());
  EXPECT_FALSE(paged->Ping(Bg()));
}

TEST(PostgresNew, OpensAClientOnAPool) {
  ASSERT_FALSE(TestDsn().empty());
  auto client = New(TestDsn());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ((*client)->Driver(), "postgres");
  const Context& ctx = Bg();
  ASSERT_TRUE((*client)->ExecStatement(ctx, "DROP TABLE IF EXISTS ko_pgdrv_new"));
  ASSERT_TRUE((*client)->ExecStatement(ctx, "CREATE TABLE ko_pgdrv_new (id int8, name varchar(10), at timestamptz)"));
  auto schema = (*client)->Schema(ctx, "ko_pgdrv_new");
  ASSERT_TRUE(schema) << schema.error().Message();
  ASSERT_EQ(schema->size(), 3u);
  EXPECT_EQ((*schema)[0].DatabaseType, "INT8");
  EXPECT_EQ((*schema)[1].DatabaseType, "VARCHAR");
  EXPECT_EQ((*schema)[2].DatabaseType, "TIMESTAMPTZ");
  EXPECT_TRUE((*schema)[2].Nullable);
  EXPECT_TRUE((*client)->ExecStatement(ctx, "DROP TABLE ko_pgdrv_new"));
  EXPECT_TRUE((*client)->Close());
}

TEST(PostgresNew, ReturnsThePingErrorWithoutThePassword) {
  const std::string dsn = "host=127.0.0.1 port=1 user=u password=Sup3rSecret connect_timeout=2";
  auto client = New(dsn);
  ASSERT_FALSE(client);
  auto direct = NewDriver()->Connect(Bg(), dsn);
  ASSERT_FALSE(direct);
  EXPECT_EQ(client.error().Message(), direct.error().Message());
  EXPECT_EQ(client.error().Message().find("Sup3rSecret"), std::string::npos);
  auto bad = New("postgres://u:Sup3r%zzSecret@127.0.0.1:1/db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid percent-encoded token: \"xxxxx\"");
}

// A kept statement is prepared once for the session and found again by its
// text after its handle is gone, a rollback included; a table made anew
// under the same name meets it as it would meet a new statement, and a
// plain statement of the same text is its own and freed with its handle.
TEST_F(PostgresConn, AKeptStatementIsPreparedOncePerSession) {
  const std::string table = "ko_pgdrv_kept_" + std::to_string(getpid());
  Table(table, "id INT PRIMARY KEY, name TEXT");
  const std::string sql = "INSERT INTO " + table +
                          " (id, name) VALUES ($1::pg_catalog.int4, $2::pg_catalog.text)";
  auto prepared = [&] {
    return One(*conn_, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1",
               {Value::Text(sql)})
        .as_int();
  };
  for (int id = 1; id <= 3; ++id) {
    MustExec(*conn_, "BEGIN");
    auto stmt = conn_->PrepareKept(Bg(), sql);
    ASSERT_TRUE(stmt) << stmt.error().Message();
    auto n = (*stmt)->Exec(Bg(), std::vector<Value>{Value::Int(id), Value::Text("a")});
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1);
    MustExec(*conn_, id == 2 ? "ROLLBACK" : "COMMIT");
  }
  EXPECT_EQ(prepared(), 1);
  EXPECT_EQ(One(*conn_, "SELECT string_agg(id::text, ',' ORDER BY id) FROM " + table).as_text(),
            "1,3");
  {
    auto plain = conn_->Prepare(Bg(), sql);
    ASSERT_TRUE(plain);
    EXPECT_EQ(prepared(), 2);
  }
  MustExec(*conn_, "SELECT 1");  // frees the plain one before its next command
  EXPECT_EQ(prepared(), 1);

  Table(table, "id INT PRIMARY KEY, name VARCHAR(3)");
  auto stmt = conn_->PrepareKept(Bg(), sql);
  ASSERT_TRUE(stmt);
  auto too_long = (*stmt)->Exec(Bg(), std::vector<Value>{Value::Int(1), Value::Text("abcd")});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(),
            "ERROR: value too long for type character varying(3) (SQLSTATE 22001)");
  EXPECT_TRUE((*stmt)->Exec(Bg(), std::vector<Value>{Value::Int(1), Value::Text("abc")}));
  EXPECT_EQ(prepared(), 1);
}

TEST(PostgresPool, AStatementOutlivingItsTransactionIsFreedByTheNextHolder) {
  ASSERT_FALSE(TestDsn().empty());
  PoolLimits one;
  one.max_open = 1;
  one.max_idle = 1;
  auto pool = Pool::Open(NewDriver(), TestDsn(), one);
  auto count = [&] {
    auto rows = pool->Query(Bg(), "SELECT count(*) FROM pg_prepared_statements");
    EXPECT_TRUE(rows);
    EXPECT_TRUE((*rows)->Next());
    return (*rows)->Current()[0].as_int();
  };
  int64_t before = count();
  std::unique_ptr<Stmt> stmt;
  {
    auto tx = pool->Begin(Bg());
    ASSERT_TRUE(tx) << tx.error().Message();
    auto s = (*tx)->Prepare(Bg(), "SELECT $1::int4");
    ASSERT_TRUE(s);
    stmt = std::move(*s);
    ASSERT_TRUE((*tx)->Commit(Bg()));
  }
  stmt.reset();  // the connection is back in the pool by now
  EXPECT_EQ(count(), before);
  EXPECT_EQ(pool->OpenCount(), 1);
  EXPECT_TRUE(pool->Close());
}

}  // namespace
}  // namespace kelpotter::datasource::postgres
