// Statements and call order of the identical-duplicate removal, through the
// recording fake of the access layer. What the statements do to real rows
// is checked against the live servers in sql_client_dedupe_db_test.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "datasource/client.h"
#include "datasource/testing/fake_driver.h"

namespace kelpotter::datasource {
namespace {

using testing::FakeDriver;
using testing::Op;
using testing::Reply;

// Runs DeleteIdenticalDuplicates against scripted replies and compares the calls it made with
// exact expected texts. A test builds a Fixture for one driver, registers replies by a fragment of
// statement text, makes the call, then reads the result and the trace; replies must be registered
// before the call that needs them. PostgreSQL and SQL Server count and delete through a ranked
// query, while MySQL goes through a temporary table of row identities or, lacking an identity,
// deletes by signature with a limit. Where rows are deleted, the planned number and the affected
// number are scripted separately, so a test can make them disagree.
const Context& Bg() { return *Context::Background(); }

struct Fixture {
  Fixture(const std::string& driver, PlaceholderStyle style, LimitStyle limit)
      : fake(FakeDriver::Make(driver)),
        client(NewSQLClient(driver, Pool::Open(fake, "dsn"), style, limit)) {}
  // The recorded calls without connection open and close; the temporary
  // table's time stamp reads N.
  std::vector<std::string> Trace() const {
    // The stamp differs between runs, so ko_tmp_dedupe_1234 becomes ko_tmp_dedupe_N before
    // comparison with a fixed text.
    static const std::regex stamp("ko_tmp_dedupe_[0-9]+");
    std::vector<std::string> out;
    for (auto& line : fake->Trace()) {
      // Entries beginning with "connect" are dropped whatever follows, but "close" must be the
      // whole entry, so a longer one starting with that word stays visible.
      if (line.starts_with("connect") || line == "close") continue;
      out.push_back(std::regex_replace(line, stamp, "ko_tmp_dedupe_N"));
    }
    return out;
  }
  // Declared before client because members are initialised in declaration order and client's pool
  // is opened on this fake. The test keeps its own reference in order to script replies and read
  // calls.
  std::shared_ptr<FakeDriver> fake;
  std::unique_ptr<SQLClient> client;
};

Fixture Postgres() { return Fixture("postgres", PlaceholderStyle::kDollar, LimitStyle::kClause); }
Fixture MySQL() { return Fixture("mysql", PlaceholderStyle::kQuestion, LimitStyle::kClause); }
Fixture SQLServer() { return Fixture("sqlserver", PlaceholderStyle::kAtP, LimitStyle::kTop); }

// One row with one column, the shape of a count query's answer; the removal takes n as the number
// of rows it plans to delete.
Reply Count(int64_t n) { return Reply::Table({"count"}, {{Value::Int(n)}}); }

TEST(DeleteIdenticalDuplicatesTest, ArgumentErrorsBeforeAnyStatement) {
  struct Case {
    std::string driver, table;
    Strings columns;
    std::string message;
  };
  // Each case breaks one argument and leaves the others valid, so the message can come from one
  // check alone. The bad column "b;" stands second, which shows that checking does not stop at the
  // first column.
  const std::vector<Case> cases = {
      {"postgres", "", {"a"}, "table is required"},
      {"postgres", "t", {}, "at least one column is required"},
      {"mysql", "t", {"a", "b;"}, "column must be a bare identifier or dot-qualified identifier"},
      {"sqlite", "t", {"a"}, "dedupe apply is not supported for driver \"sqlite\""},
  };
  for (const auto& c : cases) {
    // One placeholder and limit style serves all the drivers here, since no statement text is
    // expected.
    Fixture f(c.driver, PlaceholderStyle::kQuestion, LimitStyle::kClause);
    auto r = f.client->DeleteIdenticalDuplicates(Bg(), c.table, c.columns, "");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    // An empty trace also rules out "begin": a refused call opens no transaction.
    EXPECT_TRUE(f.Trace().empty()) << c.message;
  }
}

// A ctid is unique only within one physical table, so tableoid goes with it for partitioned
// tables. The "C" collation compares text by its bytes. In a group of three rows rn runs 1, 2, 3;
// the first stays and the other two are surplus.
const std::string kPgRanked =
    "WITH ranked AS ( SELECT tableoid, ctid, ROW_NUMBER() OVER (PARTITION BY (\"a\")::text "
    "COLLATE \"C\", (\"b\")::text COLLATE \"C\" ORDER BY tableoid, ctid) AS rn FROM "
    "\"s\".\"t\" WHERE (b <> 'x'))";

TEST(DeleteIdenticalDuplicatesTest, PostgresCountsThenDeletesByPartitionAndRowId) {
  auto f = Postgres();
  // Neither fragment occurs in the other statement, so the count and the delete each get their own
  // reply.
  f.fake->OnContains("SELECT COUNT(*)", Count(2));
  f.fake->OnContains("DELETE", Reply::Affected(2));
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "s.t", {"a", "b"}, "b <> 'x'");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(f.Trace(),
            (std::vector<std::string>{
                "begin",
                "query " + kPgRanked + " SELECT COUNT(*) FROM ranked WHERE ranked.rn > 1",
                "exec " + kPgRanked +
                    " DELETE FROM \"s\".\"t\" USING ranked WHERE \"s\".\"t\".tableoid = "
                    "ranked.tableoid AND \"s\".\"t\".ctid = ranked.ctid AND ranked.rn > 1",
                "commit"}));
}

TEST(DeleteIdenticalDuplicatesTest, RemovalThatMissesThePlanIsRolledBack) {
  auto f = Postgres();
  f.fake->OnContains("SELECT COUNT(*)", Count(2));
  f.fake->OnContains("DELETE", Reply::Affected(3));  // a row arrived in between
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"a"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "duplicate removal deleted 3 rows where 2 were planned; the removal was rolled back");
  auto trace = f.Trace();
  EXPECT_EQ(trace.back(), "rollback");
  // A final rollback does not exclude an earlier commit, so the commits are looked up over the
  // whole recording.
  EXPECT_TRUE(f.fake->CallsOf(Op::kCommit).empty());
}

