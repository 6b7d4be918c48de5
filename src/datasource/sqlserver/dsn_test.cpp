#include "datasource/sqlserver/dsn.h"

#include <gtest/gtest.h>

namespace kelpotter::datasource::sqlserver {
namespace {

TEST(ParseConnectionStringTest, URLForm) {
  auto c = ParseConnectionString(
      "sqlserver://sa:p%40ss%3Aw%2F@db.example.com:1444?database=sales&encrypt=true&app+name=nightly");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->host, "db.example.com");
  EXPECT_EQ(c->port, 1444);
  EXPECT_EQ(c->user, "sa");
  EXPECT_EQ(c->password, "p@ss:w/");
  EXPECT_EQ(c->database, "sales");
  EXPECT_EQ(c->app_name, "nightly");
  EXPECT_EQ(c->encrypt, Encrypt::kMandatory);
  EXPECT_TRUE(c->VerifiesCertificate());

  auto v6 = ParseConnectionString("SQLServer://u@[::1]/?Encrypt=yes&TrustServerCertificate=true");
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 1433);
  EXPECT_EQ(v6->password, "");
  EXPECT_FALSE(v6->VerifiesCertificate());

  auto plain = ParseConnectionString("sqlserver://u:pw@h");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->encrypt, Encrypt::kOptional);
  EXPECT_EQ(plain->app_name, "kelpotter");
  EXPECT_EQ(plain->login_timeout_seconds, 30);
}

TEST(ParseConnectionStringTest, ADOForm) {
  auto c = ParseConnectionString(
      "Server = tcp:db,1500; User ID=sa; Password={p;w}}x} ; Initial Catalog=sales;"
      "Encrypt=True;Certificate=/etc/ssl/ca.pem;Login Timeout=5;;");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->host, "db");
  EXPECT_EQ(c->port, 1500);
  EXPECT_EQ(c->user, "sa");
  EXPECT_EQ(c->password, "p;w}x");
  EXPECT_EQ(c->database, "sales");
  EXPECT_EQ(c->ca_file, "/etc/ssl/ca.pem");
  EXPECT_EQ(c->login_timeout_seconds, 5);
  EXPECT_TRUE(c->VerifiesCertificate());

  auto quoted = ParseConnectionString("server=db;uid=a;pwd=\"q\"\"uote\";data source=other");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->password, "q\"uote");
  EXPECT_EQ(quoted->host, "other");  // a later key wins
  auto single = ParseConnectionString("Data Source=h;Password='it''s';encrypt=disable");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->password, "it's");
  EXPECT_EQ(single->encrypt, Encrypt::kDisable);
}

// Every malformed string is refused with a message that shows nothing of
// the password, even where the password is what broke the string.
TEST(ParseConnectionStringTest, ErrorsNeverShowThePassword) {
  struct Case {
    const char* dsn;
    const char* want;
  };
  const Case cases[] = {
      {"sqlserver://u:hunter2@h:99999", "the port \"99999\" is not a number from 1 to 65535"},
      {"sqlserver://u:hun/ter2@h", "a path is not supported"},
      {"sqlserver://u:hun#ter2@h", "'#' must be percent-encoded as %23"},
      {"sqlserver://u:hunter2%zz@h", "bad percent-encoding in the password"},
      {"sqlserver://u:hunter2@h?encrypt=strict", "encrypt=strict needs TDS 8.0"},
      {"sqlserver://u:hunter2@h?encrypt=maybe", "encrypt must be true, false or disable, not \"maybe\""},
      {"sqlserver://u:hunter2@h?Bogus=1", "unknown option \"bogus\""},
      {"sqlserver://u:hunter2@h?database", "query part 1 has no '='"},
      {"sqlserver://u:hunter2@h?login+timeout=-1", "login timeout must be a number of seconds"},
      {"sqlserver://u:hunter2@a:b:c", "an IPv6 address must stand in brackets"},
      {"sqlserver://u:hunter2@", "no host is given"},
      {"server=h;password=hun;ter2", "part 3 has no '='"},
      {"server=h;password={hunter2", "the value of \"password\" has no closing quote"},
      {"server=h;password={hunter2}x", "has text after its closing quote"},
      {"user id=u;password=hunter2", "no server is given"},
      {"server=h\\inst;password=hunter2", "named instances are not supported"},
      {"server=evil]\n[x;password=hunter2", "is not a host name or address"},
      {"server=h;password=hunter2;trustservercertificate=perhaps", "must be true or false"},
      {"server=h;password=hunter2;certificate=/a;b", "part 4 has no '='"},
      {"server=h;password=hunter2;certificate={/a#b}", "certificate path may not hold"},
      {"hunter2", "expected sqlserver://"},
      {"mysql://u:hunter2@h", "a URL must start with sqlserver://"},
  };
  for (const auto& c : cases) {
    auto r = ParseConnectionString(c.dsn);
    ASSERT_FALSE(r) << c.dsn;
    const std::string msg = r.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.dsn << " -> " << msg;
    EXPECT_EQ(msg.find("invalid SQL Server connection string: "), 0u) << msg;
    EXPECT_EQ(msg.find("hunter"), std::string::npos) << c.dsn << " -> " << msg;
    EXPECT_EQ(msg.find("ter2"), std::string::npos) << c.dsn << " -> " << msg;
  }
}

TEST(FreeTDSConfigSectionTest, CertificateIsCheckedUnlessTrustedByName) {
  auto verified = ParseConnectionString("sqlserver://u:pw@db:1500?encrypt=true").value();
  EXPECT_EQ(FreeTDSConfigSection(verified, "db"),
            "[db]\n\thost = db\n\tport = 1500\n\ttds version = 7.4\n\tclient charset = UTF-8\n"
            "\ttext size = 2147483647\n\tencryption = require\n\tca file = system\n"
            "\tcheck certificate hostname = yes\n");

  auto own_ca = ParseConnectionString("server=db;encrypt=true;certificate=/etc/ca.pem").value();
  EXPECT_NE(FreeTDSConfigSection(own_ca, "db").find("\tca file = /etc/ca.pem\n"), std::string::npos);

  auto trusted =
      ParseConnectionString("server=db;encrypt=true;trustservercertificate=true").value();
  const std::string t = FreeTDSConfigSection(trusted, "db");
  EXPECT_NE(t.find("encryption = require"), std::string::npos);
  EXPECT_EQ(t.find("ca file"), std::string::npos);

  auto off = ParseConnectionString("server=db;encrypt=disable;password=pw").value();
  const std::string o = FreeTDSConfigSection(off, "db");
  EXPECT_NE(o.find("encryption = off"), std::string::npos);
  EXPECT_EQ(o.find("pw"), std::string::npos);
}

}  // namespace
}  // namespace kelpotter::datasource::sqlserver
