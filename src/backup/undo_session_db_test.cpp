// Undo scripts replayed by hand with each database's own client, into
// sessions whose defaults read literals otherwise (another character set,
// backslashes, time zone, date and interval styles, SQL modes): the
// script's opening statements set what its literals depend on, and the
// table gets back exactly the values it was written from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "base/testing/background.h"
#include "datasource/client.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/testing/live_server.h"

namespace kelpotter::backup {
namespace {

using base::testing::Bg;
using datasource::Client;
using datasource::Row;
using datasource::Value;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The command's output, and whether it exited 0.
std::pair<bool, std::string> RunCommand(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {false, "popen failed"};
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  return {::pclose(p) == 0, output};
}

void Exec(Client& c, const std::string& sql) {
  auto r = c.ExecStatement(Bg(), sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

// Each row as its columns' display texts, sorted.
std::vector<std::string> Snapshot(Client& c, const std::string& table,
                                  const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  auto r = c.StreamRows(Bg(), table, columns, "", [&](Row& row) -> Result<void> {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row.RawAt(i).kind() == Value::Kind::kNull ? "NULL" : row.DisplayAt(i);
      line += '|';
    }
    out.push_back(std::move(line));
    return {};
  });
  EXPECT_TRUE(r) << r.error().Message();
  std::sort(out.begin(), out.end());
  return out;
}

// Writes the undo script of deleting every row of the table, then deletes
// them; the script's path.
std::string DeleteWithUndo(Client& c, const std::string& driver, const std::string& table,
                           const std::vector<std::string>& columns, const std::string& dir) {
  const std::string path = dir + "/undo.sql";
  auto w = OpenWriter(config::BackupFormat::kSQL, path, config::DriverOf(driver).value());
  auto r = c.StreamRows(Bg(), table, columns, "", [&](Row& row) -> Result<void> {
    Record rec{"sync", table, "delete", "", {"id"}, RowValues(row), {}, "", {}};
    return w->Write(rec);
  });
  EXPECT_TRUE(r) << r.error().Message();
  auto closed = w->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
  Exec(c, "DELETE FROM " + table);
  return path;
}

// psql -f into a LATIN1 database whose defaults read every literal
// otherwise: its own client encoding (LATIN1, as psql takes the
// database's), backslashes as escapes in plain strings, another time zone,
// day-first dates and standard intervals.
TEST(PostgresClientReplayTest, ScriptSetsEverySettingItsLiteralsReadBy) {
  auto admin = datasource::testing::OpenLive(datasource::testing::kLivePostgres);
  ASSERT_NE(admin, nullptr);
  const std::string db = "ko_undo_latin1_" + std::to_string(getpid());
  Exec(*admin, "DROP DATABASE IF EXISTS " + db);
  Exec(*admin, "CREATE DATABASE " + db +
                   " ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
  for (const char* setting :
       {"standard_conforming_strings = off", "TimeZone = 'America/New_York'",
        "DateStyle = 'SQL, DMY'", "IntervalStyle = sql_standard", "xmloption = document",
        "array_nulls = off"}) {
    Exec(*admin, "ALTER DATABASE " + db + " SET " + setting);
  }
  std::string dsn = datasource::testing::LiveDSN(datasource::testing::kLivePostgres);
  const size_t at = dsn.find("dbname=kelpotter");
  ASSERT_NE(at, std::string::npos) << dsn;
  dsn.replace(at, std::string("dbname=kelpotter").size(), "dbname=" + db);
  {
    auto c = datasource::postgres::New(dsn);
    ASSERT_TRUE(c) << c.error().Message();
    Client& client = **c;
    const std::string t = "undo_latin1";
    Exec(client, "CREATE TABLE " + t + " (id INT PRIMARY KEY, txt TEXT, ts TIMESTAMPTZ, "
                 "d DATE, iv INTERVAL, b BYTEA, arr TEXT[], x XML)");
    Exec(client, "INSERT INTO " + t + " VALUES "
                 "(1, 'caf\xc3\xa9 \xc3\xbc\xc3\x9f', '2024-03-01 12:00:00.5+00', '2024-03-01', "
                 "'-1 days +02:03:04', '\\x00ff5c', '{a,NULL}', 'a<b/>c'), "
                 "(2, 'C:\\new it''s', '1999-12-31 23:59:59+05:30', '1999-01-02', "
                 "'1 year 2 mons -3 days', '\\x', '{}', '<r/>'), "
                 "(3, E'tab\\there\\nline \\\\n', NULL, NULL, NULL, NULL, NULL, NULL)");
    const std::vector<std::string> columns = {"id", "txt", "ts", "d", "iv", "b", "arr", "x"};
    const auto before = Snapshot(client, t, columns);
    ASSERT_EQ(before.size(), 3u);

    char tmpl[] = "/tmp/undo_latin1_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = DeleteWithUndo(client, "postgres", t, columns, tmpl);
    auto [ok, output] = RunCommand("env -u PGCLIENTENCODING -u PGOPTIONS psql -X -q "
                                   "-v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                                   Env("KELPOTTER_TEST_PG_PORT") + " -U postgres -d " + db +
                                   " -f '" + path + "'");
    EXPECT_TRUE(ok) << output;
    EXPECT_EQ(Snapshot(client, t, columns), before) << std::ifstream(path).rdbuf();
    std::filesystem::remove_all(tmpl);
    (void)client.Close();
  }
  Exec(*admin, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
  (void)admin->Close();
}

// The mariadb client in a session whose modes read literals otherwise:
// empty texts as NULL, double quotes as names, backslashes as plain
// characters, CHAR values padded, and a 0 in an AUTO_INCREMENT column as a
// fresh number.
TEST(MariaDBClientReplayTest, ScriptDropsTheModesThatChangeItsLiterals) {
  const std::string socket = Env("KELPOTTER_TEST_MYSQL_SOCKET");
  ASSERT_FALSE(socket.empty()) << "KELPOTTER_TEST_MYSQL_SOCKET is not set";
  auto c = datasource::testing::OpenLive(datasource::testing::kLiveMySQL);
  ASSERT_NE(c, nullptr);
  Client& client = *c;
  const std::string t = "undo_modes_" + std::to_string(getpid());
  Exec(client, "DROP TABLE IF EXISTS " + t);
  Exec(client, "CREATE TABLE " + t + " (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
               "txt TEXT NULL, ch CHAR(4) NULL) DEFAULT CHARSET=utf8mb4");
  Exec(client, "INSERT INTO " + t + " VALUES (0, '', 'a'), (1, 'C:\\\\new \"q\"', ''), "
               "(2, NULL, NULL)");
  const std::vector<std::string> columns = {"ch", "id", "txt"};
  const auto before = Snapshot(client, t, columns);
  ASSERT_EQ(before.size(), 3u);

  char tmpl[] = "/tmp/undo_modes_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = DeleteWithUndo(client, "mysql", t, columns, tmpl);
  auto [ok, output] = RunCommand(
      "mariadb --no-defaults -uroot --socket='" + socket +
      "' --init-command=\"SET sql_mode = 'EMPTY_STRING_IS_NULL,ANSI_QUOTES,NO_BACKSLASH_ESCAPES,"
      "PAD_CHAR_TO_FULL_LENGTH'\" kelpotter < '" + path + "'");
  EXPECT_TRUE(ok) << output;
  EXPECT_EQ(Snapshot(client, t, columns), before) << std::ifstream(path).rdbuf();
  Exec(client, "DROP TABLE " + t);
  std::filesystem::remove_all(tmpl);
  (void)client.Close();
}

}  // namespace
}  // namespace kelpotter::backup
