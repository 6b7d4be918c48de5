// `kelpotter restore` end to end against the live PostgreSQL and MariaDB
// servers of KELPOTTER_TEST_POSTGRES_DSN and KELPOTTER_TEST_MYSQL_DSN: a
// sync writes its backup, restore puts the left table back. Tables are
// named cmdrestore_<pid>_* and dropped again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/json.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;
using namespace dbtest;

// Runs `restore` through the command's own entry point and compares exit status, both streams,
// event log and the dumped table. The base fixture seeds a PostgreSQL and a MariaDB table that
// differ in three rows; a sync makes the left one equal to the right and writes a backup, and a
// restore of that backup must give the seeded rows back. The derived fixture does the same with
// either server on the left, resetting both tables between rounds because SetUp runs once per
// test. Each test thus depends on the order seed, sync, restore.
std::vector<std::string> Dump(datasource::Client& c, const std::string& table) {
  return DumpIdName(c, table);
}

// Takes the usage text from the command itself, so the refusal test follows any change of the help
// screen without holding a copy of it.
std::string Usage() {
  base::StringWriter w;
  (void)Run({"restore", "--help"}, w, w);
  return w.Text();
}

class RestoreCommandTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdrestore", {"KELPOTTER_DRIVER", "KELPOTTER_DSN", "KELPOTTER_ANIMATE"});
    // A failed ASSERT inside a helper leaves only that helper, so SetUp has to look for it before
    // it dereferences pg_ and my_.
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdrestore-XXXXXX");
    Exec(*pg_, "CREATE TABLE " + table_ + " (id NUMERIC(10,0) PRIMARY KEY, name TEXT)");
    Exec(*my_, "CREATE TABLE " + table_ + " (id DECIMAL(10,0) PRIMARY KEY, name VARCHAR(40))");
    // Row 1 is equal on both sides, row 2 differs, row 3 is only here and row 4 only in MariaDB. A
    // sync towards MariaDB's rows therefore needs one update, one delete and one insert, and its
    // undo needs three statements as well.
    Exec(*pg_, "INSERT INTO " + table_ + " VALUES (1,'kelp'),(2,'otter'),(3,'gone')");
    Exec(*my_, "INSERT INTO " + table_ + " VALUES (1,'kelp'),(2,'otters'),(4,'new')");
  }

  // Syncs the PostgreSQL table towards the MariaDB one with a backup.
  void SyncWithBackup(const std::string& backup, const std::string& format) {
    // Without --delete-missing row 3 would stay in the left table: the dumps below would differ,
    // and the backup would lack the record that lets a restore insert the row again.
    Outcome o = RunArgs({"sync", "--left-driver", "postgres", "--left-dsn", pg_dsn_,
                         "--right-driver", "mysql", "--right-dsn", my_dsn_, "--table", table_,
                         "--key", "id", "--apply", "--delete-missing", "--backup-file", backup,
                         "--backup-format", format, "--output", "json"});
    ASSERT_EQ(o.status, 0) << o.err;
    // The later checks rest on this state: both tables hold 1|kelp, 2|otters, 4|new.
    ASSERT_EQ(Dump(*pg_, table_), Dump(*my_, table_));
  }

  // Builds a restore of the PostgreSQL table, the left side of SyncWithBackup; `more` goes at the
  // end, after the flags that every such run needs.
  std::vector<std::string> Args(const std::string& input, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"restore", "--driver", "postgres", "--dsn", pg_dsn_,
                                     "--input-file", input};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The PostgreSQL rows of SetUp as Dump prints them; a change to that INSERT has to be made here
  // too.
  const std::vector<std::string> before_ = {"1|kelp", "2|otter", "3|gone"};
};

