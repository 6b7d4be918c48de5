#include <gtest/gtest.h>

#include "datasource/postgres/internal.h"

namespace kelpotter::datasource::postgres::internal {
namespace {

TEST(RedactSecrets, RemovesPasswordsOfBothForms) {
  struct Case {
    const char* dsn;
    const char* text;
    const char* want;
  } cases[] = {
      // libpq's own echoes of pieces it could not read.
      {"postgres://u:s3cr%zzet@h/db", "invalid percent-encoded token: \"s3cr%zzet\"",
       "invalid percent-encoded token: \"xxxxx\""},
      {"postgresql://u:pa@ss@127.0.0.1/db",
       "could not translate host name \"ss@127.0.0.1\" to address",
       "could not translate host name \"xxxxx@127.0.0.1\" to address"},
      {"postgres://u:pw@[::1/db", "end of string reached in URI: \"postgres://u:pw@[::1/db\"",
       "end of string reached in URI: \"postgres://u:xxxxx@[::1/db\""},
      // Percent-decoded form of a URI password.
      {"postgres://u:p%40ssword1@h/db", "bad: p@ssword1", "bad: xxxxx"},
      // Query parameter and key=value forms, quoted with escapes.
      {"postgres://u@h/db?password=qw%3Derty&sslmode=x", "val qw=erty", "val xxxxx"},
      {"host=h password='it\\'s secret' user=u", "it's secret!", "xxxxx!"},
      {"host=h password = hunter22", "echo hunter22", "echo xxxxx"},
      // Pattern forms, whatever the connection string holds.
      {"", "bad option PASSWORD='a b' host=x", "bad option PASSWORD=xxxxx host=x"},
      {"", "url postgres://bob:zz@host:5432/db?x", "url postgres://bob:xxxxx@host:5432/db?x"},
      {"", "password=abc&sslmode=1", "password=xxxxx&sslmode=1"},
      // Texts without secrets stay as they are.
      {"host=h password=hunter22", "password authentication failed for user \"u\"",
       "password authentication failed for user \"u\""},
      {"postgres://u@h/db", "connection to server at \"h\" failed", "connection to server at \"h\" failed"},
      // A password stands only as a word of its own, and one that the
      // string also shows as the user or database name reads as that name.
      {"host=h user=secure password=e",
       "connection to server at \"h\", port 5432 failed: FATAL:  role \"secure\" does not exist",
       "connection to server at \"h\", port 5432 failed: FATAL:  role \"secure\" does not exist"},
      {"postgres://kelpotter:kelpotter@h/kelpotter", "FATAL:  database \"kelpotter\" does not exist",
       "FATAL:  database \"kelpotter\" does not exist"},
      {"host=h password=e", "bad value \"e\"", "bad value \"xxxxx\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactSecrets(c.text, c.dsn), c.want) << c.dsn;
  }
}

}  // namespace
}  // namespace kelpotter::datasource::postgres::internal
