// A PostgreSQL table may hold columns whose names differ only in case
// (val and "Val", id and "ID"), which every command matches as one name:
// compare, sync, dedupe and doctor refuse such a table before a row is
// counted or read, naming both columns, and nothing is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

using namespace dbtest;

class TwinColumnsTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdtwin", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                            "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
  }

  std::vector<std::string> Pair(const std::string& command, const std::string& right_driver,
                                const std::string& key) {
    std::vector<std::string> args = {
        command,        "--left-driver", "postgres", "--left-dsn", pg_dsn_, "--right-driver",
        right_driver,   "--right-dsn",   right_driver == "postgres" ? pg_dsn_ : my_dsn_,
        "--left-table", table_,          "--right-table", same_};
    if (!key.empty()) args.insert(args.end(), {"--key", key});
    return args;
  }

  // The rows of the PostgreSQL table as "id|val|Val".
  std::vector<std::string> Dump(const std::string& table) {
    auto rows = pg_->FetchRows(*Context::Background(), table, {"id", "val", "Val"}, {"id"}, "",
                               {}, 100);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      out.push_back(r.DisplayAt(0) + "|" + r.DisplayAt(1) + "|" + r.DisplayAt(2));
    }
    return out;
  }
};

TEST_F(TwinColumnsTest, EveryCommandRefusesTheTableNamingBothColumns) {
  Exec(*pg_, "CREATE TABLE " + table_ + " (id INT PRIMARY KEY, val INT, \"Val\" INT)");
  Exec(*pg_, "INSERT INTO " + table_ + " VALUES (1, 10, 100), (2, 20, 200)");
  Exec(*pg_, "CREATE TABLE " + same_ + " (id INT PRIMARY KEY, val INT, \"Val\" INT)");
  Exec(*pg_, "INSERT INTO " + same_ + " VALUES (1, 10, 101), (2, 21, 200), (3, 30, 300)");
  const std::vector<std::string> before = Dump(table_);

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  auto with = [](std::vector<std::string> args, std::initializer_list<const char*> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      {"compare", Pair("compare", "postgres", "id")},
      {"compare ignoring Val", with(Pair("compare", "postgres", "id"), {"--ignore-column", "Val"})},
      {"sync", with(Pair("sync", "postgres", "id"), {"--apply", "--delete-missing"})},
      {"sync ignoring Val",
       with(Pair("sync", "postgres", "id"), {"--apply", "--ignore-column", "Val"})},
      {"insert-only sync without a key",
       with(Pair("sync", "postgres", ""), {"--apply", "--insert-only"})},
      {"doctor", Pair("doctor", "postgres", "id")},
      {"dedupe",
       {"dedupe", "--driver", "postgres", "--dsn", pg_dsn_, "--table", table_, "--key", "id",
        "--apply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("has the columns \"val\" and \"Val\""), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("row counts loaded"), std::string::npos) << o.err;
    EXPECT_EQ(Dump(table_), before);
  }
}

// A key id beside a column "ID" would pair rows by the wrong column; and a
// left table of twins matched against a MariaDB table of one of them is no
// matching schema.
TEST_F(TwinColumnsTest, KeyTwinAndCrossDatabaseTwinAreRefused) {
  Exec(*pg_, "CREATE TABLE " + table_ + " (id INT PRIMARY KEY, \"ID\" INT, val INT, \"Val\" INT)");
  Exec(*pg_, "INSERT INTO " + table_ + " VALUES (1, 2, 10, 100), (2, 1, 20, 200)");
  Exec(*pg_, "CREATE TABLE " + same_ + " (id INT PRIMARY KEY, \"ID\" INT, val INT, \"Val\" INT)");
  Exec(*pg_, "INSERT INTO " + same_ + " VALUES (1, 1, 11, 100), (2, 2, 20, 201)");
  Outcome key = RunArgs(Pair("sync", "postgres", "id"));
  EXPECT_EQ(key.status, 1) << key.err;
  EXPECT_NE(key.err.find("has the columns \"id\" and \"ID\""), std::string::npos) << key.err;

  Exec(*my_, "CREATE TABLE " + same_ + " (id INT PRIMARY KEY, val INT)");
  Exec(*my_, "INSERT INTO " + same_ + " VALUES (1, 10), (2, 20)");
  Exec(*pg_, "ALTER TABLE " + table_ + " DROP COLUMN \"ID\"");
  Outcome across = RunArgs(Pair("compare", "mysql", "id"));
  EXPECT_EQ(across.status, 1) << across.err;
  EXPECT_NE(across.err.find("the left table has the columns \"val\" and \"Val\""),
            std::string::npos)
      << across.err;
}

}  // namespace
}  // namespace kelpotter::cmd
