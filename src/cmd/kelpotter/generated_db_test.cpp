// Tables with columns the database fills itself (computed columns, a
// PostgreSQL GENERATED ALWAYS identity), end to end on each live server:
// a sync writes only what can be written, its backup holds only that, and
// `restore` (verify-only, then apply) gives the table back exactly.
#include <gtest/gtest.h>

#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

using namespace dbtest;

// Check runs a sync from the right table into the left one and then restores the left from the
// backup, once for each backup format. The other test feeds restore a backup line written by hand.
class GeneratedColumnsTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdgen", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                           "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    // A fatal failure inside OpenServers returns from that function alone, so SetUp has to look
    // for it before going on.
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdgen-XXXXXX");
  }

  // Left (table_) holds ids 1, 2, 3; right (same_) holds 1, 2 changed and 4.
  void Fill(datasource::Client& c) {
    // The two servers need different tables: PostgreSQL adds an identity key to its computed
    // column, while the other branch has one VIRTUAL and one STORED column.
    bool pg = c.Driver() == "postgres";
    for (const auto& name : {table_, same_}) {
      Exec(c, "DROP TABLE IF EXISTS " + name);
      Exec(c, "CREATE TABLE " + name +
                  (pg ? " (id INT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, a INT, "
                        "g INT GENERATED ALWAYS AS (a * 2) STORED)"
                      : " (id INT PRIMARY KEY, a INT, g INT AS (a * 2) VIRTUAL, "
                        "s INT AS (a + 1) STORED)"));
    }
    // PostgreSQL refuses an explicit id for a GENERATED ALWAYS identity unless the insert carries
    // this clause.
    const std::string over = pg ? " OVERRIDING SYSTEM VALUE" : "";
    // Against the right table, id 2 needs an update, id 3 a delete and id 4 an insert, so one sync
    // goes through all three kinds of write.
    Exec(c, "INSERT INTO " + table_ + " (id, a)" + over + " VALUES (1, 1), (2, 2), (3, 3)");
    Exec(c, "INSERT INTO " + same_ + " (id, a)" + over + " VALUES (1, 1), (2, 20), (4, 4)");
  }

  // Reads the computed columns as well, so comparing two results also compares what the database
  // worked out. Rows come in id order, which makes the vectors comparable.
  std::vector<std::string> Rows(datasource::Client& c, const std::string& table) {
    bool pg = c.Driver() == "postgres";
    std::vector<std::string> cols = {"id", "a", "g"};
    if (!pg) cols.push_back("s");
    auto rows = c.FetchRows(*Context::Background(), table, cols, {"id"}, "", {}, 100);
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    // The failure is already recorded above; returning here avoids reading rows that are not
    // there.
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) line += row.DisplayAt(i) + "|";
      out.push_back(line);
    }
    return out;
  }

  void Check(datasource::Client& c, const std::string& driver, const std::string& dsn) {
    for (const char* format : {"jsonl", "sql"}) {
      SCOPED_TRACE(driver + ", " + format);
      Fill(c);
      // Taken before the sync changes the table, as the state that the restore must bring back.
      const auto original = Rows(c, table_);
      const std::string backup = dir_ + "/backup-" + driver + "." + format;
      Outcome synced = RunArgs({"sync", "--left-driver", driver, "--left-dsn", dsn,
                                "--right-driver", driver, "--right-dsn", dsn, "--left-table",
                                table_, "--right-table", same_, "--key", "id", "--apply",
                                "--delete-missing", "--backup-file", backup, "--backup-format",
                                format});
      ASSERT_EQ(synced.status, 0) << synced.err;
      EXPECT_EQ(Rows(c, table_), Rows(c, same_));

      // The backup names no computed column.
      const std::string text = ReadFile(backup);
      // The names are searched with their quotes, double quotes or backticks, because a bare g or
      // s would turn up inside other words.
      for (const char* computed : {"\"g\"", "`g`", "\"s\"", "`s`"}) {
        EXPECT_EQ(text.find(computed), std::string::npos) << computed << " in " << text;
      }
      std::vector<std::string> restore = {"restore", "--driver", driver, "--dsn", dsn,
                                          "--input-file", backup};
      if (std::string(format) == "jsonl") {
        // Works on a copy, so that "--verify-only" does not end up in the arguments of the real
        // restore below.
        std::vector<std::string> verify = restore;
        verify.push_back("--verify-only");
        Outcome verified = RunArgs(verify);
        EXPECT_EQ(verified.status, 0) << verified.err;
      }
      restore.insert(restore.end(), {"--apply", "--transaction"});
      Outcome restored = RunArgs(restore);
      ASSERT_EQ(restored.status, 0) << restored.err;
      EXPECT_EQ(Rows(c, table_), original);
    }
  }
};

TEST_F(GeneratedColumnsTest, SyncAndRestoreWriteOnlyWhatCanBeWritten) {
  Check(*pg_, "postgres", pg_dsn_);
  Check(*my_, "mysql", my_dsn_);
}

// A backup from before generated columns were left out still restores:
// the restore leaves their values to the database.
TEST_F(GeneratedColumnsTest, OlderBackupsWithComputedValuesRestore) {
  for (auto* c : {pg_.get(), my_.get()}) {
    const std::string driver = c->Driver();
    SCOPED_TRACE(driver);
    Fill(*c);
    const auto original = Rows(*c, table_);
    // Removes by hand the row that the backup line describes as deleted, so that restore has
    // something to put back.
    Exec(*c, "DELETE FROM " + table_ + " WHERE id = 3");
    const std::string backup = dir_ + "/old-" + driver + ".jsonl";
    // The line carries computed values that fit a = 3: g is 3 * 2 = 6 and s, left out for
    // PostgreSQL, is 3 + 1 = 4. The stream is a temporary, so the file is closed before restore
    // opens it.
    std::ofstream(backup) << R"({"mode":"sync","table":")" << table_
                          << R"(","kind":"delete","key_columns":["id"],"before":{"a":3,"g":6,)"
                          << (driver == "postgres" ? "" : R"("s":4,)") << R"("id":3}})" << "\n";
    Outcome restored = RunArgs({"restore", "--driver", driver, "--dsn",
                                driver == "postgres" ? pg_dsn_ : my_dsn_, "--input-file", backup,
                                "--apply"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    // Compares the computed columns of the returned row too, not just id and a.
    EXPECT_EQ(Rows(*c, table_), original);
  }
}

}  // namespace
}  // namespace kelpotter::cmd
