// Statements and call order of the identical-duplicate removal, through the
// recording fake of the access layer. What the statements do to real rows
// is checked against the live servers in sql_client_dedupe_db_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/testing/background.h"
#include "datasource/sql/sql_client.h"
#include "datasource/testing/driver_client.h"
#include "datasource/testing/fake_driver.h"

namespace kelpotter::datasource {
namespace {

using testing::FakeDriver;
using testing::Op;
using testing::Reply;

using base::testing::Bg;

// The MySQL client learns its server once: a MariaDB whose current
// database is "app".
constexpr const char* kServerFacts = "SELECT VERSION(), DATABASE()";

// Ties one scripted fake driver to a client of the named kind, so a test can queue replies by
// statement text, run the removal and then compare the recorded calls. The driver name picks the
// SQL dialect under test.
struct Fixture {
  explicit Fixture(const std::string& driver)
      : fake(FakeDriver::Make(driver)), client(testing::DriverClient(driver, Pool::Open(fake, "dsn"))) {
    // Installed before a test adds its own replies, so each MySQL test starts from a known server.
    // The database name answered here is where TABLE_SCHEMA = 'app' in the expected catalogue
    // queries comes from.
    if (driver == "mysql") {
      fake->On(kServerFacts,
               Reply::Table({"v", "d"}, {{Value::Text("10.11.6-MariaDB"), Value::Text("app")}}));
    }
  }
  // The recorded calls without connection open and close and the read of
  // the server's facts; the temporary tables' time stamp reads N.
  std::vector<std::string> Trace() const {
    // Only the digits after the prefix are replaced, so a suffix survives: ko_tmp_dedupe_1234_keys
    // reads ko_tmp_dedupe_N_keys. Without this the expected statements could not be written as
    // fixed text, because the number changes between runs.
    static const std::regex stamp("(ko_tmp_dedupe_|#ko_dedupe_)[0-9]+");
    std::vector<std::string> out;
    for (auto& line : fake->Trace()) {
      // Opening and closing depend on the pool and not on the removal. The transaction calls
      // begin, commit and rollback are kept, since the tests check where they fall.
      if (line.starts_with("connect") || line == "close") continue;
      if (line == std::string("query ") + kServerFacts) continue;
      out.push_back(std::regex_replace(line, stamp, "$1N"));
    }
    return out;
  }
  // Must stay declared before client: members are initialized in declaration order, and the pool
  // inside client is opened on this fake. Sharing ownership lets the test script and inspect the
  // driver while the client uses it.
  std::shared_ptr<FakeDriver> fake;
  std::unique_ptr<SQLClient> client;
};

Fixture Postgres() { return Fixture("postgres"); }
Fixture MySQL() { return Fixture("mysql"); }
Fixture SQLServer() { return Fixture("sqlserver"); }

// One row with one integer, the shape of a surplus count. The tests use it for COUNT(*) on a
// staging table as well as for SQL Server's COUNT_BIG(*).
Reply Count(int64_t n) { return Reply::Table({"count"}, {{Value::Int(n)}}); }

// An empty trace means that not even "begin" was recorded, so bad arguments are turned down before
// a transaction exists. Connection opening is filtered out of the trace and would not show here.
TEST(DeleteIdenticalDuplicatesTest, ArgumentErrorsBeforeAnyStatement) {
  struct Case {
    std::string driver, table;
    Strings columns;
    std::string message;
  };
  // The third case puts a valid name before the bad one, which proves that checking goes on past
  // the first column. The last case has valid table and columns and fails only through the removal
  // options set in the loop.
  const std::vector<Case> cases = {
      {"postgres", "", {"a"}, "table is required"},
      {"postgres", "t", {}, "at least one column is required"},
      {"mysql", "t", {"a", "b;"},
       "column \"b;\" must be a bare identifier or dot-qualified identifier"},
      {"postgres", "t", {"a"}, "at least one row column is required"},
  };
  for (const auto& c : cases) {
    Fixture f(c.driver);
    DuplicateRemoval removal;
    // A receiver of surplus rows must say which columns they carry.
    if (c.message == "at least one row column is required") {
      // Sets a receiver while row_columns stays empty. The other cases leave the receiver unset,
      // so their own message is the one they get.
      removal.each_surplus = [](Row&) -> Result<void> { return {}; };
    }
    auto r = f.client->DeleteIdenticalDuplicates(Bg(), c.table, c.columns, "", removal);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(f.Trace().empty()) << c.message;
  }
}

// Rows of the surplus read, with the columns named as given.
Reply Surplus(std::vector<std::string> names, std::vector<std::vector<Value>> rows) {
  return Reply::Table(std::move(names), std::move(rows));
}

// Collects the handed rows as "key:value of v".
struct Receiver {
  // Builds options whose receiver writes into this object, so the Receiver must outlive the
  // removal call and must not be moved in between. The columns must include v, because the
  // receiver reads that value by name.
  DuplicateRemoval Removal(int64_t planned, Strings columns = {"k", "v"}, Strings keys = {"k"}) {
    DuplicateRemoval r;
    r.planned = planned;
    r.row_columns = std::move(columns);
    r.key_columns = std::move(keys);
    r.each_surplus = [this](Row& row) -> Result<void> {
      // Read when a row arrives, not when the options are built. The failing row is not added to
      // got, and its error is expected to come back from the removal unchanged.
      if (fail) return Fail("disk full");
      // row.Key is filled from key_columns, so a row with k = 1 and v = 'x' is noted as "1:x". The
      // comparison with got therefore checks the key and the value of a row together.
      got.push_back(row.Key + ":" + FormatQueryValue(*row.RawValue("v")));
      return {};
    };
    return r;
  }
  std::vector<std::string> got;
  bool fail = false;
};

// Casting to text under the "C" collation compares the exact characters, so 'a' and 'A' or 1.0 and
// 1.00 fall into different groups. Ordering by tableoid and ctid makes the first stored row number
// 1, the one that stays. The newline before the closing parenthesis keeps a trailing "--" comment
// in the caller's filter from swallowing it. ON COMMIT DROP is why the PostgreSQL trace has no
// DROP statement.
const std::string kPgStage =
    "exec CREATE TEMPORARY TABLE ko_tmp_dedupe_N ON COMMIT DROP AS SELECT ko_tableoid, ko_ctid "
    "FROM ( SELECT tableoid AS ko_tableoid, ctid AS ko_ctid, ROW_NUMBER() OVER (PARTITION BY "
    "(\"a\")::text COLLATE \"C\", (\"b\")::text COLLATE \"C\" ORDER BY tableoid, ctid) AS ko_rn "
    "FROM \"s\".\"t\" WHERE (b <> 'x'\n)) AS ranked WHERE ranked.ko_rn > 1";
// A ctid is unique only within one physical table, so in a partitioned table two rows can share
// it. Joining on tableoid as well keeps the delete from hitting a row of another partition.
const std::string kPgJoin =
    "ko_target.tableoid = ko_surplus.ko_tableoid AND ko_target.ctid = ko_surplus.ko_ctid";

// The plan, the staged count, the rows handed over and the deleted count all say 2, so this run
// reaches the commit. The other count tests each break one link of that chain.
TEST(DeleteIdenticalDuplicatesTest, PostgresStagesHandsOverAndDeletesTheSameRowIds) {
  auto f = Postgres();
  f.fake->OnContains("SELECT COUNT(*)", Count(2));
  f.fake->OnContains("INNER JOIN", Surplus({"k", "v"}, {{Value::Int(1), Value::Text("x")},
                                                        {Value::Int(1), Value::Text("y")}}));
  f.fake->OnContains("DELETE", Reply::Affected(2));
  Receiver rx;
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "s.t", {"a", "b"}, "b <> 'x'", rx.Removal(2));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(rx.got, (std::vector<std::string>{"1:x", "1:y"}));
  // The read and the delete use the same join to the staged row ids, so the rows removed are the
  // ones handed over. The read has to come first, because afterwards the join would find nothing.
  EXPECT_EQ(f.Trace(),
            (std::vector<std::string>{
                "begin", kPgStage, "query SELECT COUNT(*) FROM ko_tmp_dedupe_N",
                "query SELECT ko_target.\"k\", ko_target.\"v\" FROM \"s\".\"t\" AS ko_target INNER "
                "JOIN ko_tmp_dedupe_N AS ko_surplus ON " +
                    kPgJoin + " ORDER BY ko_target.\"k\" ASC",
                "exec DELETE FROM \"s\".\"t\" AS ko_target USING ko_tmp_dedupe_N AS ko_surplus "
                "WHERE " +
                    kPgJoin,
                "commit"}));
}

// Every number that differs from the one before it (the caller's plan,
// the staged surplus, the rows handed over, the rows deleted) rolls the
// removal back, and nothing is deleted once a number before the delete is
// off.
TEST(DeleteIdenticalDuplicatesTest, AnyCountOffThePlanRollsBack) {
  // planned is what the caller expects, staged answers the count query, handed is how many rows
  // the join read returns, and deleted is the affected count of the DELETE.
  struct Case {
    const char* name;
    int64_t planned, staged;
    size_t handed;
    int64_t deleted;
    bool backup_fails;
    std::string message;
  };
  const Case cases[] = {
      {"a row joined a group since the scan", 1, 2, 2, 2, false,
       "the table changed during the run: 2 duplicate rows found where 1 were planned; nothing "
       "was removed"},
      {"a staged row changed before the read", 2, 2, 1, 2, false,
       "the table changed during the run: 1 duplicate rows found where 2 were planned; nothing "
       "was removed"},
      {"a staged row changed before the delete", 2, 2, 2, 1, false,
       "duplicate removal deleted 1 rows where 2 were planned; the removal was rolled back"},
      {"the backup failed", 2, 2, 2, 2, true, "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps replies and recorded calls of one case out of the next.
    auto f = Postgres();
    f.fake->OnContains("SELECT COUNT(*)", Count(c.staged));
    std::vector<std::vector<Value>> rows;
    // The same row is repeated because only the number of rows matters here, not their content.
    for (size_t i = 0; i < c.handed; ++i) rows.push_back({Value::Int(1), Value::Text("x")});
    f.fake->OnContains("INNER JOIN", Surplus({"k", "v"}, rows));
    f.fake->OnContains("DELETE", Reply::Affected(c.deleted));
    Receiver rx;
    rx.fail = c.backup_fails;
    auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"a"}, "", rx.Removal(c.planned));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(f.Trace().back(), "rollback");
    EXPECT_TRUE(f.fake->CallsOf(Op::kCommit).empty());
    // Relies on how the table is filled: deleted differs from staged only in the case that is
    // meant to reach the DELETE. In the other cases it equals staged and is never used as a reply.
    // A new case that stops before the DELETE must keep the two equal, or this expectation turns
    // wrong.
    const bool delete_ran = c.deleted != c.staged;
    bool deleted = false;
    for (const auto& s : f.fake->Statements()) deleted = deleted || s.starts_with("DELETE");
    EXPECT_EQ(deleted, delete_ran);
  }
}