TEST_F(RestoreCommandTest, PlanVerifyThenApplyPutsTheTableBack) {
  std::string backup = dir_ + "/backup.jsonl";
  SyncWithBackup(backup, "jsonl");
  // Kept so that the plan and the verify run can be shown to have written nothing.
  const auto synced = Dump(*pg_, table_);

  // A limit means nothing without --apply: no preflight.
  Outcome plan = RunArgs(Args(backup, {"--output", "json", "--max-statements", "1"}));
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(plan.err.find("preflight"), std::string::npos) << plan.err;
  auto doc = ParseJson(plan.out);
  EXPECT_EQ(doc["driver"], "postgres");
  EXPECT_EQ(doc["input_format"], "jsonl");
  // Row 2 is to be updated back to 'otter', row 3 inserted and row 4 deleted. Three statements are
  // over the limit of 1 given above, yet the plan succeeds.
  EXPECT_EQ(doc["summary"]["planned_statements"], 3);
  EXPECT_EQ(doc["summary"]["applied_statements"], 0);
  EXPECT_EQ(doc["samples"].size(), 3u);
  Outcome verify = RunArgs(Args(backup, {"--verify-only"}));
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find("Mode: VERIFY ONLY\n"), std::string::npos) << verify.out;
  EXPECT_NE(verify.out.find("Verification: passed\n"), std::string::npos) << verify.out;
  EXPECT_EQ(Dump(*pg_, table_), synced);

  std::string log = dir_ + "/events.jsonl";
  std::string report = dir_ + "/restore.md";
  Outcome o = RunArgs(Args(backup, {"--apply", "--transaction", "--event-log", log,
                                    "--output-file", report}));
  ASSERT_EQ(o.status, 0) << o.err;
  // With --output-file the report goes to the file, so standard output has to stay empty.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Dump(*pg_, table_), before_);
  // The three lines are searched for as one string, which checks their order and that no other
  // line comes between them.
  EXPECT_NE(o.err.find("[kelp-otter] connecting datasource (postgres)\n"
                       "[kelp-otter] connected datasource\n"
                       "[kelp-otter] starting restore transaction\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("[kelp-otter] restore finished: 3 record(s)\n"), std::string::npos);
  EXPECT_TRUE(o.err.ends_with("[kelp-otter] wrote markdown restore report to " + report + "\n"))
      << o.err;
  EXPECT_TRUE(ReadFile(report).starts_with("# Kelp Otter Restore\n\n- Mode: **APPLY**\n"));

  auto events = Lines(ReadFile(log));
  ASSERT_EQ(events.size(), 2u);
  auto started = ParseJson(events[0]);
  EXPECT_EQ(started["event"], "command_started");
  EXPECT_EQ(started["mode"], "restore");
  auto done = ParseJson(events[1]);
  EXPECT_EQ(done["event"], "command_completed");
  EXPECT_EQ(done["details"]["apply"], true);
  EXPECT_EQ(done["details"]["verify_only"], false);
  // Comparing the serialized object also catches a key too many or too few. The single delete is
  // row 4, the insert row 3 and the update row 2.
  EXPECT_EQ(done["details"]["summary"].dump(),
            R"({"applied_statements":3,"planned_deletes":1,"planned_inserts":1,)"
            R"("planned_statements":3,"planned_updates":1})");
}

TEST_F(RestoreCommandTest, UndoScriptReplayedStatementByStatement) {
  // The upper-case suffix is deliberate: restore gets no format flag here and still has to report
  // the input as "sql".
  std::string backup = dir_ + "/undo.SQL";
  SyncWithBackup(backup, "sql");
  Outcome o = RunArgs(Args(backup, {"--apply", "--output", "json"}));
  ASSERT_EQ(o.status, 0) << o.err;
  auto doc = ParseJson(o.out);
  EXPECT_EQ(doc["input_format"], "sql");
  EXPECT_EQ(doc["summary"]["applied_statements"], 3);
  EXPECT_EQ(Dump(*pg_, table_), before_);
}

TEST_F(RestoreCommandTest, StatementLimitIsCheckedBeforeTheRunConnects) {
  std::string backup = dir_ + "/backup.jsonl";
  SyncWithBackup(backup, "jsonl");
  const auto synced = Dump(*pg_, table_);
  std::string log = dir_ + "/events.jsonl";
  Outcome over = RunArgs(Args(backup, {"--apply", "--max-statements", "2", "--event-log", log}));
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.out, "");
  // The whole of standard error is compared, so a "connecting datasource" line after the preflight
  // would fail the test.
  EXPECT_EQ(over.err,
            "[kelp-otter] running restore preflight to enforce statement guardrail\n"
            "restore failed: restore plan exceeds max-statements: planned 3 statements, limit 2\n");
  EXPECT_EQ(Dump(*pg_, table_), synced);
  auto events = Lines(ReadFile(log));
  ASSERT_EQ(events.size(), 2u);
  // The event log carries the bare error, without the "restore failed: " that standard error puts
  // before it.
  EXPECT_EQ(ParseJson(events[1])["details"]["error"],
            "restore plan exceeds max-statements: planned 3 statements, limit 2");

  // The limit is inclusive: 3 planned statements pass a limit of 3. The same backup can be used
  // again because the refused run left the table as the sync made it.
  Outcome equal = RunArgs(Args(backup, {"--apply", "--max-statements", "3"}));
  ASSERT_EQ(equal.status, 0) << equal.err;
  EXPECT_NE(equal.err.find("[kelp-otter] restore preflight passed: 3 statement(s) planned\n"
                           "[kelp-otter] connecting datasource (postgres)\n"),
            std::string::npos)
      << equal.err;
  EXPECT_EQ(Dump(*pg_, table_), before_);
}

