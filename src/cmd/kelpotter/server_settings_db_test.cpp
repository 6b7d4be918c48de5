// Servers and databases configured as DBAs configure them: each setting
// that changes how a value is read, written, compared or quoted is made the
// default of a MariaDB server (a global of the MariaDB that only this test
// changes) or of a PostgreSQL database, and the tool still finds identical
// tables identical, syncs a changed copy into line, plans nothing on a
// second sync, and both databases' own clients show the same rows.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "cmd/kelpotter/db_test_support.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"

namespace kelpotter::cmd::dbtest {
namespace {

// What a shell command prints, one line a row, sorted; the mariadb
// client's tabs as psql's "|".
std::vector<std::string> ShellRows(const std::string& cmd) {
  std::string text;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  pclose(p);
  std::replace(text.begin(), text.end(), '\t', '|');
  std::vector<std::string> out = Lines(text);
  std::sort(out.begin(), out.end());
  return out;
}

// psql in the given database, its own session set alike for every
// database, so that the rows show values, not one database's formats.
std::vector<std::string> PsqlRows(const std::string& db, const std::string& select) {
  return ShellRows(
      "PGOPTIONS='-c IntervalStyle=postgres -c DateStyle=ISO,MDY -c TimeZone=UTC "
      "-c extra_float_digits=3 -c bytea_output=hex -c client_encoding=UTF8' psql -h 127.0.0.1 -p " +
      Env("KELPOTTER_TEST_PG_PORT") + " -U postgres -d " + db + " -X -qAt -P null=NULL -c \"" +
      select + "\"");
}

// The mariadb client on the given port, in a session of the server's plain
// defaults.
std::vector<std::string> MariadbRows(const std::string& port, const std::string& select) {
  return ShellRows("mariadb --no-defaults --default-character-set=utf8mb4 -ukelpotter -pkelpotter "
                   "-h127.0.0.1 -P" + port + " kelpotter -N -B --raw -e \"SET sql_mode = '', "
                   "time_zone = '+00:00', sql_select_limit = 18446744073709551615; " + select + "\"");
}

using Json = base::json::Json;

// One side of a pair: where it is, how its table is made and filled, how
// its left copy is changed, and how its own client shows the table.
struct Side {
  std::string driver;
  std::string dsn;
  datasource::Client* client = nullptr;
  std::string columns;
  std::vector<std::string> rows;  // VALUES tuples
  std::vector<std::string> changes;  // statements with {} for the table
  std::function<std::vector<std::string>(const std::string& table)> show;
  // The stored bytes, when they are more than the client shows; a backup
  // restored must give them back.
  std::function<std::vector<std::string>(const std::string& table)> bytes = {};
};

class ServerSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& [client, table] : made_) Exec(*client, "DROP TABLE IF EXISTS " + table);
    made_.clear();
  }

  // The run's JSON report; nothing after failing the test when it did
  // not exit 0.
  std::optional<Json> RunJson(std::vector<std::string> args) {
    Outcome o = RunArgs(std::move(args));
    if (o.status != 0) {
      ADD_FAILURE() << "exit " << o.status << ": " << o.err << o.out;
      return std::nullopt;
    }
    return ParseJson(o.out);
  }

  void Create(const Side& s, const std::string& table) {
    made_.emplace_back(s.client, table);
    Exec(*s.client, "DROP TABLE IF EXISTS " + table);
    Exec(*s.client, "CREATE TABLE " + table + " (" + s.columns + ")");
    Exec(*s.client, "INSERT INTO " + table + " VALUES " + base::Join(s.rows, ", "));
  }

  // Identical copies compare equal; the left copy, changed, syncs into
  // line; then compare finds nothing, a second sync plans nothing, and
  // both clients show the same rows.
  // With a backup file, the sync writes one, and once the rest is done
  // it is restored and the left copy must be as it was before the sync.
  void Round(const Side& left, const Side& right, const std::string& key,
             const std::vector<std::string>& extra = {}, const std::string& backup = "") {
    const std::string lt = "ko_settings_l_" + std::to_string(getpid());
    const std::string rt = "ko_settings_r_" + std::to_string(getpid());
    Create(left, lt);
    Create(right, rt);
    if (HasFatalFailure()) return;
    auto with = [&](std::vector<std::string> head) {
      for (std::string a : {"--left-driver", left.driver.c_str(), "--left-dsn", left.dsn.c_str(),
                            "--right-driver", right.driver.c_str(), "--right-dsn",
                            right.dsn.c_str(), "--left-table", lt.c_str(), "--right-table",
                            rt.c_str(), "--key", key.c_str(), "--output", "json"}) {
        head.push_back(a);
      }
      head.insert(head.end(), extra.begin(), extra.end());
      return head;
    };
    const auto n = static_cast<int64_t>(right.rows.size());
    auto expect_equal = [&](const char* when) {
      SCOPED_TRACE(when);
      auto same = RunJson(with({"compare"}));
      if (!same) return;
      EXPECT_EQ((*same)["summary"]["matched_rows"], n);
      EXPECT_EQ((*same)["summary"]["changed_rows"], 0);
      EXPECT_EQ((*same)["summary"]["missing_in_right"], 0);
      EXPECT_EQ((*same)["summary"]["extra_in_right"], 0);
    };
    expect_equal("identical copies");
    EXPECT_EQ(left.show(lt), right.show(rt));

    for (const std::string& change : left.changes) {
      Exec(*left.client, fmt::format(fmt::runtime(change), lt));
    }
    auto stored = [&] { return left.bytes ? left.bytes(lt) : left.show(lt); };
    const std::vector<std::string> before_sync = stored();
    std::vector<std::string> apply = with({"sync", "--apply", "--delete-missing"});
    if (!backup.empty()) apply.insert(apply.end(), {"--backup-file", backup, "--backup-format", "sql"});
    if (!RunJson(apply)) return;
    EXPECT_EQ(left.show(lt), right.show(rt)) << "the native dumps after the sync";
    expect_equal("after the sync");
    auto again = RunJson(with({"sync", "--delete-missing"}));
    if (!again) return;
    EXPECT_EQ((*again)["summary"]["to_insert"], 0);
    EXPECT_EQ((*again)["summary"]["to_update"], 0);
    EXPECT_EQ((*again)["summary"]["to_delete"], 0);
    if (backup.empty()) return;
    Outcome restored = RunArgs({"restore", "--driver", left.driver, "--dsn", left.dsn,
                                "--input-file", backup, "--apply", "--transaction"});
    ASSERT_EQ(restored.status, 0) << restored.err << restored.out;
    EXPECT_EQ(stored(), before_sync) << "the left copy restored from the backup";
  }

  std::vector<std::pair<datasource::Client*, std::string>> made_;
};