// Hashing the bytes takes the column's collation out of the comparison. Each column gets its own
// hash in PARTITION BY, so ('ab', 'c') and ('a', 'bc') stay apart, which one hash over the joined
// text would not ensure.
const std::string kHashA = "HASHBYTES('SHA2_256', CAST([a] AS VARBINARY(MAX)))";
const std::string kHashB = "HASHBYTES('SHA2_256', CAST([b] AS VARBINARY(MAX)))";

// SQL Server counts the surplus under update and range locks, then removes
// it in one statement that hands the removed rows over (OUTPUT deleted): no
// row is located by a physical address read before.
TEST(DeleteIdenticalDuplicatesTest, SQLServerCountsThenRemovesAndHandsOverInOneStatement) {
  auto f = SQLServer();
  f.fake->OnContains("COUNT_BIG", Count(0), 1);
  // A filter of spaces and tabs counts as no filter, so the expected statement has no WHERE. With
  // a surplus of 0 the removal commits right after the count and sends no DELETE.
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "dbo.t", {"a", "b"}, "  \t");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  // The locks are held until the transaction ends, so the rows counted here are still the same
  // when the second statement ranks them again. ROW_NUMBER needs an ORDER BY, and (SELECT NULL)
  // gives it none in effect: which of the identical rows is kept is left to the server.
  const std::string ranked_ab = "WITH ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY " + kHashA + ", " +
                                kHashB + " ORDER BY (SELECT NULL)) AS ko_rn FROM [dbo].[t] WITH (UPDLOCK, HOLDLOCK))";
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "begin", "query " + ranked_ab + " SELECT COUNT_BIG(*) FROM ranked WHERE ko_rn > 1",
                           "commit"}));

  // Drops the calls of the first run, so the next trace starts at its own "begin".
  f.fake->ClearCalls();
  f.fake->OnContains("COUNT_BIG", Count(1));
  // No affected count is scripted: the one row that comes back through OUTPUT stands both for the
  // row handed over and for the row deleted, and the result of 1 follows from it.
  f.fake->OnContains("DELETE FROM ranked OUTPUT", Surplus({"k", "v"}, {{Value::Int(7), Value::Text("z")}}), 1);
  Receiver rx;
  r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"a"}, "a > 1", rx.Removal(1));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(rx.got, std::vector<std::string>{"7:z"});
  // The filter sits inside the ranked set, so a row outside it takes no number. If it were applied
  // after ranking, a row outside the filter could be number 1 and the only matching row would be
  // deleted as surplus.
  const std::string ranked_a = "WITH ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY " + kHashA +
                               " ORDER BY (SELECT NULL)) AS ko_rn FROM [t] WITH (UPDLOCK, HOLDLOCK) WHERE (a > 1\n))";
  EXPECT_EQ(f.Trace(),
            (std::vector<std::string>{
                "begin", "query " + ranked_a + " SELECT COUNT_BIG(*) FROM ranked WHERE ko_rn > 1",
                "query " + ranked_a + " DELETE FROM ranked OUTPUT deleted.[k], deleted.[v] WHERE ko_rn > 1",
                "commit"}));
}

