// A sync whose connection goes while the server holds a batch's COMMIT: the
// server wrote the batch, the program never heard so. It must not say that
// the batch (or anything) was not written; it says the batch's outcome is
// unknown and counts only the batches it knows committed. A commit the
// server refused is still a batch not written.
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/commit_cut_proxy.h"
#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

using base::testing::CommitCutProxy;
using namespace dbtest;

// The connection string with its server's port replaced by another.
std::string WithPort(std::string dsn, const std::string& port, int other) {
  size_t at = dsn.find(port);
  EXPECT_NE(at, std::string::npos) << dsn;
  if (at != std::string::npos) dsn.replace(at, port.size(), std::to_string(other));
  return dsn;
}

class CommitLostTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdlost", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                            "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdlost-XXXXXX");
  }

  // Four rows on each side, every one of them different: two write batches
  // of two updates.
  void Fill(datasource::Client& c, const std::string& name, const std::string& extra = "") {
    const bool pg = c.Driver() == "postgres";
    Exec(c, "DROP TABLE IF EXISTS " + table_);
    Exec(c, "CREATE TABLE " + table_ +
                (pg ? " (id NUMERIC(10,0) PRIMARY KEY, name TEXT" : " (id DECIMAL(10,0) "
                                                                    "PRIMARY KEY, name "
                                                                    "VARCHAR(40)") +
                extra + ")");
    Exec(c, fmt::format("INSERT INTO {} VALUES (1,'{}'),(2,'{}'),(3,'{}'),(4,'{}')", table_, name,
                        name, name, name));
  }

  Outcome Sync(const std::string& left_driver, const std::string& left_dsn,
               const std::string& right_driver, const std::string& right_dsn,
               const std::string& events, const std::string& backup) {
    return RunArgs({"sync", "--left-driver", left_driver, "--left-dsn", left_dsn,
                    "--right-driver", right_driver, "--right-dsn", right_dsn, "--table", table_,
                    "--key", "id", "--apply", "--write-batch-size", "2", "--event-log", events,
                    "--backup-file", backup});
  }
};

