#include "datasource/mysql/dsn.h"

#include <gtest/gtest.h>

namespace kelpotter::datasource::mysql {
namespace {

struct Good {
  const char* dsn;
  Config want;
};

Config Make(std::string user, std::string password, std::string host, unsigned port,
            std::string database) {
  Config c;
  c.user = std::move(user);
  c.password = std::move(password);
  c.host = std::move(host);
  c.port = port;
  c.database = std::move(database);
  return c;
}

TEST(ParseDSN, AcceptedForms) {
  std::vector<Good> cases;
  cases.push_back({"mysql://kelpotter:kelpotter@127.0.0.1:33023/kelpotter",
                   Make("kelpotter", "kelpotter", "127.0.0.1", 33023, "kelpotter")});
  cases.push_back({"MySQL://u@db.example.com/shop", Make("u", "", "db.example.com", 3306, "shop")});
  cases.push_back({"mysql://db.example.com", Make("", "", "db.example.com", 3306, "")});
  // Percent-encoding in the user name, password and database; an unencoded
  // "@" in the password is kept because the last "@" ends the user part.
  cases.push_back({"mysql://us%40er:p%3Aw%2Fd%25@h:1/d%20b", Make("us@er", "p:w/d%", "h", 1, "d b")});
  cases.push_back({"mysql://u:p@ss@h/db", Make("u", "p@ss", "h", 3306, "db")});
  cases.push_back({"mysql://u:@[::1]:3307/db", Make("u", "", "::1", 3307, "db")});
  cases.push_back({"mysql://u:pw@h/", Make("u", "pw", "h", 3306, "")});
  // The network form takes the password literally (":" and "@" included).
  cases.push_back({"root:se:cr@t@tcp(10.0.0.5:3310)/app", Make("root", "se:cr@t", "10.0.0.5", 3310, "app")});
  cases.push_back({"root@tcp(localhost)/app", Make("root", "", "localhost", 3306, "app")});
  cases.push_back({"tcp([fe80::1]:4000)/", Make("", "", "fe80::1", 4000, "")});
  cases.push_back({"u:p%41@tcp(h:1)", Make("u", "p%41", "h", 1, "")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = ParseDSN(c.dsn);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->database, c.want.database);
    EXPECT_EQ(got->socket, "");
    EXPECT_EQ(got->tls, TlsMode::kDisabled);
    EXPECT_EQ(got->connect_timeout, 10u);
  }
}

TEST(ParseDSN, UnixSocketForm) {
  auto got = ParseDSN("app:pw@unix(/run/my sql(1).d/mysqld.sock)/shop?read-timeout=5");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->socket, "/run/my sql(1).d/mysqld.sock");
  EXPECT_EQ(got->host, "");
  EXPECT_EQ(got->database, "shop");
  EXPECT_EQ(got->read_timeout, 5u);
  EXPECT_EQ(got->password, "pw");
}

TEST(ParseDSN, Options) {
  struct Case {
    const char* options;
    TlsMode tls;
    unsigned connect, read, write;
    const char* ca;
  };
  const Case cases[] = {
      {"tls=true", TlsMode::kVerify, 10, 0, 0, ""},
      {"tls=false", TlsMode::kDisabled, 10, 0, 0, ""},
      {"tls=skip-verify", TlsMode::kSkipVerify, 10, 0, 0, ""},
      {"tls=preferred", TlsMode::kPreferred, 10, 0, 0, ""},
      // A CA file alone asks for a verified TLS connection.
      {"ssl-ca=%2Fetc%2Fca.pem", TlsMode::kVerify, 10, 0, 0, "/etc/ca.pem"},
      {"ssl-ca=/etc/ca.pem&tls=skip-verify", TlsMode::kSkipVerify, 10, 0, 0, "/etc/ca.pem"},
      {"connect-timeout=3s&read-timeout=2m&write-timeout=1500ms", TlsMode::kDisabled, 3, 120, 2, ""},
      {"connect-timeout=0&read-timeout=1h&", TlsMode::kDisabled, 0, 3600, 0, ""},
      {"write-timeout=1ms", TlsMode::kDisabled, 10, 0, 1, ""},
  };
  for (const auto& c : cases) {
    for (std::string prefix : {"mysql://u:p@h/db?", "u:p@tcp(h)/db?"}) {
      std::string dsn = prefix + c.options;
      SCOPED_TRACE(dsn);
      auto got = ParseDSN(dsn);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->tls, c.tls);
      EXPECT_EQ(got->connect_timeout, c.connect);
      EXPECT_EQ(got->read_timeout, c.read);
      EXPECT_EQ(got->write_timeout, c.write);
      EXPECT_EQ(got->ssl_ca, c.ca);
    }
  }
}

TEST(ParseDSN, ErrorsNameTheFaultAndNeverThePassword) {
  struct Case {
    const char* dsn;
    const char* message;
  };
  const Case cases[] = {
      {"host=h user=u password=S3cret", "expected mysql://user:password@host:port/database, "
                                        "user:password@tcp(host:port)/database or "
                                        "user:password@unix(/path)/database"},
      {"mysql://u:S3cret@/db", "missing host"},
      {"mysql://u:S3cret@h:0/db", "invalid port \"0\""},
      {"mysql://u:S3cret@h:65536/db", "invalid port \"65536\""},
      {"mysql://u:S3cret@h:33o6/db", "invalid port \"33o6\""},
      {"mysql://u:S3cret@::1/db", "an IPv6 address must stand in brackets"},
      {"mysql://u:S3cret@[::1/db", "missing ] after an IPv6 address"},
      {"mysql://u:S3%zzcret@h/db", "invalid percent-encoding in the password"},
      {"mysql://u%g:S3cret@h/db", "invalid percent-encoding in the user name"},
      {"mysql://u:S3cret@h/db?charset=latin1", "unknown option \"charset\""},
      {"mysql://u:S3cret@h/db?password=S3cret", "unknown option \"password\""},
      {"mysql://u:S3cret@h/db?tls=yes", "invalid value \"yes\" for option \"tls\" (want true, "
                                        "false, skip-verify or preferred)"},
      {"mysql://u:S3cret@h/db?tls=true&tls=false", "option \"tls\" is given more than once"},
      {"mysql://u:S3cret@h/db?tls", "option \"tls\" has no value"},
      {"mysql://u:S3cret@h/db?read-timeout=5x",
       "invalid value \"5x\" for option \"read-timeout\" (want a number of seconds, or a "
       "number with ms, s, m or h)"},
      {"mysql://u:S3cret@h/db?connect-timeout=", "invalid value \"\" for option "
                                                 "\"connect-timeout\" (want a number of seconds, "
                                                 "or a number with ms, s, m or h)"},
      {"mysql://u:S3cret@h/db?ssl-ca=a.pem&tls=false",
       "options \"ssl-ca\", \"ssl-cert\" and \"ssl-key\" need TLS, but tls=false"},
      {"mysql://u:S3cret@h/db?ssl-cert=c.pem", "options \"ssl-cert\" and \"ssl-key\" must be "
                                               "given together"},
      {"mysql://u:S3cret@h/db?ssl-ca=", "option \"ssl-ca\" needs a file path"},
      {"u:S3cret@tcp(h:1/db", "missing ) after tcp("},
      {"u:S3cret@unix()/db", "missing socket path in unix()"},
      {"u:S3cret@tcp()/db", "missing host"},
      {"u:S3cret@unix(/tmp/s", "missing ) after unix("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = ParseDSN(c.dsn);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), std::string("invalid mysql connection string: ") + c.message);
    EXPECT_EQ(got.error().Message().find("S3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelpotter::datasource::mysql