// MySQL: the column types decide the exact rendering; a FLOAT is widened.
Reply MySQLTypes() {
  // Columns without rows, as a query with WHERE 1 = 0 returns them: the client needs only the
  // types. They make k and v compare as BINARY and f as DOUBLE in the expected signature.
  Reply r;
  r.columns = {{"k", "INT", true}, {"v", "VARCHAR", true}, {"f", "FLOAT", true}};
  return r;
}
// Writes one column's share of the signature: NULL gives N, and a value gives V, its byte length,
// a colon and its bytes. The text 'N' becomes V1:N and so differs from NULL. The lengths keep
// neighbours apart: ('ab', 'c') gives V2:abV1:c, while ('a', 'bc') gives V1:aV2:bc. Without the
// IF, a single NULL would turn the whole CONCAT into NULL.
std::string MySQLPart(const std::string& c, const std::string& as) {
  return "IF(`" + c + "` IS NULL, 'N', CONCAT('V', LENGTH(CAST(`" + c + "` AS " + as +
         ")), ':', CAST(`" + c + "` AS " + as + ")))";
}
// The digest has a fixed length however long the values are, so it can be grouped, stored and used
// as a key in the staging tables. The parts stand in the order in which the caller lists the
// columns.
const std::string kMySQLSig = "SHA2(CONCAT(" + MySQLPart("k", "BINARY") + ", " +
                              MySQLPart("v", "BINARY") + ", " + MySQLPart("f", "DOUBLE") +
                              "), 256)";