// MariaDB's modes and other globals, each the server's default in turn, with
// a MariaDB of plain defaults on the other side, in both directions. The table has what the
// modes change: a CHAR key (padded by PAD_CHAR_TO_FULL_LENGTH), empty texts
// (NULL under EMPTY_STRING_IS_NULL), backslashes and quotes (read otherwise
// under NO_BACKSLASH_ESCAPES and ANSI_QUOTES), an AUTO_INCREMENT column that
// holds 0 (a fresh number unless NO_AUTO_VALUE_ON_ZERO), fractional
// seconds, and more rows than a small sql_select_limit lets through.
TEST_F(ServerSettingsTest, MariaDBGlobalsChangeNothingReadOrWritten) {
  const std::string my_dsn = Env("KELPOTTER_TEST_MYSQL_SETTINGS_DSN");
  const std::string my_port = Env("KELPOTTER_TEST_MYSQL_SETTINGS_PORT");
  ASSERT_FALSE(my_dsn.empty() || my_port.empty())
      << "KELPOTTER_TEST_MYSQL_SETTINGS_DSN is not set (scripts/dbservers starts that server)";
  const std::string plain_dsn = datasource::testing::LiveDSN(datasource::testing::kLiveMySQL);
  ASSERT_FALSE(plain_dsn.empty());
  auto plain_client = datasource::testing::OpenLive(datasource::testing::kLiveMySQL);
  ASSERT_NE(plain_client, nullptr);

  // Each case: the globals set before the round, and put back after it.
  struct Case {
    std::string set;
    std::string reset;
  };
  std::vector<Case> cases;
  for (const char* mode :
       {"EMPTY_STRING_IS_NULL", "PAD_CHAR_TO_FULL_LENGTH", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES",
        "PIPES_AS_CONCAT", "ORACLE", "TIME_ROUND_FRACTIONAL", "ANSI", "MSSQL", "DB2", "POSTGRESQL",
        "MAXDB", "HIGH_NOT_PRECEDENCE", "IGNORE_SPACE", "NO_UNSIGNED_SUBTRACTION",
        "SIMULTANEOUS_ASSIGNMENT", "REAL_AS_FLOAT", "ONLY_FULL_GROUP_BY", "TRADITIONAL",
        "NO_KEY_OPTIONS,NO_TABLE_OPTIONS,NO_FIELD_OPTIONS", "",
        "EMPTY_STRING_IS_NULL,PAD_CHAR_TO_FULL_LENGTH,NO_BACKSLASH_ESCAPES,ORACLE"}) {
    cases.push_back({fmt::format("SET GLOBAL sql_mode = '{}'", mode),
                     "SET GLOBAL sql_mode = DEFAULT"});
  }
  for (const char* global : {"time_zone = '+05:30'", "sql_select_limit = 2", "autocommit = 0",
                             "sql_auto_is_null = 1"}) {
    const std::string name(global, std::string_view(global).find(' '));
    cases.push_back({fmt::format("SET GLOBAL {}", global),
                     fmt::format("SET GLOBAL {} = DEFAULT", name)});
  }

  auto admin = datasource::mysql::New(my_dsn);
  ASSERT_TRUE(admin) << admin.error().Message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    Exec(**admin, c.set);
    {
      // Opened after the global changed: its sessions start from it.
      auto my = datasource::mysql::New(my_dsn);
      ASSERT_TRUE(my) << my.error().Message();
      Side maria{
          "mysql",
          my_dsn,
          my->get(),
          "k CHAR(4) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL PRIMARY KEY, "
          "n INT NOT NULL AUTO_INCREMENT UNIQUE, "
          "s VARCHAR(20) NULL, t TEXT NULL, dt DATETIME(3) NULL",
          {"('a', 0, '', 'C:\\\\new \"q\" it''s', '2024-03-01 12:00:00.125')",
           "('b', 1, NULL, '', '1999-12-31 23:59:59.999')", "('c', 2, 'x  ', 'caf\xc3\xa9 || ok', NULL)",
           "('dd', 3, 'ab', 'NOT a', '2000-01-01 00:00:00.375')"},
          {"DELETE FROM {} WHERE k = 'a'", "UPDATE {} SET s = 'changed', t = 'x' WHERE k = 'b'",
           "INSERT INTO {} VALUES ('zz', 9, 'extra', NULL, NULL)"},
          [&](const std::string& t) {
            return MariadbRows(my_port, "SELECT k, n, s, t, dt FROM " + t);
          }};
      // The same on the shared MariaDB, whose defaults no test changes.
      Side plain = maria;
      plain.dsn = plain_dsn;
      plain.client = plain_client.get();
      plain.show = [&](const std::string& t) {
        return MariadbRows(Env("KELPOTTER_TEST_MYSQL_PORT"), "SELECT k, n, s, t, dt FROM " + t);
      };
      {
        SCOPED_TRACE("the server with the setting left");
        Round(maria, plain, "k");
      }
      TearDown();
      {
        SCOPED_TRACE("the server with the setting right");
        Round(plain, maria, "k");
      }
      TearDown();
      (void)(*my)->Close();
    }
    Exec(**admin, c.reset);
    if (HasFatalFailure()) break;
  }
  (void)(*admin)->Close();
  (void)plain_client->Close();
}

