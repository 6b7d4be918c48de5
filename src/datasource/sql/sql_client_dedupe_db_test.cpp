// Identical-duplicate removal against the live PostgreSQL and MariaDB
// servers: exactly the surplus copies go, rows that differ in any byte, in
// NULL-ness or in a number's scale stay, and nothing else about the table
// changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/row.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/live_server.h"
#include "datasource/testing/query_rows.h"

namespace kelpotter::datasource {
namespace {

using base::testing::Bg;

class Live {
 public:
  explicit Live(const testing::LiveServer& server) {
    client_ = testing::OpenLive(server);
    if (!client_) return;
    sql_ = dynamic_cast<SQLClient*>(client_.get());
  }
  ~Live() {
    for (auto it = drops_.rbegin(); it != drops_.rend(); ++it) (void)sql_->pool().Exec(Bg(), *it);
    if (client_) (void)client_->Close();
  }
  bool ok() const { return sql_ != nullptr; }
  Client& client() { return *client_; }

  // A name of this process; dropped (with drop_kind) at the end of the test.
  std::string Name(const std::string& stem, const std::string& drop_kind = "TABLE") {
    std::string name = "kw_dd_" + stem + "_" + std::to_string(getpid());
    (void)sql_->pool().Exec(Bg(), "DROP " + drop_kind + " IF EXISTS " + name);
    drops_.push_back("DROP " + drop_kind + " IF EXISTS " + name);
    return name;
  }
  void Exec(const std::string& statement) {
    auto r = sql_->pool().Exec(Bg(), statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().Message();
  }
  std::vector<std::string> Rows(const std::string& select) {
    return testing::QueryLines(*sql_, select);
  }

 private:
  std::unique_ptr<Client> client_;
  SQLClient* sql_ = nullptr;
  std::vector<std::string> drops_;
};

Live Postgres() { return Live(testing::kLivePostgres); }
Live MariaDB() { return Live(testing::kLiveMySQL); }

TEST(PostgresDedupeTest, RemovesOnlyExactCopiesAndKeepsTheFirstWholeRow) {
  auto db = Postgres();
  ASSERT_TRUE(db.ok());
  auto t = db.Name("pg");
  db.Exec("CREATE TABLE " + t +
          " (seq INT, k INT, v TEXT, n NUMERIC, f FLOAT8, b BYTEA, j JSON, note TEXT)");
  // seq and note are not listed: rows 1 to 3 are one group, and the first
  // of them stays with its note. Every other row differs from row 1 in
  // exactly one listed value the way a collation or a numeric comparison
  // would not see.
  db.Exec("INSERT INTO " + t + " VALUES "
          "(1, 1, 'a', 1.0, 0.1, '\\x01', '{\"a\":1}', 'first'),"
          "(2, 1, 'a', 1.0, 0.1, '\\x01', '{\"a\":1}', 'second'),"
          "(3, 1, 'a', 1.0, 0.1, '\\x01', '{\"a\":1}', 'third'),"
          "(4, 1, 'a', 1.00, 0.1, '\\x01', '{\"a\":1}', 'scale'),"
          "(5, 1, 'A', 1.0, 0.1, '\\x01', '{\"a\":1}', 'case'),"
          "(6, 1, 'a ', 1.0, 0.1, '\\x01', '{\"a\":1}', 'trailing space'),"
          "(7, 1, NULL, 1.0, 0.1, '\\x01', '{\"a\":1}', 'null'),"
          "(8, 1, NULL, 1.0, 0.1, '\\x01', '{\"a\":1}', 'null again'),"
          "(9, 1, 'null', 1.0, 0.1, '\\x01', '{\"a\":1}', 'text null'),"
          "(10, 1, 'a', 1.0, 0.1, '\\x0100', '{\"a\":1}', 'trailing zero byte'),"
          "(11, 1, 'a', 1.0, 0.1, '\\x01', '{\"a\": 1}', 'json spacing'),"
          "(12, 1, 'a', 1.0, 0.30000000000000004, '\\x01', '{\"a\":1}', 'float'),"
          "(13, 1, 'a', 1.0, 0.30000000000000004, '\\x01', '{\"a\":1}', 'float again'),"
          "(14, 2, 'a', 1.0, 0.1, '\\x01', '{\"a\":1}', 'outside filter'),"
          "(15, 2, 'a', 1.0, 0.1, '\\x01', '{\"a\":1}', 'outside filter too')");
  const Strings listed{"k", "v", "n", "f", "b", "j"};
  auto removed = db.client().DeleteIdenticalDuplicates(Bg(), t, listed, "k = 1");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 4);
  EXPECT_EQ(db.Rows("SELECT seq, note FROM " + t + " ORDER BY seq"),
            (std::vector<std::string>{"1|first", "4|scale", "5|case", "6|trailing space",
                                      "7|null", "9|text null", "10|trailing zero byte",
                                      "11|json spacing", "12|float", "14|outside filter",
                                      "15|outside filter too"}));