// The primary key sorts first, then the other indexes by name, each with its columns in index
// order. A reader can thus take the first index that identifies a row.
const std::string kStatistics =
    "query SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, NULLABLE FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = 'app' AND TABLE_NAME = 't' ORDER BY INDEX_NAME = 'PRIMARY' DESC, "
    "INDEX_NAME, SEQ_IN_INDEX";

// Both indexes are unique (NON_UNIQUE is 0) and only NULLABLE tells them apart. Tests that want
// the form without a row identity leave this reply out.
Reply PrimaryKeyId() {
  return Reply::Table({"INDEX_NAME", "COLUMN_NAME", "NON_UNIQUE", "NULLABLE"},
                      {{Value::Text("PRIMARY"), Value::Text("id"), Value::Int(0), Value::Text("")},
                       {Value::Text("u_email"), Value::Text("email"), Value::Int(0),
                        Value::Text("YES")}});
}

// The keys that more than one row holds, read without locks: the rows the
// signatures are worked out for, locked by the read that stages them.
const std::string kMySQLKeys =
    "exec CREATE TEMPORARY TABLE `ko_tmp_dedupe_N_keys` (ko_key_row BIGINT NOT NULL "
    "AUTO_INCREMENT PRIMARY KEY, INDEX (ko_k_0)) AS SELECT `k` AS ko_k_0 FROM `t`";
