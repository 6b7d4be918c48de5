// The SQL Server client's login over the TDS protocol: the real FreeTDS
// library against the loopback test server.
#include <chrono>

#include <gtest/gtest.h>

#include "datasource/sqlserver/sqlserver.h"
#include "datasource/sqlserver/testing/tds_server.h"

namespace kelpotter::datasource::sqlserver {
namespace {

using testing::Login;
using testing::Request;
using testing::TdsServer;

std::string WithPort(std::string form, int port) {
  form.replace(form.find("PORT"), 4, std::to_string(port));
  return form;
}

TEST(SqlServerWireConnectTest, EveryConnectionStringFormLogsInWithItsFields) {
  struct Case {
    const char* dsn;
    const char* user;
    const char* password;
    const char* database;
    const char* app;
  };
  const Case cases[] = {
      {"sqlserver://kelp:s3cr%21t@127.0.0.1:PORT?database=shop&encrypt=false", "kelp", "s3cr!t",
       "shop", "kelpotter"},
      {"sqlserver://ops%40corp:p%3Ass@127.0.0.1:PORT?database=sales&app+name=nightly", "ops@corp",
       "p:ss", "sales", "nightly"},
      {"server=127.0.0.1,PORT;user id=kelp;password={a;b}}c};database=shop;encrypt=disable",
       "kelp", "a;b}c", "shop", "kelpotter"},
      {"Server=tcp:127.0.0.1,PORT; UID=sa; PWD='x y'; Initial Catalog=Läger; Application Name=sync",
       "sa", "x y", "Läger", "sync"},
  };
  for (const Case& c : cases) {
    TdsServer server;
    const std::string dsn = WithPort(c.dsn, server.port());
    auto client = New(dsn);
    ASSERT_TRUE(client) << dsn << ": " << client.error().Message();
    const std::vector<Login> logins = server.Logins();
    ASSERT_EQ(logins.size(), 1u) << dsn;
    const Login& l = logins[0];
    EXPECT_EQ(l.user, c.user) << dsn;
    EXPECT_EQ(l.password, c.password) << dsn;
    EXPECT_EQ(l.database, c.database) << dsn;
    EXPECT_EQ(l.app_name, c.app) << dsn;
    EXPECT_EQ(l.tds_version, 0x74000004u) << dsn;
    EXPECT_TRUE(l.bulk_copy) << "the staged apply needs bulk loads: " << dsn;
    // The session settings come before anything else the client sends.
    const std::vector<Request> reqs = server.Requests();
    ASSERT_FALSE(reqs.empty());
    bool setup_seen = false;
    for (const Request& r : reqs) {
      if (r.sql == kSessionSetup) setup_seen = true;
      if (r.Text() == "SELECT 1") {
        EXPECT_TRUE(setup_seen) << "ping before the session settings";
      }
    }
    EXPECT_TRUE(setup_seen);
    EXPECT_FALSE(server.RequestsWith("SELECT 1").empty()) << "no ping";
    ASSERT_TRUE((*client)->Close());
  }
}

TEST(SqlServerWireConnectTest, EncryptionOptionsReachThePreLogin) {
  // 0: TLS for the login only, 2: no TLS at all.
  const std::pair<const char*, int> cases[] = {{"encrypt=false", 0}, {"encrypt=disable", 2}};
  for (const auto& [option, offered] : cases) {
    TdsServer server;
    auto client = New(WithPort(std::string("sqlserver://kelp:pw@127.0.0.1:PORT?") + option, server.port()));
    ASSERT_TRUE(client) << option << ": " << client.error().Message();
    ASSERT_EQ(server.Logins().size(), 1u);
    EXPECT_EQ(server.Logins()[0].encryption, offered) << option;
  }
}

TEST(SqlServerWireConnectTest, RequiredEncryptionFailsAgainstAServerWithoutTls) {
  for (const char* option : {"encrypt=true&trustservercertificate=true", "encrypt=true"}) {
    TdsServer server;
    const auto started = std::chrono::steady_clock::now();
    // A refusal, not the five minutes' login timeout, ends the attempt.
    auto client = New(WithPort(std::string("sqlserver://kelp:s3cret@127.0.0.1:PORT?login+timeout=300&") + option,
                               server.port()));
    ASSERT_FALSE(client) << option;
    const std::string msg = client.error().Message();
    EXPECT_NE(msg.find("no encrypted session could be set up, which encrypt=true requires"), std::string::npos)
        << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    // The server answered the pre-login: strict encryption is not the cause.
    EXPECT_EQ(msg.find("strict encryption"), std::string::npos) << msg;
    // No login was sent in plain text instead.
    EXPECT_TRUE(server.Logins().empty()) << option;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << msg;
  }
}

TEST(SqlServerWireConnectTest, RefusedLoginReportsTheServerMessageWithoutThePassword) {
  TdsServer server;
  server.RejectLogins({18456, 1, 14, "Login failed for user 'kelp'."});
  auto client = New(server.Dsn());
  ASSERT_FALSE(client);
  const std::string msg = client.error().Message();
  EXPECT_NE(msg.find("Login failed for user 'kelp'."), std::string::npos) << msg;
  EXPECT_EQ(msg.find("s3cr!t"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("s3cr%21t"), std::string::npos) << msg;
}

TEST(SqlServerWireConnectTest, ServerThatNeverAnswersTimesOutTheLogin) {
  TdsServer server;
  server.StayMute();
  const auto started = std::chrono::steady_clock::now();
  auto client = New(server.Dsn("login+timeout=1"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  EXPECT_FALSE(client.error().Message().empty());
  EXPECT_EQ(client.error().Message().find("s3cr!t"), std::string::npos);
  EXPECT_LT(took, std::chrono::seconds(60)) << client.error().Message();  // a hang's bound
}

// A server that requires TDS 8.0 strict encryption closes a connection that
// opens with a pre-login in the clear, whatever encryption the client asks
// for; the error says that this may be the cause and what FreeTDS lacks.
TEST(SqlServerWireConnectTest, AServerRequiringStrictEncryptionIsNamedAsAPossibleCause) {
  for (const char* option : {"encrypt=false", "encrypt=true&trustservercertificate=true"}) {
    SCOPED_TRACE(option);
    TdsServer server;
    server.RequireStrictEncryption();
    auto client = New(WithPort(std::string("sqlserver://kelp:s3cret@127.0.0.1:PORT?login+timeout=30&") + option,
                               server.port()));
    ASSERT_FALSE(client);
    const std::string msg = client.error().Message();
    EXPECT_NE(msg.find("TDS 8.0 strict encryption"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_TRUE(server.Logins().empty());
  }
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