  removed = db.client().DeleteIdenticalDuplicates(Bg(), t, listed, "   ");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1);
  removed = db.client().DeleteIdenticalDuplicates(Bg(), t, listed, "");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0);
  EXPECT_EQ(db.Rows("SELECT COUNT(*) FROM " + t), (std::vector<std::string>{"10"}));

  auto bad = db.client().DeleteIdenticalDuplicates(Bg(), t, listed, "no_such_column = 1");
  EXPECT_FALSE(bad);
}

TEST(PostgresDedupeTest, RowIdsOfAPartitionedTableAreMatchedWithTheirPartition) {
  auto db = Postgres();
  ASSERT_TRUE(db.ok());
  auto t = db.Name("part");
  db.Exec("CREATE TABLE " + t + " (k INT, v TEXT) PARTITION BY RANGE (k)");
  db.Exec("CREATE TABLE " + t + "_p1 PARTITION OF " + t + " FOR VALUES FROM (0) TO (10)");
  db.Exec("CREATE TABLE " + t + "_p2 PARTITION OF " + t + " FOR VALUES FROM (10) TO (20)");
  // Both partitions hold row ids (0,1) and (0,2); grouped by v alone, each
  // group has one row in each partition, at different row ids.
  db.Exec("INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b')");
  db.Exec("INSERT INTO " + t + " VALUES (11, 'b'), (12, 'a')");
  auto removed = db.client().DeleteIdenticalDuplicates(Bg(), t, {"v"}, "");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(db.Rows("SELECT k, v FROM " + t + " ORDER BY k"),
            (std::vector<std::string>{"1|a", "2|b"}));
}

TEST(MariaDBDedupeTest, WithAPrimaryKeyOnlySurplusRowsAreDeleted) {
  auto db = MariaDB();
  ASSERT_TRUE(db.ok());
  auto log = db.Name("log");
  auto t = db.Name("mk");
  db.Exec("CREATE TABLE " + log + " (op VARCHAR(10), id INT)");
  db.Exec("CREATE TABLE " + t +
          " (id INT AUTO_INCREMENT PRIMARY KEY, k INT, v VARCHAR(20), f FLOAT, t TEXT, "
          "note VARCHAR(20)) DEFAULT CHARSET utf8mb4 COLLATE utf8mb4_general_ci");
  db.Exec("CREATE TRIGGER " + t + "_ad AFTER DELETE ON " + t + " FOR EACH ROW INSERT INTO " +
          log + " VALUES ('delete', OLD.id)");
  db.Exec("CREATE TRIGGER " + t + "_ai AFTER INSERT ON " + t + " FOR EACH ROW INSERT INTO " +
          log + " VALUES ('insert', NEW.id)");
  // The column collation folds case and pads blanks, a FLOAT prints six
  // digits, and grouping compares only the first kilobyte of a TEXT: none
  // of these may make two rows identical.
  db.Exec("INSERT INTO " + t + " (k, v, f, t, note) VALUES "
          "(1, 'a', 1.0000001, 'x', 'first'),"
          "(1, 'a', 1.0000001, 'x', 'second'),"
          "(1, 'a', 1.0000002, 'x', 'float'),"
          "(1, 'A', 1.0000001, 'x', 'case'),"
          "(1, 'a ', 1.0000001, 'x', 'trailing space'),"
          "(1, NULL, 1.0000001, 'x', 'null'),"
          "(1, 'null', 1.0000001, 'x', 'text null'),"
          "(1, NULL, 1.0000001, 'x', 'null again'),"
          "(1, 'a', 1.0000001, CONCAT(REPEAT('y', 2000), '1'), 'long 1'),"
          "(1, 'a', 1.0000001, CONCAT(REPEAT('y', 2000), '2'), 'long 2')");
  db.Exec("DELETE FROM " + log);
  auto removed = db.client().DeleteIdenticalDuplicates(Bg(), t, {"k", "v", "f", "t"}, "");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(db.Rows("SELECT id, note FROM " + t + " ORDER BY id"),
            (std::vector<std::string>{"1|first", "3|float", "4|case", "5|trailing space",
                                      "6|null", "7|text null", "9|long 1", "10|long 2"}));
  // Only the two surplus rows were deleted; nothing was re-inserted, and
  // the auto-increment counter goes on where it was.
  EXPECT_EQ(db.Rows("SELECT op, id FROM " + log + " ORDER BY id"),
            (std::vector<std::string>{"delete|2", "delete|8"}));
  db.Exec("INSERT INTO " + t + " (k, v, note) VALUES (9, 'new', 'after')");
  EXPECT_EQ(db.Rows("SELECT id FROM " + t + " WHERE note = 'after'"),
            (std::vector<std::string>{"11"}));
  // No temporary table is left on the connection.
  removed = db.client().DeleteIdenticalDuplicates(Bg(), t, {"k", "v", "f", "t"}, "");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 0);
}

