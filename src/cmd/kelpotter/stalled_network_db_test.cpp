// A network that fails in the middle of a page read, between the program and
// the left server: a proxy that stops forwarding, or that cuts the
// connection. SQL Server is the TDS test server holding the same table. A Ctrl-C or a SIGTERM must still end the command within a few
// seconds, with the failure it reports for any stopped run; a failed read
// says what happened to the connection, and on which side.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/blocked_read.h"
#include "base/testing/stall_proxy.h"
#include "cmd/kelpotter/db_test_support.h"
#include "cmd/kelpotter/process_test_support.h"
#include "datasource/sqlserver/testing/tds_server.h"
#include "datasource/sqlserver/testing/tds_table.h"

namespace kelpotter::cmd {
namespace {

using Clock = std::chrono::steady_clock;
using base::testing::StallProxy;
using base::testing::WaitUntilBlockedReading;
using namespace dbtest;
using proctest::Program;
namespace tds = datasource::sqlserver::testing;

struct Server {
  const char* driver;
  const char* port_env;  // none: the TDS test server
};

const Server kPostgres{"postgres", "KELPOTTER_TEST_PG_PORT"};
const Server kMySQL{"mysql", "KELPOTTER_TEST_MYSQL_PORT"};
const Server kSqlServer{"sqlserver", nullptr};

// The connection string with its server's port replaced by another.
std::string WithPort(std::string dsn, const std::string& port, int other) {
  size_t at = dsn.find(port);
  EXPECT_NE(at, std::string::npos) << dsn;
  if (at != std::string::npos) dsn.replace(at, port.size(), std::to_string(other));
  return dsn;
}

// Page reads hold "ASC LIMIT" on PostgreSQL and MariaDB and start "SELECT
// TOP" on SQL Server, whose statements travel in UTF-16; the schema, count
// and catalogue reads before them do not. 8 KiB of the answer go through, a
// small part of the first page of wide rows.
std::string PageRead(const Server& s) {
  if (s.port_env != nullptr) return "ASC LIMIT";
  std::string utf16;
  for (char c : std::string_view("SELECT TOP ")) utf16 += {c, '\0'};
  return utf16;
}
constexpr size_t kAnswerBytes = 8192;

class StalledNetworkTest : public ServerPairTest {
 protected:
  void SetUp() override {
    OpenServers("cmdstall", {"KELPOTTER_LEFT_DRIVER", "KELPOTTER_RIGHT_DRIVER",
                             "KELPOTTER_LEFT_DSN", "KELPOTTER_RIGHT_DSN", "KELPOTTER_ANIMATE"});
    if (HasFatalFailure()) return;
    MakeDir("/tmp/ko-cmdstall-XXXXXX");
    // 3,000 rows of 200 bytes each: a page of 1,000 rows is far more than
    // the proxy lets through.
    Exec(*pg_, "DROP TABLE IF EXISTS " + table_);
    Exec(*pg_, "CREATE TABLE " + table_ + " (id INT PRIMARY KEY, pad TEXT)");
    Exec(*pg_, "INSERT INTO " + table_ +
                   " SELECT g, repeat('x', 200) FROM generate_series(1, 3000) AS g");
    Exec(*my_, "DROP TABLE IF EXISTS " + table_);
    Exec(*my_, "CREATE TABLE " + table_ + " (id INT PRIMARY KEY, pad VARCHAR(250))");
    Exec(*my_, "INSERT INTO " + table_ + " SELECT seq, REPEAT('x', 200) FROM seq_1_to_3000");
    Column id = tds::col::Int("id");
    id.nullable = false;
    std::vector<tds::Row> rows;
    for (int i = 1; i <= 3000; ++i) rows.push_back({std::to_string(i), std::string(200, 'x')});
    mssql_table_ = std::make_unique<tds::TdsTable>("[" + table_ + "]",
                                                   std::vector<Column>{id, tds::col::NVarChar("pad", 250)},
                                                   std::move(rows));
    mssql_ = std::make_unique<tds::TdsServer>(mssql_table_->Handler());
  }

  void TearDown() override {
    mssql_.reset();
    ServerPairTest::TearDown();
  }

  std::string Dsn(const Server& s) const {
    if (s.port_env == nullptr) return mssql_->Dsn();
    return std::string(s.driver) == "postgres" ? pg_dsn_ : my_dsn_;
  }
  std::string Port(const Server& s) const {
    return s.port_env == nullptr ? std::to_string(mssql_->port()) : Env(s.port_env);
  }

  // The command's arguments: the left side through the proxy, the right
  // side straight to the same server and table.
  std::vector<std::string> Args(const std::string& mode, const Server& s,
                                const std::string& left_dsn, const std::string& events) const {
    return {mode,       "--left-driver", s.driver,       "--left-dsn", left_dsn,
            "--right-driver", s.driver,  "--right-dsn",  Dsn(s),       "--table",
            table_,     "--key",         "id",           "--chunk-size", "1000",
            "--event-log", events};
  }