// PostgreSQL settings, each the default of one database in turn, with a
// database of the server's defaults on the other side, in both
// directions. The columns are those whose texts the settings change.
TEST_F(ServerSettingsTest, PostgresDatabaseDefaultsChangeNothingReadOrWritten) {
  const std::string pg_dsn = datasource::testing::LiveDSN(datasource::testing::kLivePostgres);
  ASSERT_FALSE(pg_dsn.empty());
  auto pg = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
  ASSERT_NE(pg, nullptr);
  const std::string db = "ko_settings_" + std::to_string(getpid());
  Exec(*pg, "DROP DATABASE IF EXISTS " + db);
  Exec(*pg, "CREATE DATABASE " + db);
  const size_t at = pg_dsn.find("dbname=kelpotter");
  ASSERT_NE(at, std::string::npos) << pg_dsn;
  std::string odd_dsn = pg_dsn;
  odd_dsn.replace(at, std::string("dbname=kelpotter").size(), "dbname=" + db);

  const std::string type = "ko_settings_mood";
  const std::string columns = "id INT PRIMARY KEY, iv INTERVAL, d DATE, ts TIMESTAMPTZ, "
                              "tl TIMESTAMP(6), f FLOAT8, b BYTEA, t TEXT, arr TEXT[], x XML, "
                              "e " + type;
  const std::vector<std::string> rows = {
      "(1, '-1 days +02:03:04.5', '2024-03-01', '2024-03-01 12:00:00+00', "
      "'2024-03-01 12:00:00.25', 0.1, '\\x00ff5c', 'C:\\new', '{a,NULL,\"b c\"}', 'a<b/>c', 'ok')",
      "(2, '1 year 2 mons -3 days 04:00:00', '1999-12-31', '1999-12-31 23:59:59.5+05:30', "
      "'1999-12-31 23:59:59', 1e-300, '\\x', 'caf\xc3\xa9', '{}', '<r a=\"1\"/>', 'sad')",
      "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"};
  const std::vector<std::string> changes = {
      "DELETE FROM {} WHERE id = 2",
      "UPDATE {} SET iv = '3 days', t = 'changed', arr = '{{z}}', x = '<c/>' WHERE id = 1",
      "INSERT INTO {} VALUES (9, '-00:00:01', '2000-02-29', '2000-01-01 00:00:00+00', NULL, "
      "-0.5, '\\x01', 'new', '{{NULL}}', 'text', 'happy')"};
  const std::string select = "SELECT id, iv, d, ts, tl, f, b, t, arr, x::text, e FROM ";

  struct Case {
    std::string name, value;
  };
  const Case cases[] = {{"IntervalStyle", "sql_standard"},
                        {"DateStyle", "'SQL, DMY'"},
                        {"TimeZone", "'Asia/Kolkata'"},
                        {"extra_float_digits", "0"},
                        {"bytea_output", "escape"},
                        {"standard_conforming_strings", "off"},
                        {"array_nulls", "off"},
                        {"xmloption", "document"},
                        {"quote_all_identifiers", "on"},
                        {"transform_null_equals", "on"},
                        {"client_encoding", "LATIN1"}};
  {
    auto odd = datasource::postgres::New(odd_dsn);
    ASSERT_TRUE(odd) << odd.error().Message();
    for (datasource::Client* c : {pg.get(), odd->get()}) {
      Exec(*c, "DROP TYPE IF EXISTS " + type + " CASCADE");
      Exec(*c, "CREATE TYPE " + type + " AS ENUM ('sad', 'ok', 'happy')");
    }
    (void)(*odd)->Close();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " = " + c.value);
    Exec(*pg, fmt::format("ALTER DATABASE {} SET {} = {}", db, c.name, c.value));
    {
      auto odd = datasource::postgres::New(odd_dsn);
      ASSERT_TRUE(odd) << odd.error().Message();
      Side plain{"postgres", pg_dsn, pg.get(), columns, rows, changes,
                 [&](const std::string& t) { return PsqlRows("kelpotter", select + t); }};
      Side set{"postgres", odd_dsn, odd->get(), columns, rows, changes,
               [&](const std::string& t) { return PsqlRows(db, select + t); }};
      {
        SCOPED_TRACE("the database with the setting left");
        Round(set, plain, "id");
      }
      TearDown();
      {
        SCOPED_TRACE("the database with the setting right");
        Round(plain, set, "id");
      }
      TearDown();
      (void)(*odd)->Close();
    }
    Exec(*pg, fmt::format("ALTER DATABASE {} RESET {}", db, c.name));
    if (HasFatalFailure()) break;
  }
  Exec(*pg, "DROP TYPE IF EXISTS " + type + " CASCADE");
  Exec(*pg, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  (void)pg->Close();
}