TEST_F(RestoreCommandTest, DriverAndConnectionFromTheEnvironment) {
  std::string backup = dir_ + "/backup.jsonl";
  SyncWithBackup(backup, "jsonl");
  setenv("KO_RESTORE_TEST_DSN", pg_dsn_.c_str(), 1);
  // The spaces around the name have to be trimmed: the report below must say "Datasource:
  // postgres".
  setenv("KELPOTTER_DRIVER", " postgres ", 1);
  Outcome o = RunArgs({"restore", "--dsn-env", "KO_RESTORE_TEST_DSN", "--input-file", backup,
                       "--apply"});
  // Both variables are removed before the first ASSERT, since a failing one returns from the test
  // and would leave them set for later tests in this process.
  unsetenv("KO_RESTORE_TEST_DSN");
  unsetenv("KELPOTTER_DRIVER");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("Mode: APPLY\nDatasource: postgres\n"), std::string::npos) << o.out;
  EXPECT_EQ(Dump(*pg_, table_), before_);
}

TEST_F(RestoreCommandTest, RefusalsAndFailures) {
  std::string jsonl = dir_ + "/b.jsonl";
  // A backup of one record, written by hand: it says that row 1 was deleted when its name was "x",
  // while the table holds 1|kelp. The temporary stream is closed at the end of this statement, so
  // the file is complete before a run reads it.
  std::ofstream(jsonl) << R"({"mode":"sync","table":")" << table_
                       << R"(","kind":"delete","key_columns":["id"],"before":{"id":1,"name":"x"}})"
                       << "\n";
  // The connection is meant to fail, within the timeout. It carries a password so that the loop
  // below can check that no message repeats it.
  const std::string bad_dsn =
      "host=127.0.0.1 port=1 user=nobody password=s3cretpw dbname=none connect_timeout=2";
  struct Case {
    std::vector<std::string> args;
    // 2 stands for a command line that could not be parsed, and the usage screen then ends
    // standard error; 1 stands for a run that was refused or failed.
    int status;
    std::string err_start;
  } cases[] = {
      {{"restore", "--bogus"}, 2, "failed to parse restore flags: "},
      {{"restore", "--driver", "postgres", "--dsn", pg_dsn_, "extra"}, 2,
       "unexpected positional arguments: [extra]\n\n"},
      {{"restore", "--driver", "postgres", "--dsn", pg_dsn_}, 1,
       "restore failed: input-file is required\n"},
      {Args(jsonl, {"--verify-only", "--apply"}), 1,
       "restore failed: verify-only cannot be used with apply\n"},
      {Args(jsonl, {"--max-statements", "-1"}), 1,
       "restore failed: max-statements must be zero or greater\n"},
      {Args(dir_ + "/missing.jsonl"), 1,
       "restore failed: open restore input: open " + dir_ +
           "/missing.jsonl: no such file or directory\n"},
      // The row is there with other values: refused before anything runs.
      {Args(jsonl, {"--apply"}), 1,
       "restore failed: restore refused: 1 record(s) meet rows changed since the backup's run"},
      {{"restore", "--driver", "postgres", "--dsn", bad_dsn, "--input-file", jsonl, "--apply",
        "--max-statements", "5"},
       1, "restore failed: restore preflight failed: connect datasource: "},
      {{"restore", "--driver", "postgres", "--dsn", bad_dsn, "--input-file", jsonl}, 1,
       "restore failed: connect datasource: "},
      {Args(jsonl, {"--output", "md"}), 1, "restore failed: output must be text, json, or markdown"},
  };
  for (const auto& c : cases) {
    Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, c.status) << c.err_start << "\n" << o.err;
    EXPECT_EQ(o.out, "") << c.err_start;
    // The progress lines come first; the failure line has no prefix.
    auto at = o.err.find(c.err_start);
    EXPECT_NE(at, std::string::npos) << o.err;
    // The text has to begin a line. At position 0 it does so by itself, and there is no character
    // before it to look at.
    if (at != std::string::npos && at > 0) {
      EXPECT_EQ(o.err[at - 1], '\n') << o.err;
    }
    EXPECT_EQ(o.err.find("s3cretpw"), std::string::npos) << o.err;
    if (c.status == 2) {
      EXPECT_TRUE(o.err.ends_with(Usage())) << o.err;
    }
  }
  // No sync ran in this test, so the table must still hold the rows of SetUp, even after the cases
  // with --apply.
  EXPECT_EQ(Dump(*pg_, table_), before_);
  EXPECT_TRUE(fs::exists(jsonl));
}