TEST(MariaDBDedupeTest, WithoutAnyKeyEachGroupLosesExactlyItsSurplus) {
  auto db = MariaDB();
  ASSERT_TRUE(db.ok());
  auto t = db.Name("nk");
  // A unique index over a nullable column does not single out a row.
  db.Exec("CREATE TABLE " + t + " (v VARCHAR(10), f DOUBLE, u INT, UNIQUE KEY (u))");
  db.Exec("INSERT INTO " + t + " (v, f) VALUES "
          "('a', 1.5), ('a', 1.5), ('a', 1.5), ('A', 1.5), ('a ', 1.5),"
          "(NULL, 1.5), (NULL, 1.5), ('null', 1.5), ('', 1.5)");
  auto removed = db.client().DeleteIdenticalDuplicates(Bg(), t, {"v", "f"}, "v IS NOT NULL");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2);
  removed = db.client().DeleteIdenticalDuplicates(Bg(), t, {"v", "f"}, "");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(db.Rows("SELECT HEX(v), COUNT(*) FROM " + t + " GROUP BY HEX(v) ORDER BY HEX(v)"),
            (std::vector<std::string>{"<null>|1", "|1", "41|1", "61|1", "6120|1",
                                      "6E756C6C|1"}));

  auto bad = db.client().DeleteIdenticalDuplicates(Bg(), t, {"v"}, "v = ");
  EXPECT_FALSE(bad);
}

