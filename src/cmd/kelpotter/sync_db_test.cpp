// `kelpotter sync` end to end against the live PostgreSQL and MariaDB
// servers of KELPOTTER_TEST_POSTGRES_DSN and KELPOTTER_TEST_MYSQL_DSN.
// Tables are named cmdsync_<pid>_* and dropped again.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/db_test_support.h"
#include "cmd/kelpotter/process_test_support.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

using namespace dbtest;

// The table's rows in key order as "id|name|amount".
std::vector<std::string> Dump(datasource::Client& c, const std::string& table) {
  auto rows = c.FetchRows(*Context::Background(), table, {"id", "name", "amount"}, {"id"}, "",
                          {}, 1000);
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& row : *rows) {
    out.push_back(row.DisplayAt(0) + "|" + row.DisplayAt(1) + "|" + row.DisplayAt(2));
  }
  return out;
}

const char kLeftRows[] =
    "(1,'kelp',1.50),(2,'otter',2.00),(3,'shell',3.25),(6,'gone',6.00),(7,'lost',7.00)";
const char kRightRows[] =
    "(1,'kelp',1.50),(2,'otters',2.00),(3,'shell',3.25),(4,'tide',4.00),(5,'reef',5.00)";

// The pair of every test: against the left table the right one plans two
// inserts (4, 5), one update (2) and two deletes (6, 7); 1 and 3 are equal.
class SyncCommandTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdsync", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                            "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    Reset(*pg_, *my_);
    MakeDir("/tmp/ko-cmdsync-XXXXXX");
  }

  // Both tables afresh: left holds kLeftRows, right kRightRows. Integer
  // type names differ between the two servers; NUMERIC and DECIMAL are one
  // family.
  void Reset(datasource::Client& left, datasource::Client& right) {
    for (auto* c : {&left, &right}) {
      bool pg = c->Driver() == "postgres";
      for (const auto& name : {table_, same_}) {
        Exec(*c, "DROP TABLE IF EXISTS " + name);
        Exec(*c, "CREATE TABLE " + name + (pg ? " (id NUMERIC(10,0) PRIMARY KEY, name TEXT, "
                                                "amount NUMERIC(10,2))"
                                              : " (id DECIMAL(10,0) PRIMARY KEY, name "
                                                "VARCHAR(40), amount DECIMAL(10,2))"));
      }
      Exec(*c, "INSERT INTO " + same_ + " VALUES " + kRightRows);
      Exec(*c, "INSERT INTO " + table_ + " VALUES " + (c == &left ? kLeftRows : kRightRows));
    }
  }

  // postgres on the left (the side written), MariaDB on the right.
  std::vector<std::string> Args(const std::string& table, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"sync",         "--left-driver",  "postgres", "--left-dsn",
                                     pg_dsn_,        "--right-driver", "mysql",    "--right-dsn",
                                     my_dsn_,        "--table",        table,      "--key",
                                     "id"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::vector<std::string> LeftBefore() {
    return {"1|kelp|1.50", "2|otter|2.00", "3|shell|3.25", "6|gone|6.00", "7|lost|7.00"};
  }
};

constexpr char kPlanEvent[] =
    "\"summary\":{\"applied_deletes\":0,\"applied_inserts\":0,\"applied_updates\":0,"
    "\"to_delete\":2,\"to_insert\":2,\"to_update\":1,\"unchanged\":2}";