TEST_F(CommitLostTest, ABatchWhoseCommitGotNoAnswerIsReportedAsOfUnknownOutcome) {
  struct Side {
    const char* driver;
    const char* port_env;
  };
  const std::string said =
      "sync failed: write batch 2 was sent for commit and its answer was lost: whether it was "
      "written is unknown; compare again to see; 1 write batch committed before it stays "
      "written (applied: 0 inserts, 2 updates, 0 deletes): flush sync batch: the backup marks "
      "write batch 2 as sent for commit, and a restore looks in the table for whether it was";
  for (const Side& left : {Side{"postgres", "KELPOTTER_TEST_PG_PORT"},
                           Side{"mysql", "KELPOTTER_TEST_MYSQL_PORT"}}) {
    SCOPED_TRACE(left.driver);
    const bool pg_left = std::string(left.driver) == "postgres";
    datasource::Client& left_client = pg_left ? *pg_ : *my_;
    datasource::Client& right_client = pg_left ? *my_ : *pg_;
    Fill(left_client, "old");
    Fill(right_client, "new");
    const std::string port = Env(left.port_env);
    ASSERT_FALSE(port.empty()) << left.port_env;
    CommitCutProxy proxy(std::stoi(port), 2);
    ASSERT_NE(proxy.port(), 0);
    const std::string left_dsn = WithPort(pg_left ? pg_dsn_ : my_dsn_, port, proxy.port());
    const std::string right_driver = pg_left ? "mysql" : "postgres";
    const std::string right_dsn = pg_left ? my_dsn_ : pg_dsn_;
    const std::string events = dir_ + "/events-" + left.driver + ".jsonl";
    const std::string backup = dir_ + "/backup-" + left.driver + ".jsonl";

    Outcome sync = Sync(left.driver, left_dsn, right_driver, right_dsn, events, backup);
    ASSERT_TRUE(proxy.WaitForCut()) << sync.err;
    EXPECT_EQ(sync.status, 1) << sync.err;
    EXPECT_NE(sync.err.find(said), std::string::npos) << sync.err;
    auto lines = Lines(ReadFile(events));
    ASSERT_EQ(lines.size(), 2u) << ReadFile(events);
    auto failed = ParseJson(lines[1]);
    EXPECT_EQ(failed["event"], "command_failed");
    EXPECT_NE(failed["details"]["error"].get<std::string>().find(said.substr(13)),
              std::string::npos)
        << lines[1];
    // The server got the second COMMIT and answered it: both batches are in.
    EXPECT_EQ(DumpIdName(left_client, table_),
              (std::vector<std::string>{"1|new", "2|new", "3|new", "4|new"}));
    // The backup's last mark stays at the one batch known committed, and
    // the second batch is marked as about to commit.
    const std::string kept = ReadFile(backup);
    EXPECT_NE(kept.find("\"kind\":\"committed\",\"batches\":1,"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("\"batches\":2"), std::string::npos) << kept;
    EXPECT_NE(kept.find("\"kind\":\"committing\",\"batch\":2,\"records\":2,"), std::string::npos)
        << kept;
    // Comparing again, as the message says, shows the batch written.
    Outcome compare = RunArgs({"compare", "--left-driver", left.driver, "--left-dsn",
                               pg_left ? pg_dsn_ : my_dsn_, "--right-driver", right_driver,
                               "--right-dsn", right_dsn, "--table", table_, "--key", "id"});
    EXPECT_EQ(compare.status, 0) << compare.out << compare.err;
    // The restore finds the second batch in the table and undoes both.
    Outcome restore = RunArgs({"restore", "--driver", left.driver, "--dsn",
                               pg_left ? pg_dsn_ : my_dsn_, "--input-file", backup, "--apply",
                               "--transaction"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_NE(restore.err.find("batch 2 was about to commit when its run ended, and all 2 of its "
                               "record(s) are in the table: it committed and is undone with the "
                               "rest"),
              std::string::npos)
        << restore.err;
    EXPECT_EQ(DumpIdName(left_client, table_),
              (std::vector<std::string>{"1|old", "2|old", "3|old", "4|old"}));
  }
}

// Dedupe's removal and a restore in one transaction are one commit each:
// cut, the server has written them, and neither may read as undone.
TEST_F(CommitLostTest, ARemovalOrRestoreWhoseCommitGotNoAnswerIsOfUnknownOutcome) {
  for (datasource::Client* c : {pg_.get(), my_.get()}) {
    const std::string driver = c->Driver();
    SCOPED_TRACE(driver);
    const bool pg = driver == "postgres";
    const std::string port = Env(pg ? "KELPOTTER_TEST_PG_PORT" : "KELPOTTER_TEST_MYSQL_PORT");
    ASSERT_FALSE(port.empty());
    const std::string dsn = pg ? pg_dsn_ : my_dsn_;

    Exec(*c, "DROP TABLE IF EXISTS " + same_);
    Exec(*c, "CREATE TABLE " + same_ + " (id INT, name VARCHAR(40))");
    Exec(*c, "INSERT INTO " + same_ + " VALUES (1,'a'),(1,'a'),(2,'b')");
    {
      CommitCutProxy proxy(std::stoi(port), 1);
      Outcome dedupe = RunArgs({"dedupe", "--driver", driver, "--dsn",
                                WithPort(dsn, port, proxy.port()), "--table", same_, "--key", "id",
                                "--apply", "--backup-file", dir_ + "/dedupe-" + driver + ".jsonl"});
      ASSERT_TRUE(proxy.WaitForCut()) << dedupe.err;
      EXPECT_EQ(dedupe.status, 1) << dedupe.err;
      EXPECT_NE(dedupe.err.find("the backup marks the removal as sent for commit, and a "
                                "restore looks in the table for whether it was: the removal of "
                                "1 duplicate row was sent for commit and its answer was lost: "
                                "whether they were removed is unknown; run dedupe again "
                                "without --apply to see"),
                std::string::npos)
          << dedupe.err;
      EXPECT_EQ(DumpIdName(*c, same_), (std::vector<std::string>{"1|a", "2|b"}));
    }
    // The removal is in the table: the restore puts the removed twin back.
    Outcome undone = RunArgs({"restore", "--driver", driver, "--dsn", dsn, "--input-file",
                              dir_ + "/dedupe-" + driver + ".jsonl", "--apply"});
    EXPECT_EQ(undone.status, 0) << undone.err;
    EXPECT_NE(undone.err.find("batch 1 was about to commit when its run ended, and all 1 of its "
                              "record(s) are in the table"),
              std::string::npos)
        << undone.err;
    EXPECT_EQ(DumpIdName(*c, same_), (std::vector<std::string>{"1|a", "1|a", "2|b"}));

    datasource::Client& other = pg ? *my_ : *pg_;
    Fill(*c, "old");
    Fill(other, "new");
    const std::string backup = dir_ + "/sync-" + driver + ".jsonl";
    Outcome sync = RunArgs({"sync", "--left-driver", driver, "--left-dsn", dsn,
                            "--right-driver", other.Driver(), "--right-dsn",
                            pg ? my_dsn_ : pg_dsn_, "--table", table_, "--key", "id", "--apply",
                            "--backup-file", backup});
    ASSERT_EQ(sync.status, 0) << sync.err;
    {
      CommitCutProxy proxy(std::stoi(port), 1);
      Outcome restore = RunArgs({"restore", "--driver", driver, "--dsn",
                                 WithPort(dsn, port, proxy.port()), "--input-file", backup,
                                 "--apply", "--transaction"});
      ASSERT_TRUE(proxy.WaitForCut()) << restore.err;
      EXPECT_EQ(restore.status, 1) << restore.err;
      EXPECT_NE(restore.err.find("the restore transaction of 4 statements was sent for commit "
                                 "and its answer was lost: whether it was applied is unknown; "
                                 "check the table before restoring again"),
                std::string::npos)
          << restore.err;
      EXPECT_EQ(DumpIdName(*c, table_),
                (std::vector<std::string>{"1|old", "2|old", "3|old", "4|old"}));
    }
  }
}

// The server answers the second COMMIT with an error (a deferred foreign key
// it checks only then): that batch was rolled back and is not counted.
TEST_F(CommitLostTest, ACommitTheServerRefusedLeavesItsBatchUnwritten) {
  Exec(*pg_, "DROP TABLE IF EXISTS " + table_);
  Exec(*pg_, "DROP TABLE IF EXISTS " + same_);
  Exec(*pg_, "CREATE TABLE " + same_ + " (name TEXT PRIMARY KEY)");
  Exec(*pg_, "INSERT INTO " + same_ + " VALUES ('old'),('new')");
  Fill(*pg_, "old",
       ", FOREIGN KEY (name) REFERENCES " + same_ + " (name) DEFERRABLE INITIALLY DEFERRED");
  Fill(*my_, "new");
  Exec(*my_, "UPDATE " + table_ + " SET name = 'gone' WHERE id = 4");
  Outcome sync = Sync("postgres", pg_dsn_, "mysql", my_dsn_, dir_ + "/events.jsonl",
                      dir_ + "/backup.jsonl");
  EXPECT_EQ(sync.status, 1) << sync.err;
  EXPECT_NE(sync.err.find("sync failed: 1 write batch committed before this failure stays "
                          "written (applied: 0 inserts, 2 updates, 0 deletes): flush sync batch"),
            std::string::npos)
      << sync.err;
  EXPECT_EQ(sync.err.find("unknown"), std::string::npos) << sync.err;
  EXPECT_EQ(DumpIdName(*pg_, table_),
            (std::vector<std::string>{"1|new", "2|new", "3|old", "4|old"}));
}

}  // namespace
}  // namespace kelpotter::cmd