// CHAR(n) keys and values, which PostgreSQL stores and sends padded to their
// length and MariaDB sends without the padding: identical copies pair row
// for row in every direction, pages of two rows walk the keys in the order
// the server's index gives them (inner and leading spaces, a key that is a
// prefix of another), a sync leaves nothing to do, both clients show the
// same values, and a PostgreSQL left restored from its backup holds the same
// bytes again.
TEST_F(ServerSettingsTest, CharKeysAndValuesPairAcrossDatabases) {
  auto pg = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
  ASSERT_NE(pg, nullptr);
  auto my = datasource::testing::OpenLive(datasource::testing::kLiveMySQL);
  ASSERT_NE(my, nullptr);
  const std::string pg_dsn = datasource::testing::LiveDSN(datasource::testing::kLivePostgres);
  const std::string my_dsn = datasource::testing::LiveDSN(datasource::testing::kLiveMySQL);
  char dir_template[] = "/tmp/ko_charkeys_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;

  const std::vector<std::string> rows = {
      "('a', 'x', 'p')",    "('a b', 'x y', '')", "('ab', ' z', 'q ')", "(' a', '', 'r')",
      "('a  c', NULL, NULL)", "('b', 'w', 'w')",    "('c', 'abcd', ' ')"};
  const std::vector<std::string> changes = {
      "DELETE FROM {} WHERE k = 'a'", "UPDATE {} SET c = 'new', v = 'v ' WHERE k = 'a b'",
      "UPDATE {} SET c = 'c' WHERE k = 'c'", "INSERT INTO {} VALUES ('zz', 'e', NULL)",
      "INSERT INTO {} VALUES ('a ba', 'e', 'e')"};
  auto postgres = [&](std::vector<std::string> extra_rows) {
    Side s{"postgres", pg_dsn, pg.get(),
           "k CHAR(5) NOT NULL PRIMARY KEY, c CHAR(4) NULL, v VARCHAR(10) NULL", rows, changes,
           [](const std::string& t) { return PsqlRows("kelpotter", "SELECT k::text, c::text, v FROM " + t); },
           [](const std::string& t) {
             return PsqlRows("kelpotter", "SELECT encode(bpcharsend(k), 'hex'), "
                                          "encode(bpcharsend(c), 'hex'), v FROM " + t);
           }};
    s.rows.insert(s.rows.end(), extra_rows.begin(), extra_rows.end());
    return s;
  };
  const Side maria{"mysql", my_dsn, my.get(),
                   "k CHAR(5) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL PRIMARY KEY, "
                   "c CHAR(4) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL, "
                   "v VARCHAR(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL",
                   rows, changes,
                   [&](const std::string& t) {
                     return MariadbRows(Env("KELPOTTER_TEST_MYSQL_PORT"), "SELECT k, c, v FROM " + t);
                   }};
  // A tab sorts below the pad space: PostgreSQL orders 'a' before 'a<tab>',
  // as their values do, and unlike their padded texts. MariaDB orders
  // them by the padded texts, so these keys are for PostgreSQL alone.
  const Side pg_tabs = postgres({"('a' || chr(9), 'd', NULL)", "('a' || chr(9) || 'b', NULL, 't')"});
  struct Case {
    const char* name;
    const Side* left;
    const Side* right;
  };
  const Side pg_plain = postgres({});
  const Case cases[] = {{"PostgreSQL left, MariaDB right", &pg_plain, &maria},
                        {"MariaDB left, PostgreSQL right", &maria, &pg_plain},
                        {"PostgreSQL on both sides", &pg_plain, &pg_plain},
                        {"PostgreSQL on both sides, keys with tabs", &pg_tabs, &pg_tabs}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string backup = fmt::format("{}/backup-{}.sql", dir, n++);
    Round(*c.left, *c.right, "k", {"--chunk-size", "2"}, backup);
    TearDown();
    if (HasFatalFailure()) break;
  }
  (void)std::system(("rm -rf " + dir).c_str());
  (void)pg->Close();
  (void)my->Close();
}

}  // namespace
}  // namespace kelpotter::cmd::dbtest
