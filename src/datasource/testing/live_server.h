// Test support: the live PostgreSQL and MariaDB servers that the test
// script starts, each named by the variable that holds its connection
// string. A test that needs one fails, never skips, when the variable is
// unset or the server cannot be reached.
#pragma once

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "datasource/client.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"

namespace kelpotter::datasource::testing {

struct LiveServer {
  std::string name;  // the driver name: "postgres", "mysql"
  const char* env;
  Result<std::unique_ptr<Client>> (*open)(const std::string& dsn);
};

inline const LiveServer kLivePostgres{"postgres", "KELPOTTER_TEST_POSTGRES_DSN", postgres::New};
inline const LiveServer kLiveMySQL{"mysql", "KELPOTTER_TEST_MYSQL_DSN", mysql::New};
inline const LiveServer kLiveServers[] = {kLivePostgres, kLiveMySQL};

inline void PrintTo(const LiveServer& s, std::ostream* os) { *os << s.name; }

// The server's connection string; "" after failing the test.
inline std::string LiveDSN(const LiveServer& s) {
  const char* dsn = std::getenv(s.env);
  if (dsn == nullptr || *dsn == '\0') {
    ADD_FAILURE() << s.env << " is not set";
    return "";
  }
  return dsn;
}

// A client on the server; nullptr after failing the test.
inline std::unique_ptr<Client> OpenLive(const LiveServer& s) {
  std::string dsn = LiveDSN(s);
  if (dsn.empty()) return nullptr;
  auto c = s.open(dsn);
  if (!c) {
    ADD_FAILURE() << "connect " << s.name << ": " << c.error().Message();
    return nullptr;
  }
  return std::move(*c);
}

}  // namespace kelpotter::datasource::testing
