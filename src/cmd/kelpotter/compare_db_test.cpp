// `kelpotter compare` end to end against the live PostgreSQL and MariaDB
// servers of KELPOTTER_TEST_POSTGRES_DSN and KELPOTTER_TEST_MYSQL_DSN.
// Tables are named cli_<pid>_* and dropped again.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/db_test_support.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

using namespace dbtest;

class CompareCommandTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cli", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER", "KELPOTTER_LEFT_DSN",
                        "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE", "KO_CLI_LEFT"});
    if (HasFatalFailure()) return;
    // Integer columns of PostgreSQL (INT4, INT8) and MariaDB (INT, BIGINT)
    // differ by type name; NUMERIC and DECIMAL are one family.
    for (const auto& name : {table_, same_}) {
      Exec(*pg_, "DROP TABLE IF EXISTS " + name);
      Exec(*my_, "DROP TABLE IF EXISTS " + name);
      Exec(*pg_, "CREATE TABLE " + name +
                     " (id NUMERIC(10,0) PRIMARY KEY, name TEXT, amount NUMERIC(10,2), placed DATE)");
      Exec(*my_, "CREATE TABLE " + name +
                     " (id DECIMAL(10,0) PRIMARY KEY, name VARCHAR(40), amount DECIMAL(10,2), "
                     "placed DATE)");
    }
    Exec(*pg_, "INSERT INTO " + table_ +
                   " VALUES (1,'kelp',1.50,'2024-01-02'),(2,'otter',2.00,'2024-01-03'),"
                   "(3,'shell',3.25,'2024-01-04'),(4,'tide',4.00,NULL)");
    Exec(*my_, "INSERT INTO " + table_ +
                   " VALUES (1,'kelp',1.5,'2024-01-02'),(2,'otters',2.00,'2024-01-03'),"
                   "(4,'tide',4.00,NULL),(5,'reef',5.00,'2024-01-06')");
    Exec(*pg_, "INSERT INTO " + same_ + " VALUES (1,'a',1,'2024-01-01'),(2,'b',2,NULL)");
    Exec(*my_, "INSERT INTO " + same_ + " VALUES (1,'a',1,'2024-01-01'),(2,'b',2,NULL)");

    MakeDir("/tmp/ko-cli-db-XXXXXX");
  }

  // postgres on the left, MariaDB on the right.
  std::vector<std::string> Args(const std::string& table, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"compare",        "--left-driver", "postgres",
                                     "--left-dsn",     pg_dsn_,         "--right-driver",
                                     "mysql",          "--right-dsn",   my_dsn_,
                                     "--table",        table};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(CompareCommandTest, TextReportOnStdoutWithProgressOnStderr) {
  // The key as the operator writes it, in another case than both tables.
  Outcome o = RunArgs(Args(table_, {"--key", "ID"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Kelp Otter\n==========\n")) << o.out;
  EXPECT_NE(o.out.find("Matched rows:     2\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Changed rows:     1\n"), std::string::npos);
  EXPECT_NE(o.out.find("Missing in right: 1\n"), std::string::npos);
  EXPECT_NE(o.out.find("Extra in right:   1\n"), std::string::npos);
  EXPECT_TRUE(o.err.starts_with("[kelp-otter] connecting left datasource (postgres)\n"
                                "[kelp-otter] connected left datasource\n"
                                "[kelp-otter] connecting right datasource (mysql)\n"
                                "[kelp-otter] connected right datasource\n"))
      << o.err;
  for (const auto& line : Lines(o.err)) EXPECT_TRUE(line.starts_with("[kelp-otter] ")) << line;
  EXPECT_EQ(o.err.find("wrote"), std::string::npos);  // no file, no note
}

TEST_F(CompareCommandTest, ReportFormatsAndFiles) {
  // Markdown by name, on stdout.
  Outcome md = RunArgs(Args(table_, {"--key", "id", "--output", "markdown"}));
  ASSERT_EQ(md.status, 0) << md.err;
  EXPECT_TRUE(md.out.starts_with("# ")) << md.out;

  // JSON inferred from the file name; the file holds the report, stdout nothing.
  std::string path = dir_ + "/report.JSON";
  Outcome js = RunArgs(Args(table_, {"--key", "id", "--output-file", path}));
  ASSERT_EQ(js.status, 0) << js.err;
  EXPECT_EQ(js.out, "");
  EXPECT_TRUE(js.err.ends_with("[kelp-otter] wrote json report to " + path + "\n")) << js.err;
  auto parsed = base::json::Parse(ReadFile(path));
  ASSERT_TRUE(parsed) << parsed.error().Message();
  Json report = std::move(*parsed);
  EXPECT_EQ(report["summary"]["matched_rows"], 2);
  EXPECT_EQ(report["summary"]["changed_rows"], 1);
  EXPECT_EQ(report["summary"]["missing_in_right"], 1);
  EXPECT_EQ(report["summary"]["extra_in_right"], 1);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));

  // An explicit format wins over the file name.
  std::string md_path = dir_ + "/report.md";
  Outcome forced = RunArgs(Args(table_, {"--key", "id", "--output", "json", "--output-file",
                                         md_path}));
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(ReadFile(md_path).starts_with("{\n  \"")) << ReadFile(md_path);
  EXPECT_TRUE(forced.err.ends_with("[kelp-otter] wrote json report to " + md_path + "\n"));

  // A folder that does not exist is not made: status 1, failure event.
  std::string log = dir_ + "/events.jsonl";
  std::string missing = dir_ + "/nope/report.txt";
  Outcome bad = RunArgs(Args(table_, {"--key", "id", "--output-file", missing, "--event-log",
                                      log}));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.ends_with("failed to write output file: open " + missing +
                                ": no such file or directory\n"))
      << bad.err;
  EXPECT_EQ(bad.err.find("wrote"), std::string::npos);
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"event\":\"command_failed\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("no such file or directory"), std::string::npos);
}