TEST(DeleteIdenticalDuplicatesTest, NothingPlannedDeletesNothingAndBlankFilterAddsNoWhere) {
  auto f = SQLServer();
  // The trailing 1 makes this reply good for one use; the Count(4) registered later under the same
  // fragment answers the second run.
  f.fake->OnContains("COUNT_BIG", Count(0), 1);
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "dbo.t", {"a", "b"}, "  \t");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  // Hashing the bytes keeps apart values that a collation would call equal, such as "a" and "A".
  // HASHBYTES of NULL is NULL, and PARTITION BY puts NULLs into one group.
  const std::string hash_a = "HASHBYTES('SHA2_256', CAST([a] AS VARBINARY(MAX)))";
  const std::string hash_b = "HASHBYTES('SHA2_256', CAST([b] AS VARBINARY(MAX)))";
  // With a count of 0 the transaction still ends in a commit, and no DELETE is sent.
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "begin",
                           "query WITH ranked AS ( SELECT ROW_NUMBER() OVER (PARTITION BY " +
                               hash_a + ", " + hash_b + " ORDER BY " + hash_a + ", " + hash_b +
                               ") AS rn FROM [dbo].[t]) SELECT COUNT_BIG(*) FROM ranked WHERE "
                               "rn > 1",
                           "commit"}));

  // Without this the trace would still hold the three entries of the first run, and the size check
  // below would fail.
  f.fake->ClearCalls();
  f.fake->OnContains("COUNT_BIG", Count(4));
  f.fake->OnContains("DELETE FROM ranked", Reply::Affected(4));
  r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"a"}, "a > 1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
  auto trace = f.Trace();
  ASSERT_EQ(trace.size(), 4u);
  // SQL Server deletes from the base table through the ranked query, so no row identity is needed.
  // ROW_NUMBER demands an ORDER BY; ordering by the partition's own hashes leaves open which of
  // the identical rows stays.
  EXPECT_EQ(trace[2], "exec WITH ranked AS ( SELECT ROW_NUMBER() OVER (PARTITION BY " + hash_a +
                          " ORDER BY " + hash_a +
                          ") AS rn FROM [t] WHERE (a > 1)) DELETE FROM ranked WHERE rn > 1");
}