  using Column = tds::Column;
  std::unique_ptr<tds::TdsTable> mssql_table_;
  std::unique_ptr<tds::TdsServer> mssql_;
};

// The first signal ends a compare or a sync whose left connection stopped
// answering mid-page, with the cancelled run's failure and event; without a
// grace on the stuck connection neither ended before a second signal.
TEST_F(StalledNetworkTest, OneSignalEndsACommandWhoseConnectionStoppedAnswering) {
  struct Case {
    Server server;
    const char* mode;
    int signal;
    StallProxy::Failure failure;
  };
  // The cancel of the statement goes to the server on a connection of its
  // own: through a network that forwards it, or one that stalls it too.
  // SQL Server's goes on the stuck connection itself.
  const Case cases[] = {
      {kPostgres, "compare", SIGTERM, StallProxy::Failure::kStall},
      {kPostgres, "sync", SIGINT, StallProxy::Failure::kStallAll},
      {kMySQL, "compare", SIGINT, StallProxy::Failure::kStall},
      {kMySQL, "sync", SIGTERM, StallProxy::Failure::kStallAll},
      {kSqlServer, "compare", SIGINT, StallProxy::Failure::kStall},
      {kSqlServer, "sync", SIGTERM, StallProxy::Failure::kStallAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.server.driver, c.mode));
    const std::string port = Port(c.server);
    ASSERT_FALSE(port.empty()) << c.server.driver;
    StallProxy proxy(std::stoi(port), PageRead(c.server), kAnswerBytes, c.failure);
    ASSERT_NE(proxy.port(), 0);
    const std::string stem = fmt::format("{}/{}-{}", dir_, c.server.driver, c.mode);
    Program command(Args(c.mode, c.server, WithPort(Dsn(c.server), port, proxy.port()),
                         stem + ".jsonl"),
                    stem + ".out", stem + ".err");
    ASSERT_TRUE(command.Started());
    ASSERT_TRUE(proxy.WaitForFailure()) << ReadFile(stem + ".err");
    // The signal must find the read in its wait on the stuck connection,
    // not still taking in the bytes that got through.
    ASSERT_TRUE(WaitUntilBlockedReading(command.pid(), proxy.FailedClientPort(), proxy.port()))
        << ReadFile(stem + ".err");
    const Clock::time_point sent = Clock::now();
    command.Signal(c.signal);
    auto status = command.Wait(std::chrono::seconds(60));
    const auto took = Clock::now() - sent;
    const std::string err = ReadFile(stem + ".err");
    ASSERT_TRUE(status) << "one signal did not end the command: " << err;
    // A bound against a hang only: the grace itself is a few seconds.
    EXPECT_LT(took, std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(err.find(fmt::format("{} failed: ", c.mode)), std::string::npos) << err;
    // The cause names the signal, wherever the read was stopped.
    const std::string cause =
        c.signal == SIGINT ? ": interrupted by SIGINT\n" : ": interrupted by SIGTERM\n";
    EXPECT_TRUE(err.ends_with(cause)) << err;
    EXPECT_EQ(err.find("context canceled"), std::string::npos) << err;
    auto lines = Lines(ReadFile(stem + ".jsonl"));
    ASSERT_FALSE(lines.empty());
    auto failed = ParseJson(lines.back());
    EXPECT_EQ(failed["event"], "command_failed");
    EXPECT_TRUE(failed["details"]["error"].get<std::string>().ends_with(
        cause.substr(0, cause.size() - 1)))
        << lines.back();
  }
}

// A connection cut mid-page, or one that stops answering for longer than
// its read timeout, fails the read with words for what happened, under the
// side it happened on.
TEST_F(StalledNetworkTest, AFailedReadSaysWhatHappenedToTheConnection) {
  struct Case {
    Server server;
    StallProxy::Failure failure;
    const char* options;  // appended to the left connection string
    std::string said;
  };
  const Case cases[] = {
      {kMySQL, StallProxy::Failure::kCut, "",
       "compare failed: read left rows: mysql: the connection to the server was lost: ERROR "},
      // The timeout covers the reads before the page too: it leaves a
      // loaded machine time enough for those.
      {kMySQL, StallProxy::Failure::kStall, "?read-timeout=5",
       "compare failed: read left rows: mysql: the server sent no answer within the read "
       "timeout of 5 s: ERROR "},
      {kPostgres, StallProxy::Failure::kCut, "",
       "compare failed: read left rows: server closed the connection unexpectedly"},
      {kSqlServer, StallProxy::Failure::kCut, "",
       "compare failed: read left rows: sqlserver: the connection to the server was lost: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const std::string port = Port(c.server);
    ASSERT_FALSE(port.empty()) << c.server.driver;
    StallProxy proxy(std::stoi(port), PageRead(c.server), kAnswerBytes, c.failure);
    ASSERT_NE(proxy.port(), 0);
    const std::string left = WithPort(Dsn(c.server), port, proxy.port()) + c.options;
    Outcome run = RunArgs(Args("compare", c.server, left, dir_ + "/events.jsonl"));
    EXPECT_TRUE(proxy.WaitForFailure(std::chrono::seconds(0))) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ERROR 0 (00000)"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace kelpotter::cmd