TEST_F(CompareCommandTest, FailOnDiffAndTheCompletedEvent) {
  std::string log = dir_ + "/logs/events.jsonl";
  Outcome o = RunArgs(Args(table_, {"--key", "id", "--fail-on-diff", "--event-log", log}));
  EXPECT_EQ(o.status, 3);
  EXPECT_TRUE(o.err.ends_with("compare found differences and --fail-on-diff is enabled\n"))
      << o.err;
  EXPECT_NE(o.out.find("Kelp Otter"), std::string::npos);  // the report came first
  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);
  auto parsed_done = base::json::Parse(lines[1]);
  ASSERT_TRUE(parsed_done) << parsed_done.error().Message();
  Json done = std::move(*parsed_done);
  std::vector<std::string> keys;
  for (auto it = done.begin(); it != done.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "event", "mode", "status", "details"}));
  EXPECT_EQ(done["status"], "completed");
  EXPECT_NE(lines[1].find("\"details\":{\"differences_found\":true,\"fail_on_diff\":true,"
                          "\"summary\":{\"changed_rows\":1,\"extra_in_right\":1,"
                          "\"matched_rows\":2,\"missing_in_right\":1,\"schema_match\":true}}}"),
            std::string::npos)
      << lines[1];

  // Equal tables: status 0 even under --fail-on-diff.
  Outcome same = RunArgs(Args(same_, {"--key", "id", "--fail-on-diff", "--event-log", log}));
  EXPECT_EQ(same.status, 0) << same.err << same.out;
  EXPECT_NE(ReadFile(log).find("\"differences_found\":false"), std::string::npos);
}

// An event log on a full disk keeps the status of the command and is told
// in one line, however many events are lost.
TEST_F(CompareCommandTest, AnEventLogThatCannotBeWrittenIsToldOnce) {
  const std::string told =
      "[kelp-otter] event log /dev/full: write /dev/full: no space left on device; the command "
      "goes on\n";
  struct Case {
    std::vector<std::string> more;
    int status;
  };
  const Case cases[] = {
      {{"--key", "id"}, 0},
      {{"--key", "id", "--fail-on-diff"}, 3},
      {{"--key", "id", "--chunk-size", "0"}, 1},  // refused by validation
  };
  for (const auto& c : cases) {
    std::vector<std::string> more = c.more;
    more.insert(more.end(), {"--event-log", "/dev/full"});
    Outcome o = RunArgs(Args(c.status == 0 ? same_ : table_, more));
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(o.err.starts_with(told)) << o.err;
    EXPECT_EQ(o.err.find(told, 1), std::string::npos) << o.err;
  }
}