// Kept apart from the start of the statement so that a filter can go between them. A key held by
// one row cannot have a duplicate when the key is among the compared columns, so such rows are
// never hashed.
const std::string kMySQLKeysTail = " GROUP BY ko_k_0 HAVING COUNT(*) > 1";
// The <=> operator treats NULL as equal to NULL. With a plain = the rows whose key is NULL would
// match no candidate, and their duplicates would stay.
const std::string kMySQLScope =
    "`t` INNER JOIN `ko_tmp_dedupe_N_keys` AS ko_cand ON `k` <=> ko_cand.ko_k_0";

TEST(DeleteIdenticalDuplicatesTest, MySQLStagesLocksAndDeletesSurplusRowsByTheirIdentity) {
  auto f = MySQL();
  f.fake->OnContains("FROM `t` WHERE 1 = 0", MySQLTypes());
  // A nullable unique index cannot single out a row; the primary key can.
  f.fake->OnContains("information_schema.STATISTICS", PrimaryKeyId());
  f.fake->OnContains("SELECT COUNT(*) FROM `ko_tmp_dedupe_", Count(2));
  f.fake->OnContains("SELECT ko_target.", Surplus({"k", "v"}, {{Value::Int(1), Value::Text("a")},
                                                               {Value::Int(2), Value::Text("b")}}));
  f.fake->OnContains("DELETE ko_target", Reply::Affected(2));
  Receiver rx;
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"k", "v", "f"}, "k > 0", rx.Removal(2));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(rx.got, (std::vector<std::string>{"1:a", "2:b"}));
  // The staged ids are joined to the primary key, so the read and the delete find the same rows
  // without working out a signature again.
  const std::string join = "ON ko_target.`id` = ko_surplus.ko_id_0";
  // The filter appears in both staging statements, since a candidate key can also belong to rows
  // outside it. Ordering by id within a group keeps the lowest id. The temporary tables are
  // dropped before the commit because in MySQL they belong to the connection and would otherwise
  // stay on it after the transaction.
  EXPECT_EQ(f.Trace(),
            (std::vector<std::string>{
                "begin",
                "query SELECT `k`, `v`, `f` FROM `t` WHERE 1 = 0",
                kStatistics,
                kMySQLKeys + " WHERE (k > 0\n)" + kMySQLKeysTail,
                "exec CREATE TEMPORARY TABLE `ko_tmp_dedupe_N` (ko_surplus_row BIGINT NOT NULL "
                "AUTO_INCREMENT PRIMARY KEY) AS SELECT ko_id_0 FROM ( SELECT `t`.`id` AS ko_id_0, ROW_NUMBER() OVER (PARTITION BY " +
                    kMySQLSig + " ORDER BY `t`.`id`) AS ko_rn FROM " + kMySQLScope +
                    " WHERE (k > 0\n) FOR UPDATE) AS ranked WHERE ranked.ko_rn > 1",
                "query SELECT COUNT(*) FROM `ko_tmp_dedupe_N`",
                "query SELECT ko_target.`k`, ko_target.`v` FROM `t` AS ko_target INNER JOIN "
                "`ko_tmp_dedupe_N` AS ko_surplus " +
                    join + " ORDER BY ko_target.`k` ASC",
                "exec DELETE ko_target FROM `t` AS ko_target INNER JOIN `ko_tmp_dedupe_N` AS "
                "ko_surplus " +
                    join,
                "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N`",
                "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N_keys`",
                "commit"}));
}