TEST_F(SyncCommandTest, DryRunPlansAndWritesNothing) {
  std::string log = dir_ + "/events.jsonl";
  std::string backup = dir_ + "/backup.jsonl";
  // Limits and a backup file mean nothing without --apply: no preflight,
  // no file.
  Outcome o = RunArgs(Args(table_, {"--event-log", log, "--backup-file", backup,
                                    "--max-writes", "1", "--max-deletes", "1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Kelp Otter Sync\n")) << o.out;
  EXPECT_NE(o.out.find("DRY RUN"), std::string::npos) << o.out;
  EXPECT_TRUE(o.err.starts_with("[kelp-otter] connecting left datasource (postgres)\n"
                                "[kelp-otter] connected left datasource\n"
                                "[kelp-otter] connecting right datasource (mysql)\n"
                                "[kelp-otter] connected right datasource\n"))
      << o.err;
  EXPECT_NE(o.err.find("[kelp-otter] sync plan: 2 unchanged | 2 insert | 1 update | 2 delete\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("preflight"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("sync applied"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("backup"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(Dump(*pg_, table_), LeftBefore());

  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"event\":\"command_started\",\"mode\":\"sync\",\"status\":\"running\"}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"event\":\"command_completed\",\"mode\":\"sync\",\"status\":"
                          "\"completed\",\"details\":{\"apply\":false," +
                          std::string(kPlanEvent) + "}}"),
            std::string::npos)
      << lines[1];
}

TEST_F(SyncCommandTest, ApplyWithDeleteMissingAndAJsonLinesBackup) {
  std::string backup = dir_ + "/deep/er/backup.jsonl";
  std::string report = dir_ + "/plan.json";  // JSON by its name
  std::string log = dir_ + "/events.jsonl";
  Outcome o = RunArgs(Args(table_, {"--apply", "--delete-missing", "--write-batch-size", "2",
                                    "--backup-file", backup, "--output-file", report,
                                    "--event-log", log}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Dump(*pg_, table_), Dump(*my_, table_));
  EXPECT_NE(o.err.find("[kelp-otter] sync applied: 2 insert | 1 update | 2 delete\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(o.err.ends_with("[kelp-otter] wrote backup export to " + backup +
                              "\n[kelp-otter] wrote json sync report to " + report + "\n"))
      << o.err;

  Json doc = ParseJson(ReadFile(report));
  EXPECT_EQ(doc["apply"], true);
  EXPECT_EQ(doc["delete_missing"], true);
  EXPECT_EQ(doc["summary"]["applied_inserts"], 2);
  EXPECT_EQ(doc["summary"]["applied_updates"], 1);
  EXPECT_EQ(doc["summary"]["applied_deletes"], 2);

  // Every changed row, a delete with the whole row to put back.
  std::map<std::string, std::string> kinds;  // key -> kind
  std::vector<int64_t> marks;                // committed batches, as marked
  for (const auto& line : Lines(ReadFile(backup))) {
    Json record = ParseJson(line);
    EXPECT_EQ(record["mode"], "sync");
    EXPECT_EQ(record["table"], table_);
    if (record["kind"] == "committed") {
      marks.push_back(record["batches"].get<int64_t>());
      continue;
    }
    if (record["kind"] == "committing") continue;
    kinds[record["key"].get<std::string>()] = record["kind"].get<std::string>();
    if (record["kind"] == "delete") {
      EXPECT_EQ(record["before"].size(), 3u) << line;
    }
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"2", "update"},
                                                       {"4", "insert"},
                                                       {"5", "insert"},
                                                       {"6", "delete"},
                                                       {"7", "delete"}}));
  // From "none yet" to one mark per committed batch.
  ASSERT_GE(marks.size(), 2u);
  for (size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(marks[i], static_cast<int64_t>(i));

  std::string done = Lines(ReadFile(log)).back();
  EXPECT_NE(done.find("\"details\":{\"apply\":true,\"summary\":{\"applied_deletes\":2,"
                      "\"applied_inserts\":2,\"applied_updates\":1,\"to_delete\":2,"
                      "\"to_insert\":2,\"to_update\":1,\"unchanged\":2}}"),
            std::string::npos)
      << done;

  // A second run finds nothing to do and leaves the earlier backup alone.
  Outcome again = RunArgs(Args(table_, {"--apply", "--delete-missing", "--output", "json"}));
  ASSERT_EQ(again.status, 0) << again.err;
  Json second = ParseJson(again.out);
  EXPECT_EQ(second["summary"]["unchanged"], 5);
  EXPECT_EQ(second["summary"]["to_delete"], 0);
}

