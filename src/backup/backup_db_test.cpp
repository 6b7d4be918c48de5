// Undo scripts read back by the databases themselves: change a live table
// the way a sync or a dedupe would, write the undo script from the backup
// records, run it line by line, and the table must hold exactly what it
// held before, value for value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/backup.h"
#include "backup/sql.h"
#include "base/testing/background.h"
#include "datasource/client.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::backup {
namespace {

using datasource::Client;
using datasource::Row;
using datasource::Value;

using base::testing::Bg;

// Evaluates the expression once and keeps the result, so that the failure text can quote its
// error. ASSERT_TRUE returns from the enclosing function, which must therefore return void.
#define ASSERT_OK(expr)                                          \
  do {                                                           \
    auto ko_ok_ = (expr);                                        \
    ASSERT_TRUE(ko_ok_) << #expr << ": " << ko_ok_.error().Message(); \
  } while (0)

using datasource::testing::kLiveServers;
using datasource::testing::LiveServer;

// Value with its kind and exact content: floats by their bits, so that -0
// and 0 differ and NaN equals NaN.
std::string Describe(const Value& v) {
  // The prefix makes the kind part of the comparison: an integer 1 that comes back as a boolean or
  // an unsigned 1 counts as a difference, "int:1" against "bool:1" or "uint:1".
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return v.as_bool() ? "bool:1" : "bool:0";
    case Value::Kind::kInt: return "int:" + std::to_string(v.as_int());
    case Value::Kind::kUint: return "uint:" + std::to_string(v.as_uint());
    case Value::Kind::kFloat32:
      return "f32:" + std::to_string(std::bit_cast<uint32_t>(v.as_float32()));
    case Value::Kind::kFloat64:
      return "f64:" + std::to_string(std::bit_cast<uint64_t>(v.as_float64()));
    case Value::Kind::kText: return "text:" + v.as_text();
    case Value::Kind::kBytes: return "bytes:" + v.as_bytes();
    case Value::Kind::kInstant:
      return "instant:" + std::to_string(v.as_instant().seconds) + "." +
             std::to_string(v.as_instant().nanos);
    case Value::Kind::kOther: return "other:" + v.as_other();
  }
  return "?";
}

std::string DescribeRow(const Values& values) {
  std::string out;
  for (const auto& [name, v] : values) out += name + "=" + Describe(v) + "\x1f";
  return out;
}

// Gives each test its own connection to the server under test, a temporary folder for the script
// and tables that are dropped at the end. The helpers make the table, fill it, read it back and
// replay the script.
class UndoScriptTest : public ::testing::TestWithParam<LiveServer> {
 protected:
  void SetUp() override {
    client_ = datasource::testing::OpenLive(GetParam());
    ASSERT_TRUE(client_);
    char tmpl[] = "/tmp/backup_db_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // googletest calls TearDown even after a fatal failure in SetUp, so the client may be null
    // here.
    if (!client_) return;
    for (const auto& t : tables_) (void)client_->ExecStatement(Bg(), "DROP TABLE IF EXISTS " + t);
    (void)client_->Close();
  }

  bool pg() const { return GetParam().name == "postgres"; }

