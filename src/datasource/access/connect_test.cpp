// Connecting to a server that accepts the connection and never answers:
// a cancelled run ends the attempt at once on every dialect, and a
// PostgreSQL string without a connect timeout still gives up.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testing/mute_server.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/sqlserver/sqlserver.h"

namespace kelpotter::datasource {
namespace {

using Clock = std::chrono::steady_clock;
using base::testing::MuteServer;

struct Dialect {
  const char* name;
  // The connection string for a server on 127.0.0.1 at the port, with no
  // timeout of its own (each library's default then applies).
  std::function<std::string(int port)> dsn;
  std::function<Result<std::unique_ptr<Client>>(const std::string&, const Context&)> open;
  // Appended to dsn: a wait of five minutes, so that only a cancellation
  // ends an attempt within a minute.
  const char* long_timeouts;
};

void PrintTo(const Dialect& d, std::ostream* os) { *os << d.name; }

const Dialect kDialects[] = {
    {"postgres",
     [](int port) {
       return "host=127.0.0.1 port=" + std::to_string(port) +
              " user=u password=Sup3rSecret dbname=d sslmode=disable";
     },
     [](const std::string& dsn, const Context& ctx) { return postgres::New(dsn, ctx); },
     " connect_timeout=300"},
    {"mysql",
     [](int port) { return "mysql://u:Sup3rSecret@127.0.0.1:" + std::to_string(port) + "/d"; },
     [](const std::string& dsn, const Context& ctx) { return mysql::New(dsn, ctx); },
     "?connect-timeout=300s&read-timeout=300s"},
    {"sqlserver",
     [](int port) {
       return "sqlserver://u:Sup3rSecret@127.0.0.1:" + std::to_string(port) + "?encrypt=disable";
     },
     [](const std::string& dsn, const Context& ctx) { return sqlserver::New(dsn, ctx); },
     "&login+timeout=300"},
};

class MuteServerConnect : public ::testing::TestWithParam<Dialect> {};

TEST_P(MuteServerConnect, ACancellationEndsTheAttemptAtOnce) {
  MuteServer server;
  ASSERT_NE(server.port(), 0);
  auto ctx = Context::WithCancel(Context::Background());
  bool reached = false;
  Clock::time_point cancelled_at;
  // Cancelled once the attempt is seen at the server: the client is then
  // waiting for an answer that never comes.
  std::thread canceller([&] {
    reached = server.WaitForConnections(1);
    cancelled_at = Clock::now();
    ctx->Cancel();
  });
  auto client = GetParam().open(GetParam().dsn(server.port()) + GetParam().long_timeouts, *ctx);
  Clock::time_point returned = Clock::now();
  canceller.join();
  ASSERT_TRUE(reached) << "the client never connected";
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().ends_with("context canceled"))
      << client.error().Message();
  EXPECT_EQ(client.error().Message().find("Sup3rSecret"), std::string::npos);
  // The attempt may wait five minutes: an end within one is the
  // cancellation's.
  EXPECT_LT(returned - cancelled_at, std::chrono::seconds(60));
}

INSTANTIATE_TEST_SUITE_P(Dialects, MuteServerConnect, ::testing::ValuesIn(kDialects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PostgresMuteServer, AStringWithoutAConnectTimeoutGivesUp) {
  MuteServer server;
  ASSERT_NE(server.port(), 0);
  unsetenv("PGCONNECT_TIMEOUT");
  Clock::time_point start = Clock::now();
  auto client = postgres::New(kDialects[0].dsn(server.port()));
  auto took = Clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "no answer from the server within 10 s (connect timeout): timeout expired");
  EXPECT_GE(took, std::chrono::seconds(postgres::kDefaultConnectTimeoutSeconds));
}

// A server that takes the connection and never answers: the error names the
// wait and its length before the library's own words.
TEST(MuteServerTimeouts, NameTheWaitAndItsLength) {
  struct Case {
    const Dialect& dialect;
    const char* timeout;  // appended to the connection string
    std::string start;
    std::string library;  // what the library said, after the wait
  };
  const Case cases[] = {
      {kDialects[0], " connect_timeout=2",
       "no answer from the server within 2 s (connect timeout): ", "timeout expired"},
      {kDialects[1], "?connect-timeout=2s",
       "no answer from the server within 2 s (connect timeout): ", "ERROR 2013 "},
      {kDialects[2], "&login+timeout=2", "no answer from the server within 2 s (login timeout): ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialect.name);
    MuteServer server;
    ASSERT_NE(server.port(), 0);
    auto client = c.dialect.open(c.dialect.dsn(server.port()) + c.timeout, *Context::Background());
    ASSERT_FALSE(client);
    const std::string msg = client.error().Message();
    EXPECT_TRUE(msg.starts_with(c.start + c.library)) << msg;
    EXPECT_EQ(msg.find("Sup3rSecret"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace kelpotter::datasource
