// `kelpotter doctor` end to end against the live PostgreSQL and MariaDB
// servers of KELPOTTER_TEST_POSTGRES_DSN and KELPOTTER_TEST_MYSQL_DSN.
// Tables are named cmddoc_<pid>_* and dropped again.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/db_test_support.h"

namespace kelpotter::cmd {
namespace {

namespace fs = std::filesystem;
using base::json::Json;

using namespace dbtest;

constexpr char kProgress[] =
    "[kelp-otter] connecting left datasource (postgres)\n"
    "[kelp-otter] connected left datasource\n"
    "[kelp-otter] connecting right datasource (mysql)\n"
    "[kelp-otter] connected right datasource\n"
    "[kelp-otter] inspecting schemas, counts, duplicate-key risk, and left-side triggers\n";

// The left table (PostgreSQL) of table_ holds six duplicated keys and a
// column the right lacks; same_ is the same small table on both sides.
class DoctorCommandTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmddoc", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER", "KELPOTTER_LEFT_DSN",
                           "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    Exec(*pg_, "DROP TABLE IF EXISTS " + table_);
    Exec(*pg_, "CREATE TABLE " + table_ + " (id NUMERIC(10,0), name TEXT, note TEXT)");
    Exec(*pg_, "INSERT INTO " + table_ +
                   " VALUES (1,'a',''),(1,'a',''),(2,'b',''),(2,'b',''),(3,'c',''),(3,'c',''),"
                   "(4,'d',''),(4,'d',''),(5,'e',''),(5,'e',''),(6,'f',''),(6,'f',''),(7,'g','')");
    Exec(*my_, "DROP TABLE IF EXISTS " + table_);
    Exec(*my_, "CREATE TABLE " + table_ + " (id DECIMAL(10,0) PRIMARY KEY, name VARCHAR(20))");
    Exec(*my_, "INSERT INTO " + table_ + " VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d'),(5,'e'),(6,'f'),"
                                         "(7,'g')");
    for (auto* c : {pg_.get(), my_.get()}) {
      bool pg = c == pg_.get();
      Exec(*c, "DROP TABLE IF EXISTS " + same_);
      Exec(*c, "CREATE TABLE " + same_ + (pg ? " (id NUMERIC(10,0) PRIMARY KEY, name TEXT)"
                                             : " (id DECIMAL(10,0) PRIMARY KEY, name TEXT)"));
      Exec(*c, "INSERT INTO " + same_ + " VALUES (1,'a'),(2,'b')");
    }
    MakeDir("/tmp/ko-cmddoc-XXXXXX");
  }

  // postgres on the left, MariaDB on the right.
  std::vector<std::string> Args(const std::string& table, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"doctor",   "--left-driver",  "postgres", "--left-dsn",
                                     pg_dsn_,    "--right-driver", "mysql",    "--right-dsn",
                                     my_dsn_,    "--table",        table};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(DoctorCommandTest, UnhealthyPairIsReportedAndStillSucceeds) {
  std::string log = dir_ + "/events.jsonl";
  Outcome o = RunArgs(Args(table_, {"--key", "id", "--event-log", log}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, kProgress);
  EXPECT_TRUE(o.out.starts_with("Kelp Otter Doctor\n\nLeft table:  " + table_ +
                                "\nRight table: " + table_ + "\nKey:         id\n"
                                "Planned mode: dry run\n"))
      << o.out;
  EXPECT_NE(o.out.find("Warnings\n--------\n"
                       "  - schema differences detected\n"
                       "  - row counts differ: left=13 right=7\n"
                       "  - left table has 6 duplicate key groups (6 deletable duplicate rows)\n"
                       "  - left table has no index that starts with the chosen key columns (id)\n"
                       "\nVerdict\n-------\nneeds attention\n"),
            std::string::npos)
      << o.out;

  auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"event\":\"command_started\",\"mode\":\"doctor\",\"status\":"
                          "\"running\"}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"event\":\"command_completed\",\"mode\":\"doctor\",\"status\":"
                          "\"completed\",\"details\":{\"healthy\":false,\"left_rows\":13,"
                          "\"right_rows\":7,\"schema_match\":false,\"warning_count\":4}}"),
            std::string::npos)
      << lines[1];