// Rows equal in the listed columns that differ in others: the removal
// hands over exactly the rows it deletes (the kept row and the rows
// outside the filter are never among them), with both MariaDB forms (a
// primary key to delete by, or none, where the groups are deleted whole
// and their kept rows put back, generated columns recomputed); a plan
// that the table no longer matches removes nothing.
TEST(MariaDBDedupeTest, HandsOverExactlyTheRowsItRemoves) {
  for (const bool primary_key : {false, true}) {
    SCOPED_TRACE(primary_key ? "primary key" : "no key");
    auto db = MariaDB();
    ASSERT_TRUE(db.ok());
    auto t = db.Name(primary_key ? "hk" : "hn");
    db.Exec("CREATE TABLE " + t + " (" + (primary_key ? "id INT PRIMARY KEY, " : "") +
            "k INT, v VARCHAR(10), note VARCHAR(10), g INT AS (k * 10) VIRTUAL)");
    db.Exec("INSERT INTO " + t + " (" + (primary_key ? "id, " : "") + "k, v, note) VALUES " +
            (primary_key ? "(1, 1, 'a', 'x'), (2, 1, 'a', 'x'), (3, 1, 'a', 'y'), (4, 1, 'a', "
                           "'z'), (5, 2, 'b', 'x')"
                         : "(1, 'a', 'x'), (1, 'a', 'x'), (1, 'a', 'y'), (1, 'a', 'z'), (2, 'b', "
                           "'x')"));
    const std::string rows = "SELECT k, v, note, g FROM " + t + " ORDER BY k, v, note";
    const auto before = db.Rows(rows);
    std::vector<std::string> handed;
    DuplicateRemoval removal;
    removal.row_columns = {"k", "v", "note", "g"};
    removal.key_columns = {"k"};
    removal.each_surplus = [&](Row& row) -> Result<void> {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + FormatQueryValue(row.RawAt(i));
      handed.push_back(line);
      EXPECT_EQ(row.Key, "1");
      return {};
    };
    removal.planned = 3;
    auto stale = db.client().DeleteIdenticalDuplicates(Bg(), t, {"k", "v"}, "note <> 'z'", removal);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().Message(),
              "the table changed during the run: 2 duplicate rows found where 3 were planned; "
              "nothing was removed");
    EXPECT_EQ(db.Rows(rows), before);

    removal.planned = 2;
    auto removed = db.client().DeleteIdenticalDuplicates(Bg(), t, {"k", "v"}, "note <> 'z'", removal);
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(*removed, 2);
    ASSERT_EQ(handed.size(), 2u);
    auto after = db.Rows(rows);
    EXPECT_EQ(after.size(), 3u);
    EXPECT_NE(std::find(after.begin(), after.end(), "1|a|z|10"), after.end()) << "outside the filter";
    EXPECT_NE(std::find(after.begin(), after.end(), "2|b|x|20"), after.end());
    // What stayed and what was handed over make the table as it was.
    std::vector<std::string> whole = after;
    whole.insert(whole.end(), handed.begin(), handed.end());
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(whole, before);
  }
}

// A user who may read and change the table but not create temporary tables
// is told the privilege that the removal needs, whichever form the table
// takes, and nothing is removed.
TEST(MariaDBDedupeTest, AUserWithoutTemporaryTablesIsToldThePrivilege) {
  auto db = MariaDB();
  ASSERT_TRUE(db.ok());
  const std::string dsn = testing::LiveDSN(testing::kLiveMySQL);
  const std::string account = "kelpotter:kelpotter@";
  ASSERT_NE(dsn.find(account), std::string::npos) << dsn;
  const std::string user = "kw_notemp_" + std::to_string(getpid());
  const std::string who = "'" + user + "'@'127.0.0.1'";
  db.Exec("DROP USER IF EXISTS " + who);
  db.Exec("CREATE USER " + who + " IDENTIFIED BY 'p'");
  db.Exec("GRANT SELECT, INSERT, UPDATE, DELETE ON kelpotter.* TO " + who);
  std::string limited = dsn;
  limited.replace(limited.find(account), account.size(), user + ":p@");
  for (const bool primary_key : {false, true}) {
    SCOPED_TRACE(primary_key ? "primary key" : "no key");
    auto t = db.Name(primary_key ? "pk" : "pn");
    db.Exec("CREATE TABLE " + t + " (" + (primary_key ? "id INT AUTO_INCREMENT PRIMARY KEY, " : "") +
            "k INT, v VARCHAR(10))");
    db.Exec("INSERT INTO " + t + " (k, v) VALUES (1, 'a'), (1, 'a'), (2, 'b')");
    auto client = mysql::New(limited);
    ASSERT_TRUE(client) << client.error().Message();
    DuplicateRemoval removal;
    removal.key_columns = {"k"};
    auto removed = (*client)->DeleteIdenticalDuplicates(Bg(), t, {"k", "v"}, "", removal);
    ASSERT_FALSE(removed);
    const std::string message = removed.error().Message();
    EXPECT_TRUE(message.starts_with(
        "the removal stages rows in temporary tables, and the user lacks the CREATE TEMPORARY "
        "TABLES privilege on the table's database"))
        << message;
    EXPECT_NE(message.find("Access denied for user"), std::string::npos) << message;
    EXPECT_EQ(db.Rows("SELECT COUNT(*) FROM " + t), (std::vector<std::string>{"3"}));
    (void)(*client)->Close();
  }
  db.Exec("DROP USER " + who);
}

}  // namespace
}  // namespace kelpotter::datasource