TEST_F(SyncCommandTest, ApplyWithoutDeleteMissingKeepsLeftOnlyRows) {
  Outcome o = RunArgs(Args(table_, {"--apply", "--output", "json"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Dump(*pg_, table_),
            (std::vector<std::string>{"1|kelp|1.50", "2|otters|2.00", "3|shell|3.25",
                                      "4|tide|4.00", "5|reef|5.00", "6|gone|6.00",
                                      "7|lost|7.00"}));
  Json doc = ParseJson(o.out);
  EXPECT_EQ(doc["apply"], true);
  EXPECT_EQ(doc["summary"]["to_delete"], 2);
  EXPECT_EQ(doc["summary"]["applied_deletes"], 0);
  EXPECT_EQ(doc["summary"]["applied_inserts"], 2);
}

TEST_F(SyncCommandTest, FilterAndInsertOnlyReachTheEngine) {
  // The filter bounds the plan on both sides; require-where is then met.
  Outcome filtered = RunArgs(Args(table_, {"--where", "id <= 3", "--require-where", "--apply",
                                           "--output", "json", "--delete-missing"}));
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  Json doc = ParseJson(filtered.out);
  EXPECT_EQ(doc["where"], "id <= 3");
  EXPECT_EQ(doc["summary"]["unchanged"], 2);
  EXPECT_EQ(doc["summary"]["to_insert"], 0);
  EXPECT_EQ(doc["summary"]["to_update"], 1);
  EXPECT_EQ(doc["summary"]["to_delete"], 0);
  EXPECT_EQ(Dump(*pg_, table_),
            (std::vector<std::string>{"1|kelp|1.50", "2|otters|2.00", "3|shell|3.25",
                                      "6|gone|6.00", "7|lost|7.00"}));

  // Insert-only without a key appends the right rows that have no
  // identical left row, and changes nothing else.
  Reset(*pg_, *my_);
  Exec(*my_, "DELETE FROM " + table_ + " WHERE id = 2");
  std::vector<std::string> keyless = Args(table_, {"--insert-only", "--apply", "--output", "json"});
  keyless.erase(keyless.begin() + 11, keyless.begin() + 13);  // "--key", "id"
  ASSERT_EQ(keyless[11], "--insert-only");
  Outcome appended = RunArgs(keyless);
  ASSERT_EQ(appended.status, 0) << appended.err;
  doc = ParseJson(appended.out);
  EXPECT_EQ(doc["summary"]["applied_inserts"], 2);
  EXPECT_EQ(doc["summary"]["applied_updates"], 0);
  EXPECT_EQ(Dump(*pg_, table_),
            (std::vector<std::string>{"1|kelp|1.50", "2|otter|2.00", "3|shell|3.25",
                                      "4|tide|4.00", "5|reef|5.00", "6|gone|6.00",
                                      "7|lost|7.00"}));
}

// The plan is 3 writes (2 inserts + 1 update) and 2 deletes.
TEST_F(SyncCommandTest, LimitsStopBeforeAnyWrite) {
  const std::string preflight =
      "[kelp-otter] running sync preflight to enforce write/delete guardrails\n";
  struct Case {
    std::vector<std::string> flags;
    std::string error;  // empty: the run goes ahead
  };
  const Case cases[] = {
      {{"--max-writes", "2"}, "sync plan exceeds max-writes: planned 3 inserts+updates, limit 2"},
      // Without --delete-missing nothing would be deleted, yet the plan counts.
      {{"--max-deletes", "1"}, "sync plan exceeds max-deletes: planned 2 deletes, limit 1"},
      {{"--max-writes", "1", "--max-deletes", "1", "--delete-missing"},
       "sync plan exceeds max-writes: planned 3 inserts+updates, limit 1"},
      {{"--max-writes", "3", "--max-deletes", "2", "--delete-missing"}, ""},
      {{"--max-deletes", "2"}, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& f : c.flags) joined += f + " ";
    SCOPED_TRACE(joined);
    Reset(*pg_, *my_);
    std::string backup = dir_ + "/limit-backup.sql";
    fs::remove(backup);
    std::vector<std::string> flags = {"--apply", "--backup-file", backup, "--backup-format",
                                      "sql"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Outcome o = RunArgs(Args(table_, flags));
    if (!c.error.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      // The preflight's own progress is never shown and the run's own
      // connections are never opened.
      EXPECT_EQ(o.err, preflight + "sync failed: " + c.error + "\n");
      EXPECT_EQ(Dump(*pg_, table_), LeftBefore());
      EXPECT_FALSE(fs::exists(backup));
    } else {
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.err.starts_with(
          preflight +
          "[kelp-otter] sync preflight passed: 3 writes planned | 2 deletes planned\n"
          "[kelp-otter] connecting left datasource (postgres)\n"))
          << o.err;
      EXPECT_NE(Dump(*pg_, table_), LeftBefore());
      EXPECT_TRUE(fs::exists(backup));
    }
  }
}

// Hands every text on to a string, and runs `hook` once, when a text
// starting with `trigger` has been written: the moment between the
// preflight and the applying run.
class HookedWriter final : public base::Writer {
 public:
  HookedWriter(std::string trigger, std::function<void()> hook)
      : trigger_(std::move(trigger)), hook_(std::move(hook)) {}
  Result<void> Write(std::string_view text) override {
    text_.append(text);
    if (hook_ && text.find(trigger_) != std::string_view::npos) std::exchange(hook_, nullptr)();
    return {};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string trigger_;
  std::function<void()> hook_;
  std::string text_;
};

// The right table changes after the preflight passed (an emptied or
// reloaded source): the applying run holds itself to the limits as it
// plans, writes the batches that stay within them and stops before the
// batch that would cross one, writing nothing of it.
TEST_F(SyncCommandTest, LimitsHoldForTheApplyingRunWhenTheRightChangesAfterThePreflight) {
  struct Case {
    std::string name;
    std::string change;  // run on the right table once the preflight passed
    std::vector<std::string> flags;
    std::string error;
    std::vector<std::string> left_after;
  };
  const Case cases[] = {
      {"emptied", "DELETE FROM " + same_, {"--delete-missing", "--max-deletes", "2"},
       "1 write batch committed before this failure stays written (applied: 0 inserts, 0 "
       "updates, 2 deletes): sync plan exceeds max-deletes: planned 3 deletes, limit 2",
       {"3|shell|3.25", "4|tide|4.00", "5|reef|5.00"}},
      {"every row changed", "UPDATE " + same_ + " SET amount = amount + 1",
       {"--max-writes", "2"},
       "1 write batch committed before this failure stays written (applied: 0 inserts, 2 "
       "updates, 0 deletes): sync plan exceeds max-writes: planned 3 inserts+updates, limit 2",
       {"1|kelp|2.50", "2|otters|3.00", "3|shell|3.25", "4|tide|4.00", "5|reef|5.00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(*pg_, *my_);
    const std::string backup = dir_ + "/limits-" + std::to_string(&c - cases) + ".jsonl";
    std::vector<std::string> args = Args(same_, {"--apply", "--write-batch-size", "2",
                                                 "--backup-file", backup});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    base::StringWriter out;
    HookedWriter err("sync preflight passed: 0 writes planned | 0 deletes planned",
                     [&] { Exec(*my_, c.change); });
    const int status = cmd::Run(args, out, err);
    EXPECT_EQ(status, 1) << err.Text();
    EXPECT_TRUE(err.Text().ends_with("sync failed: " + c.error + "\n")) << err.Text();
    EXPECT_EQ(Dump(*pg_, same_), c.left_after);
    // The backup undoes exactly the batch that was written.
    Outcome undo = RunArgs({"restore", "--driver", "postgres", "--dsn", pg_dsn_, "--input-file", backup,
                            "--apply"});
    ASSERT_EQ(undo.status, 0) << undo.err;
    EXPECT_EQ(Dump(*pg_, same_), (std::vector<std::string>{"1|kelp|1.50", "2|otters|2.00",
                                                           "3|shell|3.25", "4|tide|4.00",
                                                           "5|reef|5.00"}));
  }
}

// A sync whose backup file finds the disk full before its first batch is
// marked fails before it writes anything, and removes the file it created:
// it undoes nothing, and its rerun would refuse the path.
TEST_F(SyncCommandTest, AFailedSyncRemovesTheBackupFileItNeverWroteABatchTo) {
  Exec(*pg_, "DROP TABLE IF EXISTS " + table_);
  Exec(*pg_, "CREATE TABLE " + table_ + " (id NUMERIC(10,0) PRIMARY KEY, name TEXT)");
  Exec(*my_, "DROP TABLE IF EXISTS " + table_);
  Exec(*my_, "CREATE TABLE " + table_ + " (id DECIMAL(10,0) PRIMARY KEY, name LONGTEXT)");
  // A record far larger than the program's few lines of output.
  Exec(*my_, "INSERT INTO " + table_ + " VALUES (1, REPEAT('x', 40000))");
  for (const char* format : {"jsonl", "sql"}) {
    SCOPED_TRACE(format);
    const std::string backup = dir_ + "/full-disk." + format;
    const std::vector<std::string> args =
        Args(table_, {"--apply", "--backup-file", backup, "--backup-format", format});
    proctest::Program full(args, dir_ + "/full.out", dir_ + "/full.err", 16384);
    ASSERT_TRUE(full.Started());
    auto status = full.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << ReadFile(dir_ + "/full.err");
    EXPECT_EQ(WEXITSTATUS(*status), 1) << ReadFile(dir_ + "/full.err");
    EXPECT_FALSE(fs::exists(backup)) << ReadFile(dir_ + "/full.err");
    EXPECT_EQ(DumpIdName(*pg_, table_), std::vector<std::string>{});

    Outcome rerun = RunArgs(args);
    EXPECT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(DumpIdName(*pg_, table_).size(), 1u);
    Exec(*pg_, "DELETE FROM " + table_);
  }
}

// The undo script is in the dialect of the left side, and replaying it on
// the left puts the table back as it was.
TEST_F(SyncCommandTest, SqlBackupInTheLeftDialectUndoesTheSync) {
  Reset(*my_, *pg_);  // MariaDB on the left this time
  std::string backup = dir_ + "/undo.sql";
  Outcome o = RunArgs({"sync", "--left-driver", "mysql", "--left-dsn", my_dsn_, "--right-driver",
                       "postgres", "--right-dsn", pg_dsn_, "--table", table_, "--key", "id",
                       "--apply", "--delete-missing", "--backup-file", backup, "--backup-format",
                       " SQL ", "--output", "json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Dump(*my_, table_), Dump(*pg_, table_));
  auto lines = Lines(ReadFile(backup));
  // The session setup, then the commit marks around the one batch, each
  // statement after the line of its record.
  ASSERT_EQ(lines.size(), 14u) << ReadFile(backup);
  EXPECT_TRUE(lines[0].starts_with("SET NAMES utf8mb4, time_zone = '+00:00', ")) << lines[0];
  EXPECT_EQ(lines[1], "-- kelp-otter committed batches: 0");
  EXPECT_EQ(lines[12], "-- kelp-otter committing batch: 1, records: 5");
  EXPECT_EQ(lines[13], "-- kelp-otter committed batches: 1");
  Exec(*my_, lines[0]);
  for (size_t i = 2; i < 12; i += 2) {
    EXPECT_TRUE(lines[i].starts_with("-- kelp-otter record: ")) << lines[i];
    EXPECT_NE(lines[i + 1].find("`" + table_ + "`"), std::string::npos) << lines[i + 1];  // MariaDB quoting
    Exec(*my_, lines[i + 1]);
  }
  EXPECT_EQ(Dump(*my_, table_), LeftBefore());
}

TEST_F(SyncCommandTest, BackupFileOnlyWhenRowsChange) {
  std::string backup = dir_ + "/same.jsonl";
  Outcome none = RunArgs(Args(same_, {"--apply", "--backup-file", backup}));
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(none.err.find("wrote backup export"), std::string::npos) << none.err;
}

// A file at the backup path may be the only undo of an earlier run (a
// killed sync run again with the same command): it is never replaced, and
// the run stops before it reads anything, with or without a preflight.
TEST_F(SyncCommandTest, AnExistingBackupPathIsRefusedBeforeAnythingIsRead) {
  struct Case {
    std::string name;
    std::string content;  // what lies at the path beforehand
    std::vector<std::string> more;
  };
  const Case cases[] = {
      {"older.jsonl", "{\"mode\":\"sync\"}\n", {}},
      {"empty.jsonl", "", {}},
      {"undo.sql", "DELETE FROM t WHERE id = 1;\n", {"--backup-format", "sql"}},
      {"limits.jsonl", "older\n", {"--max-writes", "100", "--max-deletes", "100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string backup = dir_ + "/" + c.name;
    std::ofstream(backup) << c.content;
    std::string log = dir_ + "/events.jsonl";
    std::vector<std::string> more = {"--apply", "--delete-missing", "--backup-file", backup,
                                     "--event-log", log};
    more.insert(more.end(), c.more.begin(), c.more.end());
    Outcome o = RunArgs(Args(table_, more));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "sync failed: backup file " + backup +
                         " already exists; it may hold the only undo of an earlier run: move it "
                         "or name another file\n");
    EXPECT_EQ(ReadFile(backup), c.content);
    EXPECT_EQ(Dump(*pg_, table_), LeftBefore());
    EXPECT_NE(Lines(ReadFile(log)).back().find("\"event\":\"command_failed\""),
              std::string::npos);
  }
  // A folder at the path is refused the same way.
  fs::create_directory(dir_ + "/folder.jsonl");
  Outcome folder = RunArgs(Args(table_, {"--apply", "--backup-file", dir_ + "/folder.jsonl"}));
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("backup file " + dir_ + "/folder.jsonl already exists"),
            std::string::npos)
      << folder.err;
  EXPECT_EQ(Dump(*pg_, table_), LeftBefore());
  // A dry run writes no backup, and a file at the path does not stop it.
  Outcome dry = RunArgs(Args(table_, {"--backup-file", dir_ + "/older.jsonl"}));
  EXPECT_EQ(dry.status, 0) << dry.err;
}

TEST_F(SyncCommandTest, BackupThatCannotBeWrittenStopsBeforeTheBatch) {
  std::string blocker = dir_ + "/file";
  std::ofstream(blocker) << "x";
  std::string log = dir_ + "/events.jsonl";
  Outcome o = RunArgs(Args(table_, {"--apply", "--delete-missing", "--backup-file",
                                    blocker + "/backup.jsonl", "--event-log", log}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("sync failed: "), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("wrote backup export"), std::string::npos) << o.err;
  EXPECT_EQ(Dump(*pg_, table_), LeftBefore());
  EXPECT_NE(Lines(ReadFile(log)).back().find("\"event\":\"command_failed\""), std::string::npos);
}

TEST_F(SyncCommandTest, RefusalsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;  // what standard error begins with
  };
  std::vector<std::string> bad_left = {"sync",
                                       "--left-driver",
                                       "postgres",
                                       "--left-dsn",
                                       "host=127.0.0.1 port=1 password=S3cretPw connect_timeout=2",
                                       "--right-driver",
                                       "mysql",
                                       "--right-dsn",
                                       my_dsn_,
                                       "--table",
                                       table_,
                                       "--key",
                                       "id"};
  auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      {Args(table_, {"--apply", "--require-where"}), 1,
       "sync failed: where is required when require-where is enabled with --apply\n"},
      {Args(table_, {"--delete-missing", "--insert-only"}), 1, "sync failed: "},
      {with(bad_left, {"--apply", "--max-writes", "10"}), 1,
       "[kelp-otter] running sync preflight to enforce write/delete guardrails\n"
       "sync failed: sync preflight failed: connect left datasource: "},
      {with(bad_left, {}), 1,
       "[kelp-otter] connecting left datasource (postgres)\n"
       "sync failed: connect left datasource: "},
      {Args(table_, {"--ignore-column", "ID"}), 1,
       "[kelp-otter] connecting left datasource (postgres)\n"},
      {Args(table_, {"--bogus"}), 2,
       "failed to parse sync flags: flag provided but not defined: -bogus\n\nUsage:\n"},
      {Args(table_, {"extra"}), 2, "unexpected positional arguments: [extra]\n\nUsage:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome o = RunArgs(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err;
    EXPECT_EQ(o.err.find("S3cretPw"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Dump(*pg_, table_), LeftBefore());
  }
  Outcome key = RunArgs(Args(table_, {"--ignore-column", "ID"}));
  EXPECT_TRUE(key.err.ends_with("sync failed: ignore-column cannot include key column \"id\"\n"))
      << key.err;

  Outcome help = RunArgs({"sync", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(Lines(help.out).size(), 46u);
  EXPECT_TRUE(help.out.ends_with(
      "  --insert-only    append rows missing on the left; allows keyless full-row matching\n"));
}

// The report path of an applying sync is checked before the first write: a
// report that cannot be written afterwards would leave a changed table and
// no account of it. The check leaves no file behind and does not empty an
// existing report.
TEST_F(SyncCommandTest, ReportFileThatCannotBeWrittenStopsTheSyncBeforeAnyWrite) {
  std::string missing = dir_ + "/nope/report.txt";
  Outcome o = RunArgs(Args(table_, {"--apply", "--output-file", missing}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "sync failed: check --output-file: open " + missing +
                       ": no such file or directory\n");
  EXPECT_EQ(Dump(*pg_, table_), LeftBefore());

  // A sync that fails later keeps an existing report whole, and a new path
  // is not left behind.
  const std::string old_report = dir_ + "/old.txt", fresh = dir_ + "/fresh.txt";
  std::ofstream(old_report) << "earlier report";
  for (const std::string& path : {old_report, fresh}) {
    Outcome failed = RunArgs(Args(table_, {"--apply", "--require-where", "--output-file", path}));
    EXPECT_EQ(failed.status, 1) << failed.err;
  }
  EXPECT_EQ(ReadFile(old_report), "earlier report");
  EXPECT_FALSE(std::filesystem::exists(fresh));

  Outcome applied = RunArgs(Args(table_, {"--apply", "--output-file", old_report}));
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_TRUE(ReadFile(old_report).starts_with("Kelp Otter Sync")) << ReadFile(old_report);
}

TEST_F(SyncCommandTest, TheProgramItselfExitsWithTheStatus) {
  auto run = [this](const std::vector<std::string>& args) {
    std::string cmd = std::string(KELPOTTER_BINARY);
    for (const auto& a : args) {
      std::string quoted = "'";
      for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      cmd += " " + quoted + "'";
    }
    cmd += " >" + dir_ + "/stdout 2>" + dir_ + "/stderr </dev/null";
    int raw = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(raw));
    return WEXITSTATUS(raw);
  };
  EXPECT_EQ(run(Args(table_)), 0);
  EXPECT_TRUE(ReadFile(dir_ + "/stdout").starts_with("Kelp Otter Sync\n"));  // a file: plain
  EXPECT_EQ(run(Args(table_, {"--apply", "--max-writes", "1"})), 1);
  EXPECT_EQ(run(Args(table_, {"--chunk-size", "ten"})), 2);
  EXPECT_EQ(Dump(*pg_, table_), LeftBefore());
}

}  // namespace
}  // namespace kelpotter::cmd