  // Five samples per side unless asked otherwise.
  Outcome json = RunArgs(Args(table_, {"--key", "id", "--output", "json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  Json doc = ParseJson(json.out);
  EXPECT_EQ(doc["left_duplicates"]["duplicate_groups"], 6);
  EXPECT_EQ(doc["left_duplicates"]["samples"].size(), 5u);
  EXPECT_EQ(doc["left_duplicates"]["samples"][0], "id=1, rows=2");
  EXPECT_EQ(doc["right_key_index"]["covered"], true);
  Outcome two = RunArgs(Args(table_, {"--key", "id", "--output", "json", "--sample-limit", "2"}));
  EXPECT_EQ(ParseJson(two.out)["left_duplicates"]["samples"].size(), 2u);
}

TEST_F(DoctorCommandTest, ReportFileFormatFollowsItsName) {
  struct Case {
    const char* file;
    std::vector<std::string> more;
    const char* format;
    const char* starts;
  };
  const Case cases[] = {
      {"report.json", {}, "json", "{\n  \"left_table\": "},
      {"report.md", {}, "markdown", "# Kelp Otter Doctor\n"},
      {"report.json", {"--output", "text"}, "text", "Kelp Otter Doctor\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir_ + "/" + c.file;
    std::vector<std::string> more = {"--key", "id", "--where", "id > 0", "--output-file", path};
    more.insert(more.end(), c.more.begin(), c.more.end());
    Outcome o = RunArgs(Args(same_, more));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string(kProgress) + "[kelp-otter] wrote " + c.format +
                         " doctor report to " + path + "\n");
    EXPECT_TRUE(ReadFile(path).starts_with(c.starts)) << ReadFile(path);
  }
  Outcome json = RunArgs(Args(same_, {"--key", "id", "--where", "id > 0", "--output", "json"}));
  Json doc = ParseJson(json.out);
  EXPECT_EQ(doc["healthy"], true);
  EXPECT_FALSE(doc.contains("warnings"));
  EXPECT_EQ(doc["left_where_index"]["covered"], true);
}

TEST_F(DoctorCommandTest, RefusalsAndFailures) {
  const std::string secret_dsn = "postgresql://kelpotter:Sup3rSecretPw@127.0.0.1:1/kelpotter";
  const std::string connecting = "[kelp-otter] connecting left datasource (postgres)\n";
  const std::string connected = std::string(kProgress).substr(0, std::string(kProgress).rfind(
                                                                     "[kelp-otter] inspecting"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string progress;  // what stderr shows before the failure
    std::string failure;   // the start of the failure line
  };
  const Case cases[] = {
      {"require-where with apply and no filter",
       Args(same_, {"--key", "id", "--apply", "--require-where"}), 1, "",
       "doctor failed: where is required when require-where is enabled with --apply\n"},
      {"no key without insert-only", Args(same_), 1, "", "doctor failed: key is required"},
      {"key among the ignored columns", Args(same_, {"--key", "id", "--ignore-column", "ID"}), 1,
       connected, "doctor failed: ignore-column cannot include key column \"id\"\n"},
      {"unreachable left side with a password",
       {"doctor", "--left-driver", "postgres", "--left-dsn", secret_dsn, "--right-driver",
        "mysql", "--right-dsn", my_dsn_, "--table", same_, "--key", "id"},
       1, connecting, "doctor failed: connect left datasource: "},
      {"a flag of another command", Args(same_, {"--date-only-column", "d"}), 2, "",
       "failed to parse doctor flags: flag provided but not defined: -date-only-column\n\nUsage:\n"},
      {"leftover arguments", Args(same_, {"--key", "id", "extra"}), 2, "",
       "unexpected positional arguments: [extra]\n\nUsage:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log = dir_ + "/events.jsonl";
    fs::remove(log);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--event-log", log});
    Outcome o = RunArgs(args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.progress + c.failure)) << o.err;
    EXPECT_EQ(o.err.find("Sup3rSecretPw"), std::string::npos) << o.err;
    std::string events = ReadFile(log);
    EXPECT_EQ(events.find("Sup3rSecretPw"), std::string::npos) << events;
    if (c.status == 1) {
      auto lines = Lines(events);
      ASSERT_EQ(lines.size(), 2u) << events;
      EXPECT_NE(lines[1].find("\"event\":\"command_failed\",\"mode\":\"doctor\",\"status\":"
                              "\"failed\",\"details\":{\"error\":"),
                std::string::npos)
          << lines[1];
    } else {
      EXPECT_EQ(events, "");  // a usage error stops before the log is opened
    }
  }
}

TEST_F(DoctorCommandTest, HelpPrintsTheUsageScreen) {
  Outcome help = RunArgs({"doctor", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  auto lines = Lines(help.out);
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines[1],
            "  kelp-otter doctor --left-driver DRIVER --left-dsn DSN --right-driver DRIVER "
            "--right-dsn DSN (--table TABLE | --left-table TABLE --right-table TABLE) [flags]");
  EXPECT_EQ(lines[9], "  --left-driver-env env var containing the left datasource driver");
  EXPECT_EQ(lines[20], "                   optional when used with --insert-only");
  EXPECT_EQ(lines[34], "  --insert-only    evaluate warnings as if sync were insert-only");
}

// Standard output on a pseudo-terminal: the console view replaces the text
// report, coloured unless NO_COLOR is set, and a dumb TERM keeps the report.
TEST_F(DoctorCommandTest, ConsoleViewOnATerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  std::FILE* file = fdopen(slave, "w");
  ASSERT_NE(file, nullptr);
  fcntl(master, F_SETFL, O_NONBLOCK);

  auto run = [&](const char* term, const char* no_color, std::vector<std::string> more) {
    setenv("TERM", term, 1);
    if (no_color) {
      setenv("NO_COLOR", no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    base::FileWriter out(file);
    base::StringWriter err;
    std::vector<std::string> args = Args(table_, std::move(more));
    args.erase(args.begin());
    int status = RunDoctorCommand(args, out, err);
    std::fflush(file);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) text.append(buf, n);
    EXPECT_EQ(status, 0) << err.Text();
    return text;
  };
  // The variables as they were, set or not, for the tests that follow.
  auto saved = [](const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::optional<std::string>() : std::optional<std::string>(v);
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  const auto saved_term = saved("TERM"), saved_no_color = saved("NO_COLOR");

  std::string plain = run("xterm", "1", {"--key", "id", "--apply"});
  EXPECT_TRUE(plain.starts_with("┌─ Kelp Otter ")) << plain;
  EXPECT_NE(plain.find("│ Preflight " + table_ + " APPLY CHECK │\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("• Row count left 13\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Duplicate key risk:\n  Left: 6 groups 6 rows\n  Right: 0 groups 0 rows\n"),
            std::string::npos)
      << plain;
  EXPECT_TRUE(plain.ends_with("\n✗ Needs attention before apply.\n")) << plain;
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  std::string styled = run("xterm", nullptr, {"--key", "id"});
  EXPECT_NE(styled.find("\x1b[38;5;203m✗ Needs attention before apply.\x1b[0m"),
            std::string::npos)
      << styled;

  EXPECT_TRUE(run("DUMB", nullptr, {"--key", "id"}).starts_with("Kelp Otter Doctor\n"));
  EXPECT_TRUE(run("xterm", nullptr, {"--key", "id", "--output", " text"})
                  .starts_with("Kelp Otter Doctor\n"));
  EXPECT_TRUE(run("xterm", nullptr, {"--key", "id", "--output", "json"}).starts_with("{\n"));

  std::fclose(file);
  close(master);
  restore("TERM", saved_term);
  restore("NO_COLOR", saved_no_color);
}

}  // namespace
}  // namespace kelpotter::cmd