TEST_F(CompareCommandTest, DriversAndConnectionStringsFromTheEnvironment) {
  setenv("KELPOTTER_LEFT_DRIVER", "postgres", 1);
  setenv("KELPOTTER_RIGHT_DRIVER", " MySQL ", 1);
  setenv("KELPOTTER_LEFT_DSN", "host=127.0.0.1 port=1 dbname=wrong", 1);  // not read
  setenv("KO_CLI_LEFT", pg_dsn_.c_str(), 1);
  setenv("KELPOTTER_RIGHT_DSN", my_dsn_.c_str(), 1);
  Outcome o = RunArgs({"compare", "--left-dsn-env", "KO_CLI_LEFT", "--table", same_, "--key",
                       "id", "--output", "json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("\"left_driver\": \"postgres\""), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("connecting right datasource (MySQL)"), std::string::npos) << o.err;

  // A named variable that is unset leaves the string blank.
  Outcome unset = RunArgs({"compare", "--left-dsn-env", "KO_CLI_UNSET", "--table", same_});
  EXPECT_EQ(unset.status, 1);
  EXPECT_EQ(unset.err,
            "compare failed: left-dsn is required (environment variable KO_CLI_UNSET is unset or "
            "empty)\n");
}

TEST_F(CompareCommandTest, BadConnectionStringsNeverShowTheirPasswords) {
  std::string port = Env("KELPOTTER_TEST_MYSQL_PORT");
  struct Case {
    std::vector<std::string> sides;  // left driver, left dsn, right driver, right dsn
    std::string secret;
    std::string prefix;
  };
  const Case cases[] = {
      {{"postgres", "host=127.0.0.1 port=1 user=x password=PgS3cretWord connect_timeout=2",
        "mysql", my_dsn_},
       "PgS3cretWord", "compare failed: connect left datasource: "},
      {{"postgres", "postgresql://x:PgS3cr%zzWord@127.0.0.1:1/db", "mysql", my_dsn_},
       "PgS3cr%zzWord", "compare failed: connect left datasource: "},
      {{"postgres", "host=127.0.0.1 password='PgS3cretWord", "mysql", my_dsn_}, "PgS3cretWord",
       "compare failed: connect left datasource: "},
      {{"postgres", pg_dsn_, "mysql",
        "mysql://kelpotter:MyS3cretWord@127.0.0.1:" + port + "/kelpotter"},
       "MyS3cretWord", "compare failed: connect right datasource: "},
      {{"postgres", pg_dsn_, "mysql", "kelpotter:MyS3cretWord@tcp(127.0.0.1:1)/kelpotter"},
       "MyS3cretWord", "compare failed: connect right datasource: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sides[1] + " | " + c.sides[3]);
    std::string log = dir_ + "/secret-events.jsonl";
    std::string report = dir_ + "/secret-report.json";
    Outcome o = RunArgs({"compare", "--left-driver", c.sides[0], "--left-dsn", c.sides[1],
                         "--right-driver", c.sides[2], "--right-dsn", c.sides[3], "--table",
                         same_, "--event-log", log, "--output-file", report});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.find(c.prefix) != std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(c.secret), std::string::npos) << o.err;
    EXPECT_EQ(o.out.find(c.secret), std::string::npos);
    std::string events = ReadFile(log);
    EXPECT_NE(events.find("command_failed"), std::string::npos);
    EXPECT_EQ(events.find(c.secret), std::string::npos) << events;
    EXPECT_FALSE(fs::exists(report));
  }
}

// The commonest mistakes with the commonest passwords: a one-letter
// password, one equal to the user or database name, and the other side's
// password equal to this side's user. Each error stays readable, with
// "failed", the user and the database named.
TEST_F(CompareCommandTest, ConnectionErrorsStayReadableWhateverThePassword) {
  const std::string pg_port = Env("KELPOTTER_TEST_PG_PORT");
  const std::string my_port = Env("KELPOTTER_TEST_MYSQL_PORT");
  const std::string pg_at = "host=127.0.0.1 port=" + pg_port + " sslmode=disable ";
  const std::string my_at = "@127.0.0.1:" + my_port + "/";
  struct Case {
    std::string left_dsn, right_dsn;
    std::string want;  // in standard error
  };
  const Case cases[] = {
      {pg_at + "user=secure password=e dbname=kelpotter", my_dsn_,
       "compare failed: connect left datasource: connection to server at \"127.0.0.1\", port " +
           pg_port + " failed: FATAL:  role \"secure\" does not exist"},
      {pg_at + "user=postgres password=nosuchdb dbname=nosuchdb", my_dsn_,
       "database \"nosuchdb\" does not exist"},
      // The left side's password is the right side's user and database.
      {pg_at + "user=postgres password=kelpotter dbname=kelpotter",
       "mysql://kelpotter:e" + my_at + "kelpotter",
       "compare failed: connect right datasource: ERROR 1045 (28000): Access denied for user "
       "'kelpotter'@'"},
      {pg_dsn_, "mysql://nobody:nobody" + my_at + "kelpotter", "Access denied for user 'nobody'@'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_dsn + " | " + c.right_dsn);
    Outcome o = RunArgs({"compare", "--left-driver", "postgres", "--left-dsn", c.left_dsn,
                         "--right-driver", "mysql", "--right-dsn", c.right_dsn, "--table", same_});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.want), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("xxxxx"), std::string::npos) << o.err;
  }
}