  // The process id in the name keeps test runs that share a server apart. The name is registered
  // before the table is made, so TearDown also covers a failed CREATE. The suffix reaches
  // PostgreSQL only; the other dialect gets utf8mb4, which the four-byte character in HostileRows
  // needs.
  std::string Table(const std::string& stem, const std::string& columns,
                    const std::string& suffix = "") {
    std::string name = "backup_" + stem + "_" + std::to_string(getpid());
    tables_.insert(tables_.begin(), name);
    Exec("DROP TABLE IF EXISTS " + name);
    Exec("CREATE TABLE " + name + " (" + columns + ")" +
         (pg() ? suffix : " DEFAULT CHARSET=utf8mb4"));
    return name;
  }
  // A failed statement ends only this helper: the test is marked as failed, but its caller goes
  // on.
  void Exec(const std::string& sql) {
    auto r = client_->ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // Column names and types of the wide table, per dialect.
  std::vector<std::pair<std::string, std::string>> Columns() const {
    // PostgreSQL has no unsigned 64-bit integer, so u is a NUMERIC with 20 digits, just enough for
    // 18446744073709551615.
    if (pg()) {
      return {{"t", "TEXT"},          {"v", "VARCHAR(200)"},     {"n", "NUMERIC(30,10)"},
              {"big", "BIGINT"},      {"dbl", "DOUBLE PRECISION"}, {"flt", "REAL"},
              {"flag", "BOOLEAN"},    {"ts", "TIMESTAMPTZ"},     {"lts", "TIMESTAMP"},
              {"d", "DATE"},          {"bin", "BYTEA"},          {"u", "NUMERIC(20,0)"}};
    }
    // The explicit NULL on lts matters: depending on server settings a plain TIMESTAMP column is
    // implicitly NOT NULL, and the row of NULLs would not go in as written.
    return {{"t", "TEXT"},       {"v", "VARCHAR(200)"}, {"n", "DECIMAL(30,10)"},
            {"big", "BIGINT"},   {"dbl", "DOUBLE"},     {"flt", "FLOAT"},
            {"flag", "BOOLEAN"}, {"ts", "DATETIME(6)"}, {"lts", "TIMESTAMP(6) NULL"},
            {"d", "DATE"},       {"bin", "BLOB"},       {"u", "BIGINT UNSIGNED"}};
  }
  std::string ColumnDefs(const std::string& id_def) const {
    std::string out = id_def;
    for (const auto& [n, t] : Columns()) out += ", " + n + " " + t;
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out{"id"};
    for (const auto& c : Columns()) out.push_back(c.first);
    return out;
  }

  // Rows full of values that a careless literal would change or turn into
  // SQL, every column with its own kind of trouble.
  std::vector<Values> HostileRows() const {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::string> texts = {
        "it's",
        "back\\slash ends with \\",
        "'; DROP TABLE x; --",
        "\\'; DROP TABLE x; --",
        "line1\nline2\r\nline3\r",
        "tab\there \x01 \x1a ctrl",
        "\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2 \xe2\x80\xa8 sep",
        "",
    };
    // PostgreSQL text cannot hold a zero byte. The length 10 is given because the constructor
    // would otherwise stop at the NUL and keep just "nul".
    if (!pg()) texts.push_back(std::string("nul\0inside", 10));
    std::vector<double> doubles = {0.1, -0.0, 1e300, std::numeric_limits<double>::denorm_min(),
                                   -123.456, 0.0};
    // NaN and the infinities go to PostgreSQL only, as MySQL and MariaDB cannot store them in a
    // DOUBLE.
    if (pg()) {
      doubles.push_back(std::nan(""));
      doubles.push_back(inf);
      doubles.push_back(-inf);
    }
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    std::vector<Values> rows;
    // One row per text and a last one of NULLs: 8 texts make 9 rows on PostgreSQL, 9 texts make 10
    // rows on the other dialect. Ids start at 1.
    for (size_t i = 0; i < texts.size() + 1; ++i) {
      Values r;
      bool nulls = i == texts.size();  // one row of NULLs but the id
      r["id"] = Value::Int(static_cast<int64_t>(i + 1));
      auto put = [&](const char* name, Value v) { r[name] = nulls ? Value::Null() : std::move(v); };
      put("t", Value::Text(texts[i % texts.size()]));
      // Shifted by three so that t and v hold different texts in one row: row 0 has "it's" in t
      // and the text at index 3 in v.
      put("v", Value::Text(texts[(i + 3) % texts.size()]));
      // The long number fills NUMERIC(30,10) completely, 20 digits before the point and 10 after,
      // so a trip through a double would lose digits.
      put("n", Value::Text(i % 2 ? "-12345678901234567890.0123456789" : "0.0000000001"));
      put("big", Value::Int(i % 2 ? std::numeric_limits<int64_t>::min()
                                  : std::numeric_limits<int64_t>::max()));
      put("dbl", Value::Float64(doubles[i % doubles.size()]));
      put("flt", Value::Float32(i % 2 ? 0.1f : 3.4e38f));
      // BOOLEAN is a TINYINT in MySQL and MariaDB, so the flag goes in as 0 or 1 there.
      put("flag", pg() ? Value::Bool(i % 2 == 0) : Value::Int(i % 2 == 0));
      if (pg()) {
        put("ts", Value::FromInstant({1709294400 + static_cast<int64_t>(i), 123456000, 0, "UTC"}));
        put("lts", Value::FromInstant({-2208988800, 999999000, 0, "UTC"}));
        put("d", Value::FromInstant({i % 2 ? -62198755200 : 0, 0, 0, "UTC"}));  // 0001 BC, 1970
        std::string hex = "\\x";
        // Builds the hex input form of BYTEA. Row i leaves out the first i bytes, so row 0 starts
        // with 00 and row 3 with 03. The unsigned type keeps bytes from 0x80 up from turning
        // negative where char is signed.
        for (unsigned char c : all_bytes.substr(i)) hex += fmt::format("{:02x}", c);
        put("bin", Value::Text(hex));
        put("u", Value::Text("18446744073709551615"));
      } else {
        put("ts", Value::Text("2024-03-01 12:00:00.123456"));
        put("lts", Value::Text("2038-01-19 03:14:07.999999"));
        // The lowest date in the range MySQL documents for DATE.
        put("d", Value::Text("1000-01-01"));
        put("bin", Value::FromBytes(all_bytes.substr(i)));
        put("u", Value::Uint(std::numeric_limits<uint64_t>::max()));
      }
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // Goes through the client's own insert and not through the SQL writer of the backup, so the
  // starting data does not depend on the code under test.
  void Insert(const std::string& table, const Values& values) {
    Row row;
    std::vector<std::string> cols;
    for (const auto& [n, v] : values) {
      row.Set(n, v, "", "");
      cols.push_back(n);
    }
    auto r = client_->InsertRow(Bg(), table, cols, row);
    ASSERT_TRUE(r) << DescribeRow(values) << ": " << r.error().Message();
  }

  // Every row's values as the database hands them back, in a fixed order.
  std::vector<std::string> Snapshot(const std::string& table) {
    std::vector<std::string> out;
    auto r = client_->StreamRows(Bg(), table, Names(), "", [&](Row& row) -> Result<void> {
      out.push_back(DescribeRow(RowValues(row)));
      return {};
    });
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed read the rows collected so far are still returned.
    EXPECT_TRUE(r) << r.error().Message();
    // Without ORDER BY the server may return rows in any order. Sorting keeps duplicates, so
    // comparing two snapshots also compares how many copies of each row there are.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Like Snapshot, but keeps the values themselves, unsorted, for building records and changes
  // from them.
  std::vector<Values> Rows(const std::string& table, const std::string& where = "") {
    std::vector<Values> out;
    auto r = client_->StreamRows(Bg(), table, Names(), where, [&](Row& row) -> Result<void> {
      out.push_back(RowValues(row));
      return {};
    });
    EXPECT_TRUE(r) << r.error().Message();
    return out;
  }

  // Runs the script the way restore does: one statement per line.
  void RunScript(const std::string& path, size_t expected_lines) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    size_t n = 0;
    // getline cuts at every line feed, so a text such as "line1\nline2" must be escaped in the
    // script: a raw line break would split the statement in two and fail here.
    while (std::getline(in, line)) {
      if (line.starts_with("--")) continue;  // commit marks
      // Session settings are run like the rest but left out of the count, so expected_lines is the
      // number of undo statements alone.
      if (!Dialect::IsSessionStatement(line)) ++n;
      auto r = client_->ExecStatement(Bg(), line);
      ASSERT_TRUE(r) << line << ": " << r.error().Message();
    }
    EXPECT_EQ(n, expected_lines);
  }

  std::unique_ptr<Client> client_;
  // Newest first, the order in which TearDown drops them.
  std::vector<std::string> tables_;
  std::string dir_;
};

TEST_P(UndoScriptTest, KeyedSyncIsUndoneExactly) {
  std::string t = Table("keyed", ColumnDefs("id INT PRIMARY KEY"));
  auto rows = HostileRows();
  for (const auto& r : rows) Insert(t, r);
  auto before = Snapshot(t);
  ASSERT_EQ(before.size(), rows.size());
  // The records are built from what the database returns, not from what was inserted, since the
  // server may hand a value back in another form or kind.
  auto stored = Rows(t);

  std::string path = dir_ + "/undo.sql";
  auto w = OpenWriter(config::BackupFormat::kSQL, path, config::DriverOf(GetParam().name).value());
  size_t statements = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    const Values& left = stored[i];
    int64_t id = left.at("id").as_int();
    Record r{"sync", t, "", "id=" + std::to_string(id), {"id"}, {}, {}, "", {}};
    // Rows 0, 3, 6 and so on are deleted, the others updated. Each record touches only its own id,
    // so the order in which the script undoes them does not matter.
    if (i % 3 == 0) {
      // Deleted whole, every column backed up, then put back by the script.
      r.Kind = "delete";
      r.Before = left;
      ASSERT_OK(w->Write(r));
      auto d = client_->DeleteRow(Bg(), t, {"id"}, std::vector<Value>{Value::Int(id)});
      ASSERT_TRUE(d) << d.error().Message();
    } else {
      // Updated to the values of another row, then set back.
      r.Kind = "update";
      r.Before = left;
      // The last row takes its values from the first. The id is put back, so the update changes
      // everything but the key. A neighbour that was already deleted does no harm, as stored is a
      // copy in memory.
      Values after = stored[(i + 1) % stored.size()];
      after["id"] = Value::Int(id);
      r.After = after;
      ASSERT_OK(w->Write(r));
      Row row;
      std::vector<std::string> cols;
      for (const auto& [n, v] : after) {
        row.Set(n, v, "", "");
        if (n != "id") cols.push_back(n);
      }
      row.KeyRaw = {Value::Int(id)};
      auto u = client_->UpdateRow(Bg(), t, cols, {"id"}, row);
      ASSERT_TRUE(u) << u.error().Message();
    }
    ++statements;
    // And a copy inserted under a new key, deleted again by the script.
    Values copy = left;
    // The original ids stay at 10 or below, so the copies, from 1001 up, never meet them.
    copy["id"] = Value::Int(id + 1000);
    Record ins{"sync", t, "insert", "", {"id"}, {}, copy, "", {}};
    ASSERT_OK(w->Write(ins));
    Insert(t, copy);
    ++statements;
  }
  ASSERT_OK(w->Close());
  // Guards against an empty success: if the changes had not reached the table, the comparison
  // after the script would pass without proving anything.
  ASSERT_NE(Snapshot(t), before);
  RunScript(path, statements);
  EXPECT_EQ(Snapshot(t), before);
}

// Without a key the undo of an insert names the row by every column; of
// several identical rows it must take away exactly one.
TEST_P(UndoScriptTest, InsertWithoutKeyRemovesExactlyOneOfIdenticalRows) {
  std::string t = Table("nokey", ColumnDefs("id INT"));
  auto rows = HostileRows();
  for (const auto& r : rows) {
    Insert(t, r);
    Insert(t, r);  // every row twice already
  }
  auto before = Snapshot(t);
  std::string path = dir_ + "/undo.sql";
  auto w = OpenWriter(config::BackupFormat::kSQL, path, config::DriverOf(GetParam().name).value());
  auto stored = Rows(t);
  // std::unique drops only neighbouring equals, so the rows are sorted by the same text that
  // decides equality. On PostgreSQL 18 stored rows shrink to 9.
  std::sort(stored.begin(), stored.end(), [](const Values& a, const Values& b) {
    return DescribeRow(a) < DescribeRow(b);
  });
  stored.erase(std::unique(stored.begin(), stored.end(),
                           [](const Values& a, const Values& b) { return DescribeRow(a) == DescribeRow(b); }),
               stored.end());
  ASSERT_EQ(stored.size(), rows.size());
  for (const auto& row : stored) {
    // The empty key list leaves the undo only the column values to find the row by. That includes
    // the row of NULLs, which a plain "=" would never match.
    Record r{"sync", t, "insert", "", {}, {}, row, "", {}};
    ASSERT_OK(w->Write(r));
    Insert(t, row);
  }
  ASSERT_OK(w->Close());
  ASSERT_EQ(Snapshot(t).size(), before.size() + rows.size());
  RunScript(path, rows.size());
  // Each row has three copies before the script and must have two after it: removing none or all
  // of the matching copies shows up as a difference.
  EXPECT_EQ(Snapshot(t), before);
}

// A dedupe removes identical rows; its script puts back every column.
TEST_P(UndoScriptTest, DedupeRemovalIsPutBack) {
  std::string t = Table("dedupe", ColumnDefs("id INT"));
  auto rows = HostileRows();
  for (const auto& r : rows) {
    Insert(t, r);
    Insert(t, r);
  }
  auto before = Snapshot(t);
  std::string path = dir_ + "/undo.sql";
  auto w = OpenWriter(config::BackupFormat::kSQL, path, config::DriverOf(GetParam().name).value());
  for (const auto& r : rows) {
    auto stored = Rows(t, "id = " + std::to_string(r.at("id").as_int()));
    // Both copies are identical, so it does not matter which of them the record is made from.
    ASSERT_EQ(stored.size(), 2u);
    Row row;
    for (const auto& [n, v] : stored[1]) row.Set(n, v, "", "");
    ASSERT_OK(w->Write(DedupeRecord(t, row)));
  }
  ASSERT_OK(w->Close());
  // Compares over every column, id included, so one copy of each pair goes and the count equals
  // the number of distinct rows.
  auto removed = client_->DeleteIdenticalDuplicates(Bg(), t, Names(), "");
  ASSERT_TRUE(removed) << removed.error().Message();
  ASSERT_EQ(*removed, static_cast<int64_t>(rows.size()));
  RunScript(path, rows.size());
  EXPECT_EQ(Snapshot(t), before);
}

// Runs each TEST_P once per live server, with the server's name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Servers, UndoScriptTest, ::testing::ValuesIn(kLiveServers),
                         [](const auto& info) { return info.param.name; });

// A MariaDB undo script run by the mariadb client in a session of its own
// (another time zone, NO_BACKSLASH_ESCAPES) gives back the values it was
// written from: instants, backslashes, control characters and bit values.
TEST(MariaDBClientReplayTest, ScriptFixesItsOwnSession) {
  const char* socket = std::getenv("KELPOTTER_TEST_MYSQL_SOCKET");
  ASSERT_TRUE(socket != nullptr && *socket != '\0') << "KELPOTTER_TEST_MYSQL_SOCKET is not set";
  auto c = datasource::testing::OpenLive(datasource::testing::kLiveMySQL);
  ASSERT_NE(c, nullptr);
  auto& client = *c;
  std::string t = "backup_client_" + std::to_string(getpid());
  auto exec = [&](const std::string& sql) {
    auto r = client.ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };
  exec("DROP TABLE IF EXISTS " + t);
  // A TIMESTAMP is converted through the session's time zone, a DATETIME is not. Only ts would
  // therefore shift if the script were read in the wrong zone.
  exec("CREATE TABLE " + t + " (id INT PRIMARY KEY, txt TEXT, ts TIMESTAMP(6) NULL, "
       "dt DATETIME(6), b BIT(8)) DEFAULT CHARSET=utf8mb4");
  // Two levels of escaping: the first text reaches the server as 'C:\\new' and is stored as
  // C:\new. The bit values are the bytes 10 (line feed), 92 (backslash) and 0, the ones that are
  // awkward inside a literal.
  exec("INSERT INTO " + t + " VALUES "
       "(1, 'C:\\\\new', '2024-03-01 12:00:00.5', '2024-03-01 12:00:00', b'00001010'), "
       "(2, 'tab\\there\\nline \\\\n', '1999-12-31 23:59:59', '1000-01-01 00:00:00', b'01011100'), "
       "(3, 'it''s', NULL, NULL, b'00000000')");
  const std::vector<std::string> columns = {"b", "dt", "id", "ts", "txt"};
  auto snapshot = [&] {
    std::vector<std::string> out;
    auto r = client.StreamRows(Bg(), t, columns, "", [&](Row& row) -> Result<void> {
      out.push_back(DescribeRow(RowValues(row)));
      return {};
    });
    EXPECT_TRUE(r) << r.error().Message();
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = snapshot();
  ASSERT_EQ(before.size(), 3u);

  char tmpl[] = "/tmp/backup_client_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/undo.sql";
  auto w = OpenWriter(config::BackupFormat::kSQL, path, config::Driver::kMySQL);
  auto r = client.StreamRows(Bg(), t, columns, "", [&](Row& row) -> Result<void> {
    Record rec{"sync", t, "delete", "", {"id"}, RowValues(row), {}, "", {}};
    return w->Write(rec);
  });
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_OK(w->Close());
  exec("DELETE FROM " + t);

  // The init command puts the session into the wrong zone and mode before the script is read, so
  // the values come back right only if the script sets both itself. The client accepts
  // --no-defaults only as its first option.
  std::string cmd = "mariadb --no-defaults -uroot --socket='" + std::string(socket) +
                    "' --init-command=\"SET time_zone = '-05:00', sql_mode = "
                    "'NO_BACKSLASH_ESCAPES'\" kelpotter < '" + path + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // In batch mode the client stops at the first failing statement and exits with a non-zero
  // status; its message is in output through 2>&1.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(snapshot(), before) << std::ifstream(path).rdbuf();
  exec("DROP TABLE " + t);
  std::filesystem::remove_all(tmpl);
  (void)client.Close();
}

// Row ids repeat across the partitions of a PostgreSQL table: the undo of an
// insert must not take the row with the same id from another partition.
TEST(PostgresUndoTest, OneRowDeleteStaysInItsPartition) {
  auto c = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
  ASSERT_NE(c, nullptr);
  auto& client = *c;
  std::string t = "backup_parts_" + std::to_string(getpid());
  auto exec = [&](const std::string& sql) {
    auto r = client.ExecStatement(Bg(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };
  exec("DROP TABLE IF EXISTS " + t);
  exec("CREATE TABLE " + t + " (part INT, v TEXT) PARTITION BY LIST (part)");
  exec("CREATE TABLE " + t + "_a PARTITION OF " + t + " FOR VALUES IN (1)");
  exec("CREATE TABLE " + t + "_b PARTITION OF " + t + " FOR VALUES IN (2)");
  // Each row is the first in its partition, so both have the same ctid, (0,1). A delete that went
  // by ctid alone would take both.
  exec("INSERT INTO " + t + " VALUES (1, 'x'), (2, 'x')");
  auto stmt = DeleteOneRowStatement(Dialect::Postgres(), t,
                                    Values{{"part", Value::Int(2)}, {"v", Value::Text("x")}});
  ASSERT_TRUE(stmt) << stmt.error().Message();
  exec(*stmt);
  std::vector<int64_t> left;
  auto r = client.StreamRows(Bg(), t, {"part"}, "", [&](Row& row) -> Result<void> {
    left.push_back(row.RawAt(0).as_int());
    return {};
  });
  ASSERT_TRUE(r) << r.error().Message();
  // Only the row of partition 2 was named, so the one with part 1 must be all that is left.
  EXPECT_EQ(left, std::vector<int64_t>{1});
  exec("DROP TABLE " + t);
  (void)client.Close();
}

}  // namespace
}  // namespace kelpotter::backup