// A sync of either server's table from the other's, with a backup.
class RestoreBothWaysTest : public RestoreCommandTest {
 protected:
  datasource::Client& Left(bool pg_left) { return pg_left ? *pg_ : *my_; }
  datasource::Client& Right(bool pg_left) { return pg_left ? *my_ : *pg_; }
  // Brings both tables back to the rows of SetUp but keeps the tables themselves, so a constraint
  // added by a test has to be dropped by that test.
  void Reset() {
    Exec(*pg_, "DELETE FROM " + table_);
    Exec(*my_, "DELETE FROM " + table_);
    Exec(*pg_, "INSERT INTO " + table_ + " VALUES (1,'kelp'),(2,'otter'),(3,'gone')");
    Exec(*my_, "INSERT INTO " + table_ + " VALUES (1,'kelp'),(2,'otters'),(4,'new')");
  }
  Outcome Sync(bool pg_left, const std::string& backup, const std::string& format) {
    std::vector<std::string> args = {
        "sync", "--left-driver", pg_left ? "postgres" : "mysql", "--left-dsn",
        pg_left ? pg_dsn_ : my_dsn_, "--right-driver", pg_left ? "mysql" : "postgres",
        "--right-dsn", pg_left ? my_dsn_ : pg_dsn_, "--table", table_, "--key", "id", "--apply",
        "--delete-missing", "--output", "json"};
    // An empty path means a sync without a backup; `format` is then unused.
    if (!backup.empty()) {
      args.insert(args.end(), {"--backup-file", backup, "--backup-format", format});
    }
    return RunArgs(args);
  }
  Outcome Restore(bool pg_left, const std::string& backup, std::vector<std::string> more) {
    std::vector<std::string> args = {"restore", "--driver", pg_left ? "postgres" : "mysql",
                                     "--dsn", pg_left ? pg_dsn_ : my_dsn_, "--input-file", backup};
    args.insert(args.end(), more.begin(), more.end());
    return RunArgs(args);
  }
};