// MySQL: the column types decide the exact rendering; a FLOAT is widened.
Reply MySQLTypes() {
  // Columns without rows, as a query with WHERE 1 = 0 returns: it is sent for the column types
  // alone.
  Reply r;
  r.columns = {{"k", "INT", true}, {"v", "VARCHAR", true}, {"f", "FLOAT", true}};
  return r;
}
// The length prefix keeps column borders apart: "ab","c" gives V2:abV1:c while "a","bc" gives
// V1:aV2:bc. NULL becomes N, distinct from the text "N", which gives V1:N; without the IF, one
// NULL would make the whole CONCAT NULL. MySQL shortens a FLOAT when turning it into text, so
// close values could coincide if it were not cast to DOUBLE.
const std::string kMySQLSig =
    "SHA2(CONCAT(IF(`k` IS NULL, 'N', CONCAT('V', LENGTH(CAST(`k` AS BINARY)), ':', CAST(`k` AS "
    "BINARY))), IF(`v` IS NULL, 'N', CONCAT('V', LENGTH(CAST(`v` AS BINARY)), ':', CAST(`v` AS "
    "BINARY))), IF(`f` IS NULL, 'N', CONCAT('V', LENGTH(CAST(`f` AS DOUBLE)), ':', CAST(`f` AS "
    "DOUBLE)))), 256)";
// The primary key sorts first, and the columns of a composite index stay together in index order.
const std::string kStatistics =
    "query SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, NULLABLE FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME = 'PRIMARY' DESC, "
    "INDEX_NAME, SEQ_IN_INDEX ['t']";

TEST(DeleteIdenticalDuplicatesTest, MySQLDeletesOnlySurplusRowsByTheirIdentity) {
  auto f = MySQL();
  f.fake->OnContains("WHERE 1 = 0", MySQLTypes());
  // A nullable unique index cannot single out a row; the primary key can.
  f.fake->OnContains("information_schema.STATISTICS",
                     Reply::Table({"INDEX_NAME", "COLUMN_NAME", "NON_UNIQUE", "NULLABLE"},
                                  {{Value::Text("PRIMARY"), Value::Text("id"), Value::Int(0),
                                    Value::Text("")},
                                   {Value::Text("u_email"), Value::Text("email"), Value::Int(0),
                                    Value::Text("YES")}}));
  // The fragment stops before the stamp, which is not known in advance.
  f.fake->OnContains("SELECT COUNT(*) FROM `ko_tmp_dedupe_", Count(2));
  f.fake->OnContains("DELETE target", Reply::Affected(2));
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"k", "v", "f"}, "k > 0");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 2);
  // The surplus ids are fixed in the temporary table first, so the count and the delete work on
  // the same rows. TEMPORARY matters in both CREATE and DROP: without it MySQL would implicitly
  // commit the open transaction.
  EXPECT_EQ(f.Trace(),
            (std::vector<std::string>{
                "begin",
                "query SELECT `k`, `v`, `f` FROM `t` WHERE 1 = 0",
                kStatistics,
                "exec CREATE TEMPORARY TABLE `ko_tmp_dedupe_N` AS SELECT `id` FROM ( SELECT `id`, "
                "ROW_NUMBER() OVER (PARTITION BY " +
                    kMySQLSig +
                    " ORDER BY `id`) AS ko_dedupe_rn FROM `t` WHERE (k > 0)) AS ranked WHERE "
                    "ranked.ko_dedupe_rn > 1",
                "query SELECT COUNT(*) FROM `ko_tmp_dedupe_N`",
                "exec DELETE target FROM `t` AS target INNER JOIN `ko_tmp_dedupe_N` AS surplus ON "
                "target.`id` = surplus.`id`",
                "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N`",
                "commit"}));
}