// Without a row identity: the rows in scope are copied aside once, locked,
// numbered and with their digest; the numbers alone are ranked within their
// group; the rows after the first are handed over from the copy, every row
// of the groups is deleted, found by its digest in a table of the groups'
// digests, and each group's first row is put back,
// generated columns left to the database.
TEST(DeleteIdenticalDuplicatesTest, MySQLWithoutIdentityDeletesTheGroupsAndPutsBackOneCopy) {
  auto f = MySQL();
  f.fake->OnContains("SELECT `k`, `v`, `f` FROM `t` WHERE 1 = 0", MySQLTypes());
  // The second probe lists the whole table, since a row that is put back needs its unlisted
  // columns too. Here g is the extra one.
  Reply all = MySQLTypes();
  all.columns.push_back({"g", "INT", true});
  f.fake->OnContains("SELECT * FROM `t` WHERE 1 = 0", all);
  // The catalogue answers "G" while the table reports g. The expected INSERT leaves g out, so the
  // names have to be matched without regard to case.
  f.fake->OnContains("GENERATION_EXPRESSION", Reply::Table({"COLUMN_NAME"}, {{Value::Text("G")}}));
  // In order: surplus rows, first rows and all rows of the groups, with 3 + 2 = 5. The delete
  // below must then affect 5 rows and the insert 2.
  f.fake->OnContains("SUM(ko_rn > 1)",
                     Reply::Table({"s", "c", "n"}, {{Value::Int(3), Value::Int(2), Value::Int(5)}}));
  f.fake->OnContains("WHERE ko_r.ko_rn > 1 ORDER BY",
                     Surplus({"k", "v"}, {{Value::Int(1), Value::Text("a")},
                                          {Value::Int(1), Value::Text("b")},
                                          {Value::Int(2), Value::Text("c")}}));
  f.fake->OnContains("DELETE `t`", Reply::Affected(5));
  f.fake->OnContains("INSERT INTO `t`", Reply::Affected(2));
  Receiver rx;
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"k", "v", "f"}, "", rx.Removal(3));
  ASSERT_TRUE(r) << r.error().Message();
  // Five rows are deleted and two put back, and the caller is told the net loss of 3, not the
  // number that the DELETE reports.
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(rx.got, (std::vector<std::string>{"1:a", "1:b", "2:c"}));
  // The rank table holds row numbers only, so whatever needs the values or the digest joins back
  // to the copy. The groups table, the hand-over and the insert share this join and differ in the
  // ranks they take.
  const std::string ranked =
      "`ko_tmp_dedupe_N_rank` AS ko_r INNER JOIN `ko_tmp_dedupe_N` AS ko_set ON ko_set.ko_row = "
      "ko_r.ko_row";
  // The copy must be complete before the DELETE, because it is then the only source of the rows to
  // put back. The groups table takes rank 1 only, which gives one digest for each group and lets
  // the digest be its primary key. The DELETE works out the digest again on the live row, as there
  // is no id to find it by.
  EXPECT_EQ(f.Trace(),
            (std::vector<std::string>{
                "begin",
                "query SELECT `k`, `v`, `f` FROM `t` WHERE 1 = 0",
                kStatistics,
                "query SELECT * FROM `t` WHERE 1 = 0",
                "query SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                "'app' AND TABLE_NAME = 't' AND COALESCE(GENERATION_EXPRESSION, '') <> ''",
                kMySQLKeys + kMySQLKeysTail,
                "exec CREATE TEMPORARY TABLE `ko_tmp_dedupe_N` (ko_row BIGINT NOT NULL "
                "AUTO_INCREMENT PRIMARY KEY) AS SELECT `t`.`k` AS ko_c_0, `t`.`v` AS ko_c_1, "
                "`t`.`f` AS ko_c_2, `t`.`g` AS ko_c_3, " +
                    kMySQLSig + " AS ko_sig FROM " + kMySQLScope + " FOR UPDATE",
                "exec CREATE TEMPORARY TABLE `ko_tmp_dedupe_N_rank` (PRIMARY KEY (ko_row)) AS "
                "SELECT ko_row, ko_rn FROM ( SELECT ko_row, ROW_NUMBER() OVER (PARTITION BY ko_sig "
                "ORDER BY ko_row) AS ko_rn, COUNT(*) OVER (PARTITION BY ko_sig) AS ko_n FROM "
                "`ko_tmp_dedupe_N`) AS ranked WHERE ranked.ko_n > 1",
                "query SELECT COALESCE(SUM(ko_rn > 1), 0), COALESCE(SUM(ko_rn = 1), 0), COUNT(*) "
                "FROM `ko_tmp_dedupe_N_rank`",
                "exec CREATE TEMPORARY TABLE `ko_tmp_dedupe_N_groups` (PRIMARY KEY "
                "(ko_group_sig)) AS SELECT ko_set.ko_sig AS ko_group_sig FROM " + ranked +
                    " WHERE ko_r.ko_rn = 1",
                "query SELECT ko_c_0 AS `k`, ko_c_1 AS `v` FROM " + ranked +
                    " WHERE ko_r.ko_rn > 1 ORDER BY ko_c_0 ASC",
                "exec DELETE `t` FROM " + kMySQLScope +
                    " INNER JOIN `ko_tmp_dedupe_N_groups` AS ko_g ON ko_g.ko_group_sig = " +
                    kMySQLSig,
                "exec INSERT INTO `t` (`k`, `v`, `f`) SELECT ko_c_0, ko_c_1, ko_c_2 FROM " +
                    ranked + " WHERE ko_r.ko_rn = 1",
                "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N`",
                "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N_rank`",
                "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N_groups`",
                "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N_keys`",
                "commit"}));
}