// A name the identifier rules refuse is refused under the flag the user
// gave, and a column of the table that they refuse is named.
TEST_F(CompareCommandTest, RefusedNamesSayWhichName) {
  Outcome shared = RunArgs(Args("orders-eu"));
  EXPECT_EQ(shared.status, 1);
  EXPECT_EQ(shared.err, "compare failed: table must be a bare identifier or dot-qualified "
                        "identifier\n");

  const std::string odd = table_ + "_odd";
  Exec(*pg_, "DROP TABLE IF EXISTS " + odd);
  Exec(*my_, "DROP TABLE IF EXISTS " + odd);
  Exec(*pg_, "CREATE TABLE " + odd + " (id INT PRIMARY KEY, \"unit price\" INT)");
  Exec(*my_, "CREATE TABLE " + odd + " (id INT PRIMARY KEY, `unit price` INT)");
  Outcome column = RunArgs(Args(odd, {"--key", "id"}));
  Exec(*pg_, "DROP TABLE " + odd);
  Exec(*my_, "DROP TABLE " + odd);
  EXPECT_EQ(column.status, 1);
  EXPECT_NE(column.err.find("column \"unit price\" must be a bare identifier or dot-qualified "
                            "identifier\n"),
            std::string::npos)
      << column.err;
}

TEST_F(CompareCommandTest, MismatchFileHoldsEveryDifferenceAndOnlyItsOwnNote) {
  std::string path = dir_ + "/export/mismatches.jsonl";
  Outcome o = RunArgs(Args(table_, {"--key", "id", "--mismatch-file", path, "--output-file",
                                    dir_ + "/r.txt"}));
  ASSERT_EQ(o.status, 0) << o.err;
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "{\"category\":\"changed\",\"key\":\"2\",\"mismatched_columns\":[\"name\"],"
            "\"left\":{\"name\":\"otter\"},\"right\":{\"name\":\"otters\"}}");
  EXPECT_TRUE(lines[1].starts_with("{\"category\":\"missing_in_right\",\"key\":\"3\",\"values\":{"))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("{\"category\":\"extra_in_right\",\"key\":\"5\",\"values\":{"))
      << lines[2];
  // Both notes, the report's first.
  EXPECT_TRUE(o.err.ends_with("[kelp-otter] wrote text report to " + dir_ +
                              "/r.txt\n[kelp-otter] wrote mismatch export to " + path + "\n"))
      << o.err;

  // No difference: an older file stays as it was and earns no note.
  std::ofstream(path) << "older export\n";
  Outcome same = RunArgs(Args(same_, {"--key", "id", "--mismatch-file", path}));
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(ReadFile(path), "older export\n");
  EXPECT_EQ(same.err.find("mismatch export"), std::string::npos) << same.err;

  // Without a key, whole rows are matched: the changed row counts as one
  // missing and one extra.
  std::string whole = dir_ + "/whole.jsonl";
  Outcome nokey = RunArgs(Args(table_, {"--mismatch-file", whole, "--output", "json"}));
  ASSERT_EQ(nokey.status, 0) << nokey.err;
  EXPECT_EQ(Lines(ReadFile(whole)).size(), 4u);
}

TEST_F(CompareCommandTest, TheProgramItselfExitsWithTheStatus) {
  std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  std::string cmd = std::string(KELPOTTER_BINARY);
  for (const auto& a : Args(table_, {"--key", "id", "--fail-on-diff"})) {
    std::string quoted = "'";
    for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    cmd += " " + quoted + "'";
  }
  cmd += " >" + out + " 2>" + err + " </dev/null";
  int raw = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 3);
  EXPECT_TRUE(ReadFile(out).starts_with("Kelp Otter\n"));  // a file: the plain report
  EXPECT_TRUE(ReadFile(err).ends_with("compare found differences and --fail-on-diff is enabled\n"));

  int help = std::system((std::string(KELPOTTER_BINARY) + " >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(help), 2);
}

}  // namespace
}  // namespace kelpotter::cmd