// An application's edit of a synced row after the sync is named by the dry
// run and --verify-only (key, column, what the table holds, what the
// backup expected), and --apply refuses with the table unchanged.
TEST_F(RestoreBothWaysTest, ALaterChangeIsNamedAndKept) {
  for (bool pg_left : {true, false}) {
    for (const std::string format : {"jsonl", "sql"}) {
      SCOPED_TRACE(std::string(pg_left ? "PostgreSQL" : "MariaDB") + " left, " + format);
      Reset();
      // Each direction and format gets its own file, because sync refuses a backup path that is
      // already taken.
      const std::string backup = dir_ + "/later-" + std::to_string(pg_left) + "." + format;
      Outcome synced = Sync(pg_left, backup, format);
      ASSERT_EQ(synced.status, 0) << synced.err;
      Exec(Left(pg_left), "UPDATE " + table_ + " SET name = 'app' WHERE id = 2");
      const auto later = Dump(Left(pg_left), table_);
      for (const char* mode : {"", "--verify-only"}) {
        std::vector<std::string> more = {"--output", "json"};
        // The empty mode is the plain dry run; it adds no argument, as an empty string would count
        // as a positional one.
        if (*mode) more.push_back(mode);
        Outcome plan = Restore(pg_left, backup, more);
        // A changed row does not fail a plan or a verify run: both report it and exit 0, and only
        // --apply refuses.
        ASSERT_EQ(plan.status, 0) << plan.err;
        auto doc = ParseJson(plan.out);
        EXPECT_EQ(doc["summary"]["changed_rows"], 1) << plan.out;
        ASSERT_EQ(doc["changed_rows"].size(), 1u) << plan.out;
        EXPECT_EQ(doc["changed_rows"][0]["column"], "name");
        EXPECT_EQ(doc["changed_rows"][0]["table_value"], "app");
        // The expected value is the one the sync wrote, which came from the right table: 'otters'
        // from MariaDB or 'otter' from PostgreSQL.
        EXPECT_EQ(doc["changed_rows"][0]["expected"], pg_left ? "otters" : "otter");
      }
      for (bool tx : {false, true}) {
        std::vector<std::string> more = {"--apply"};
        if (tx) more.push_back("--transaction");
        Outcome applied = Restore(pg_left, backup, more);
        EXPECT_EQ(applied.status, 1);
        EXPECT_NE(applied.err.find("restore failed: restore refused: 1 record(s) meet rows "
                                   "changed since the backup's run"),
                  std::string::npos)
            << applied.err;
        // One changed row holds back the whole restore. With PostgreSQL on the left the table
        // stays 1|kelp, 2|app, 4|new: row 3 is not inserted and row 4 not deleted, though neither
        // was edited.
        EXPECT_EQ(Dump(Left(pg_left), table_), later);
      }
    }
  }
}

// A sync whose batch was rolled back leaves a backup that a restore never
// replays, although another run has since written the same changes.
TEST_F(RestoreBothWaysTest, AFailedSyncsBackupUndoesNothingOfAnotherRun) {
  for (bool pg_left : {true, false}) {
    for (const std::string format : {"jsonl", "sql"}) {
      SCOPED_TRACE(std::string(pg_left ? "PostgreSQL" : "MariaDB") + " left, " + format);
      Reset();
      datasource::Client& left = Left(pg_left);
      // The constraint forbids the name that the sync would write to row 2. The left table's
      // present rows satisfy it, so adding it succeeds and only the sync's batch fails.
      Exec(left, "ALTER TABLE " + table_ + " ADD CONSTRAINT ko_refuse CHECK (name <> '" +
                     (pg_left ? "otters" : "otter") + "')");
      const std::string backup = dir_ + "/failed-" + std::to_string(pg_left) + "." + format;
      Outcome failed = Sync(pg_left, backup, format);
      ASSERT_EQ(failed.status, 1) << failed.err;
      Exec(left, "ALTER TABLE " + table_ + " DROP CONSTRAINT ko_refuse");
      // The other run makes the changes the failed batch would have made.
      Outcome other = Sync(pg_left, "", format);
      ASSERT_EQ(other.status, 0) << other.err;
      const auto written = Dump(left, table_);
      // The table now holds just what the failed run's backup would expect after its own changes,
      // so comparing values alone could not tell the two runs apart.
      ASSERT_EQ(written, Dump(Right(pg_left), table_));
      for (bool tx : {false, true}) {
        std::vector<std::string> more = {"--apply", "--output", "json"};
        if (tx) more.push_back("--transaction");
        Outcome restored = Restore(pg_left, backup, more);
        ASSERT_EQ(restored.status, 0) << restored.err;
        // The restore succeeds with nothing applied; it is not refused. The second round, with
        // --transaction, relies on the first having left the table alone.
        EXPECT_EQ(ParseJson(restored.out)["summary"]["applied_statements"], 0) << restored.out;
        EXPECT_EQ(Dump(left, table_), written);
      }
    }
  }
}

TEST(RestoreUsageTest, HelpPrintsTheUsageScreen) {
  Outcome o = RunArgs({"restore", "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  auto lines = Lines(o.out);
  // The count and the zero-based positions below belong together: a flag added to the screen moves
  // them, and index 23 has to remain the last line.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[1], "  kelp-otter restore --driver DRIVER --dsn DSN --input-file PATH [flags]");
  EXPECT_EQ(lines[20],
            "  --max-statements when used with --apply, fail before replay if planned restore "
            "statements exceed this limit");
  EXPECT_EQ(lines[23], "  --apply          execute the restore on the selected datasource");
}

}  // namespace
}  // namespace kelpotter::cmd
