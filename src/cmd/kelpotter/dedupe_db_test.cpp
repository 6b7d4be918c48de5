// `kelpotter dedupe` end to end against the live PostgreSQL and MariaDB
// servers of KELPOTTER_TEST_POSTGRES_DSN and KELPOTTER_TEST_MYSQL_DSN.
// Tables are named cmddedupe_<pid>_* and dropped again.
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "backup/backup.h"
#include "base/json.h"
#include "cmd/kelpotter/cli.h"
#include "datasource/sql/dialect.h"
#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

using namespace dbtest;

// Key 1: two identical rows; key 2: two different rows; key 3 alone.
const char kRows[] = "(1,'a','x'),(1,'a','x'),(2,'b','x'),(2,'c','x'),(3,'d','x')";

std::vector<std::string> Dump(datasource::Client& c, const std::string& table) {
  auto rows = c.FetchRows(*Context::Background(), table, {"id", "name"}, {"id"}, "", {}, 1000);
  EXPECT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& row : *rows) out.push_back(row.DisplayAt(0) + "|" + row.DisplayAt(1));
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kBefore = {"1|a", "1|a", "2|b", "2|c", "3|d"};

class DedupeCommandTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmddedupe", {"KELPOTTER_DRIVER", "KELPOTTER_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    for (auto* c : {pg_.get(), my_.get()}) {
      Exec(*c, "DROP TABLE IF EXISTS " + table_);
      Exec(*c, "CREATE TABLE " + table_ + " (id INT, name VARCHAR(40), note VARCHAR(40))");
      Exec(*c, "INSERT INTO " + table_ + " VALUES " + kRows);
    }
    MakeDir("/tmp/ko-cmddedupe-XXXXXX");
  }

  std::vector<std::string> Args(const std::string& driver, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"dedupe", "--driver", driver, "--dsn",
                                     driver == "postgres" ? pg_dsn_ : my_dsn_,
                                     "--table", table_, "--key", "id"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(DedupeCommandTest, DryRunReportsAndWritesNothing) {
  const std::string log = dir_ + "/events/dedupe.jsonl";
  const std::string backup = dir_ + "/backup.jsonl";
  Outcome o = RunArgs(Args("postgres", {"--event-log", log, "--backup-file", backup,
                                        "--max-deletes", "0"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Kelp Otter Dedupe\n=================\nMode: DRY RUN\n"
                                "Datasource: postgres\n"))
      << o.out;
  EXPECT_NE(o.out.find("\nRows scanned: 5\nDuplicate groups: 1\nConflicting key groups: 1\n"
                       "Deletable duplicate rows: 1\n\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.err,
            "[kelp-otter] connecting datasource (postgres)\n"
            "[kelp-otter] connected datasource\n"
            "[kelp-otter] row count loaded: 5\n"
            "[kelp-otter] scanning ordered rows by key id: 0/5\n"
            "[kelp-otter] dedupe finished: 1 duplicate groups | 1 conflicting groups | 1 "
            "deletable rows\n");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(Dump(*pg_, table_), kBefore);

  auto events = Lines(ReadFile(log));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find(R"("event":"command_started","mode":"dedupe","status":"running"})"),
            std::string::npos)
      << events[0];
  EXPECT_NE(events[1].find(
                R"("event":"command_completed","mode":"dedupe","status":"completed",)"
                R"("details":{"apply":false,"summary":{"applied_deleted_rows":0,)"
                R"("conflicting_key_groups":1,"duplicate_groups":1,"duplicate_rows":1}}})"),
            std::string::npos)
      << events[1];
}

TEST_F(DedupeCommandTest, ApplyBacksUpAsUndoSqlThenRemoves) {
  const std::string backup = dir_ + "/undo/dedupe.sql";
  const std::string report = dir_ + "/report.json";
  Outcome o = RunArgs(Args("mysql", {"--apply", "--backup-format", "sql", "--backup-file", backup,
                                     "--output-file", report, "--max-deletes", "1"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Dump(*my_, table_), (std::vector<std::string>{"1|a", "2|b", "2|c", "3|d"}));
  // The session setup, and the removal marked as committed after its record.
  const std::string insert =
      "INSERT INTO `" + table_ + "` (`id`, `name`, `note`) VALUES (1, 'a', 'x');";
  EXPECT_EQ(ReadFile(backup),
            std::string(datasource::Dialect::MySQL().SessionStatements()[0]) +
                "\n-- kelp-otter committed batches: 0\n"
            "-- kelp-otter record: " +
                backup::WithSum("{\"mode\":\"dedupe\",\"table\":\"" + table_ +
                                    "\",\"kind\":\"delete\",\"key\":\"1\",\"before\":{\"id\":1,"
                                    "\"name\":\"a\",\"note\":\"x\"},\"reason\":\"identical_duplicate\","
                                    "\"group_columns\":[\"id\",\"name\",\"note\"],\"check\":{"
                                    "\"expect\":\"one\",\"where\":\"`id` = 1 AND `name` = 'a' AND "
                                    "`note` = 'x'\"}}",
                                insert) +
                "\n" + insert +
                "\n-- kelp-otter committing batch: 1, records: 1\n"
                "-- kelp-otter committed batches: 1\n");
  EXPECT_NE(o.err.find("[kelp-otter] writing backup export for 1 duplicate rows\n"
                       "[kelp-otter] deleting 1 exact duplicate rows\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("[kelp-otter] wrote backup export to " + backup + "\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(o.err.ends_with("[kelp-otter] wrote json dedupe report to " + report + "\n"))
      << o.err;
  Json doc = ParseJson(ReadFile(report));
  EXPECT_EQ(doc["apply"], true);
  EXPECT_EQ(doc["driver"], "mysql");
  EXPECT_EQ(doc["summary"]["applied_deleted_rows"], 1);
  EXPECT_EQ(doc["samples"]["conflicting_key_groups"][0]["key"], "2");
}

// A file at the backup path may be the only undo of an earlier removal: it
// stays as it was, and the dedupe stops before it connects.
TEST_F(DedupeCommandTest, AnExistingBackupPathIsRefusedBeforeAnythingIsRead) {
  for (const std::string content : {"", "INSERT INTO t (id) VALUES (1);\n"}) {
    SCOPED_TRACE(content);
    const std::string backup = dir_ + "/undo.sql";
    std::ofstream(backup) << content;
    for (const std::string driver : {"postgres", "mysql"}) {
      Outcome o = RunArgs(Args(driver, {"--apply", "--backup-format", "sql", "--backup-file",
                                        backup}));
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, "dedupe failed: backup file " + backup +
                           " already exists; it may hold the only undo of an earlier run: move "
                           "it or name another file\n");
      EXPECT_EQ(ReadFile(backup), content);
    }
  }
  EXPECT_EQ(Dump(*pg_, table_), kBefore);
  EXPECT_EQ(Dump(*my_, table_), kBefore);
}

TEST_F(DedupeCommandTest, RefusalsEndWithStatusOneAndNoReport) {
  Exec(*pg_, "INSERT INTO " + table_ + " VALUES (3,'d','x')");  // two deletable rows now
  const std::vector<std::string> before = {"1|a", "1|a", "2|b", "2|c", "3|d", "3|d"};
  const std::string blocked = dir_ + "/file";
  std::ofstream(blocked) << "x";
  struct Case {
    std::vector<std::string> more;
    std::string error;  // the start of the message after "dedupe failed: "
  };
  const Case cases[] = {
      {{"--apply", "--max-deletes", "1", "--backup-file", dir_ + "/none.jsonl"},
       "dedupe plan exceeds max-deletes: planned 2 duplicate deletions, limit 1\n"},
      {{"--apply", "--backup-file", blocked + "/b.jsonl"}, "write dedupe backup: "},
      {{"--ignore-column", " ID "}, "ignore-column cannot include key column \"id\"\n"},
      {{"--apply", "--require-where"},
       "where is required when require-where is enabled with --apply\n"},
      {{"--output", "md"}, "output must be text, json, or markdown\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string log = dir_ + "/events.jsonl";
    auto args = Args("postgres", c.more);
    args.insert(args.end(), {"--event-log", log});
    Outcome o = RunArgs(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("dedupe failed: " + c.error), std::string::npos) << o.err;
    auto events = Lines(ReadFile(log));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[1].find(R"("event":"command_failed","mode":"dedupe","status":"failed")"),
              std::string::npos)
        << events[1];
    EXPECT_EQ(Dump(*pg_, table_), before);
  }
  EXPECT_FALSE(fs::exists(dir_ + "/none.jsonl"));
}

TEST_F(DedupeCommandTest, DatasourceFromTheEnvironment) {
  const std::string base_args[] = {"dedupe", "--table", table_, "--key", "id", "--output",
                                   "json"};
  std::vector<std::string> args(std::begin(base_args), std::end(base_args));
  setenv("KELPOTTER_DRIVER", " mysql ", 1);
  setenv("KO_DEDUPE_TEST_DSN", my_dsn_.c_str(), 1);
  args.insert(args.end(), {"--dsn-env", "KO_DEDUPE_TEST_DSN"});
  Outcome o = RunArgs(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ParseJson(o.out)["driver"], "mysql");

  // The variable is looked up by the name as written: with blanks around
  // it there is none, and the default variable is not read either.
  setenv("KELPOTTER_DSN", my_dsn_.c_str(), 1);
  args.back() = " KO_DEDUPE_TEST_DSN ";
  o = RunArgs(args);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "dedupe failed: dsn is required (environment variable \" KO_DEDUPE_TEST_DSN \" is "
            "unset or empty)\n");
  unsetenv("KELPOTTER_DRIVER");
  unsetenv("KELPOTTER_DSN");
  unsetenv("KO_DEDUPE_TEST_DSN");
}

TEST_F(DedupeCommandTest, ConnectionFailureHidesThePassword) {
  Outcome o = RunArgs({"dedupe", "--driver", "mysql", "--dsn",
                       "mysql://kelpotter:S3cretPw@127.0.0.1:1/kelpotter", "--table", table_,
                       "--key", "id"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("dedupe failed: connect datasource: "), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("S3cretPw"), std::string::npos) << o.err;
}

TEST(DedupeCommandUsageTest, HelpAndParseErrors) {
  Outcome help = RunArgs({"dedupe", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  auto lines = Lines(help.out);
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[1],
            "  kelp-otter dedupe --driver DRIVER --dsn DSN --table TABLE --key "
            "COLUMN[,COLUMN...] [flags]");
  EXPECT_EQ(lines[27], "  --apply          delete exact duplicate rows on the selected datasource");

  Outcome bad = RunArgs({"dedupe", "--left-dsn", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "failed to parse dedupe flags: flag provided but not defined: -left-dsn\n\n" +
                         help.out);

  Outcome extra = RunArgs({"dedupe", "--apply", "false"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err, "unexpected positional arguments: [false]\n\n" + help.out);
}

}  // namespace
}  // namespace kelpotter::cmd