TEST(DeleteIdenticalDuplicatesTest, MySQLFailureDropsTheTemporaryTablesAndRollsBack) {
  auto f = MySQL();
  f.fake->OnContains("WHERE 1 = 0", MySQLTypes());
  f.fake->OnContains("information_schema.STATISTICS", PrimaryKeyId());
  f.fake->OnContains("SELECT COUNT(*) FROM `ko_tmp_dedupe_", Count(2));
  f.fake->OnContains("DELETE ko_target", Reply::Failure("Cannot delete or update a parent row"));
  // No options are passed, so there is no planned number to compare and no receiver. The removal
  // goes from the count to the DELETE, which fails.
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"k"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Cannot delete or update a parent row");
  auto trace = f.Trace();
  // Guards the unsigned subtractions below, which would wrap around on a shorter trace.
  ASSERT_GE(trace.size(), 3u);
  // The drops come before the rollback, while the transaction still holds the connection that owns
  // the tables. IF EXISTS lets the same clean-up serve a run that stopped before a table was
  // created.
  EXPECT_EQ(trace[trace.size() - 3], "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N`");
  EXPECT_EQ(trace[trace.size() - 2], "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N_keys`");
  EXPECT_EQ(trace.back(), "rollback");
}

// A reply that notes, when the statement runs, that it ran.
Reply Noted(Reply reply, std::vector<std::string>& events, std::string what) {
  // The hook keeps a reference to events, so the vector must live as long as statements can still
  // run. The label is copied into the hook.
  reply.hook = [&events, what](const Context&) -> Result<void> {
    events.push_back(what);
    return {};
  };
  return reply;
}