TEST(DeleteIdenticalDuplicatesTest, MySQLWithoutIdentityDeletesEachGroupsSurplusByLimit) {
  auto f = MySQL();
  f.fake->OnContains("WHERE 1 = 0", MySQLTypes());
  // No index rows are scripted, so the removal falls back to signatures. A group of n rows loses n
  // - 1: 3 gives a limit of 2, and 2 gives a limit of 1.
  f.fake->OnContains("GROUP BY ko_dedupe_sig",
                     Reply::Table({"ko_dedupe_sig", "COUNT(*)"},
                                  {{Value::Text("aa"), Value::Int(3)},
                                   {Value::Text("bb"), Value::Int(2)}}));
  // Two single-use replies under one fragment are taken in order, 2 for group aa and then 1 for
  // bb, which add up to the 3 expected below.
  f.fake->OnContains("LIMIT ?", Reply::Affected(2), 1);
  f.fake->OnContains("LIMIT ?", Reply::Affected(1), 1);
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"k", "v", "f"}, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 3);
  // Rows sharing a signature are interchangeable, so LIMIT may pick any of them. The statement is
  // prepared once and run for both groups.
  const std::string del = "DELETE FROM `t` WHERE " + kMySQLSig + " = ? LIMIT ?";
  EXPECT_EQ(f.Trace(), (std::vector<std::string>{
                           "begin",
                           "query SELECT `k`, `v`, `f` FROM `t` WHERE 1 = 0",
                           kStatistics,
                           "query SELECT " + kMySQLSig +
                               " AS ko_dedupe_sig, COUNT(*) FROM `t` GROUP BY ko_dedupe_sig "
                               "HAVING COUNT(*) > 1",
                           "prepare " + del,
                           "stmt_exec " + del + " ['aa', 2]",
                           "stmt_exec " + del + " ['bb', 1]",
                           "commit"}));
}

TEST(DeleteIdenticalDuplicatesTest, MySQLFailureDropsTheTemporaryTableAndRollsBack) {
  auto f = MySQL();
  f.fake->OnContains("WHERE 1 = 0", MySQLTypes());
  f.fake->OnContains("information_schema.STATISTICS",
                     Reply::Table({"INDEX_NAME", "COLUMN_NAME", "NON_UNIQUE", "NULLABLE"},
                                  {{Value::Text("PRIMARY"), Value::Text("id"), Value::Int(0),
                                    Value::Text("")}}));
  f.fake->OnContains("SELECT COUNT(*) FROM `ko_tmp_dedupe_", Count(2));
  // The failure comes after the temporary table was created, so there is something to clean up.
  f.fake->OnContains("DELETE target", Reply::Failure("Cannot delete or update a parent row"));
  auto r = f.client->DeleteIdenticalDuplicates(Bg(), "t", {"k"}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Cannot delete or update a parent row");
  auto trace = f.Trace();
  // Guards the index below: size() - 2 is unsigned and would wrap around on a shorter trace.
  ASSERT_GE(trace.size(), 2u);
  // A rollback does not remove a temporary table, which lives as long as its session, so the drop
  // has to be sent explicitly.
  EXPECT_EQ(trace[trace.size() - 2], "exec DROP TEMPORARY TABLE IF EXISTS `ko_tmp_dedupe_N`");
  EXPECT_EQ(trace.back(), "rollback");
}

}  // namespace
}  // namespace kelpotter::datasource