// The hook before the removal runs once, after the last surplus row was
// handed over and before the first row is deleted (on SQL Server, whose one
// statement deletes the rows it hands over, before that commits), in every
// form; its error deletes nothing and rolls back.
TEST(DeleteIdenticalDuplicatesTest, HookBeforeTheRemovalRunsAfterTheLastRowAndBeforeAnyDelete) {
  struct Case {
    const char* name;
    // A function and not a ready Fixture, since each case runs twice and needs a new fake and
    // client both times.
    std::function<Fixture()> make;
    // Gets the event list so that the scripted replies can note their statements in the same
    // sequence as the row receiver and the hook.
    std::function<void(Fixture&, std::vector<std::string>&)> script;
    Strings columns;
  };
  // Each form is scripted with exactly two surplus rows, so one plan of 2 and one set of expected
  // events can serve them all.
  const std::vector<Case> cases = {
      {"postgres", Postgres,
       [](Fixture& f, std::vector<std::string>& events) {
         f.fake->OnContains("SELECT COUNT(*)", Count(2));
         f.fake->OnContains("INNER JOIN", Surplus({"k", "v"}, {{Value::Int(1), Value::Text("x")},
                                                               {Value::Int(1), Value::Text("y")}}));
         f.fake->OnContains("DELETE", Noted(Reply::Affected(2), events, "delete"));
       },
       {"a"}},
      // One statement removes the rows and hands them over; the hook runs
      // before it commits.
      {"sqlserver", SQLServer,
       [](Fixture& f, std::vector<std::string>& events) {
         f.fake->OnContains("COUNT_BIG", Count(2));
         f.fake->OnContains("DELETE FROM ranked OUTPUT",
                            Noted(Surplus({"k", "v"}, {{Value::Int(1), Value::Text("x")},
                                                       {Value::Int(2), Value::Text("y")}}),
                                  events, "delete"));
       },
       {"a"}},
      {"mysql by row identity", MySQL,
       [](Fixture& f, std::vector<std::string>& events) {
         f.fake->OnContains("WHERE 1 = 0", MySQLTypes());
         f.fake->OnContains("information_schema.STATISTICS", PrimaryKeyId());
         f.fake->OnContains("SELECT COUNT(*) FROM `ko_tmp_dedupe_", Count(2));
         f.fake->OnContains("SELECT ko_target.",
                            Surplus({"k", "v"}, {{Value::Int(1), Value::Text("a")},
                                                 {Value::Int(2), Value::Text("b")}}));
         f.fake->OnContains("DELETE ko_target", Noted(Reply::Affected(2), events, "delete"));
       },
       {"k", "v", "f"}},
      {"mysql by copy", MySQL,
       [](Fixture& f, std::vector<std::string>& events) {
         f.fake->OnContains("WHERE 1 = 0", MySQLTypes());
         // One group of three rows: 2 surplus, 1 kept, 3 in all. That is why the DELETE below
         // reports 3 and the INSERT 1, while the result is still 2.
         f.fake->OnContains("SUM(ko_rn > 1)", Reply::Table({"s", "c", "n"}, {{Value::Int(2),
                                                                              Value::Int(1),
                                                                              Value::Int(3)}}));
         f.fake->OnContains("WHERE ko_r.ko_rn > 1 ORDER BY",
                            Surplus({"k", "v"}, {{Value::Int(1), Value::Text("a")},
                                                 {Value::Int(1), Value::Text("a")}}));
         f.fake->OnContains("DELETE `t`", Noted(Reply::Affected(3), events, "delete"));
         f.fake->OnContains("INSERT INTO `t`", Noted(Reply::Affected(1), events, "put back"));
       },
       {"k", "v", "f"}},
  };
  for (const auto& c : cases) {
    for (const bool hook_fails : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (hook_fails ? ", hook fails" : ""));
      Fixture f = c.make();
      std::vector<std::string> events;
      c.script(f, events);
      Receiver rx;
      DuplicateRemoval removal = rx.Removal(2);
      // Replaces the receiver that Removal installed: only the moment at which a row arrives
      // matters here, not its content.
      removal.each_surplus = [&events](Row&) -> Result<void> {
        events.push_back("row");
        return {};
      };
      removal.before_remove = [&events, hook_fails]() -> Result<void> {
        events.push_back("sync");
        if (hook_fails) return Fail("sync backup: input/output error");
        return {};
      };
      auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", c.columns, "", removal);
      const bool sqlserver = std::string(c.name) == "sqlserver";
      if (hook_fails) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "sync backup: input/output error");
        // On SQL Server the delete has already run when the hook fails, so the rollback checked
        // below is what restores the rows. In the other forms the list ends at "sync": no delete
        // was sent.
        const std::vector<std::string> want = sqlserver ? std::vector<std::string>{"delete", "row", "row", "sync"}
                                                        : std::vector<std::string>{"row", "row", "sync"};
        EXPECT_EQ(events, want);
        EXPECT_EQ(f.Trace().back(), "rollback");
        EXPECT_TRUE(f.fake->CallsOf(Op::kCommit).empty());
        continue;
      }
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, 2);
      std::vector<std::string> expected = {"row", "row", "sync", "delete"};
      if (sqlserver) expected = {"delete", "row", "row", "sync"};
      // Only the copy form writes rows after the delete, so its list is one event longer. The hook
      // does not run a second time before that insert.
      if (std::string(c.name) == "mysql by copy") expected.push_back("put back");
      EXPECT_EQ(events, expected);
    }
  }
}

}  // namespace
}  // namespace kelpotter::datasource
