// The PostgreSQL client: the access layer's driver on libpq, and `New`,
// which opens an SQLClient on a pool of its connections.
//
// Connection strings are libpq's own (key=value pairs or a postgres:// /
// postgresql:// URI), passed on unchanged. Every connection speaks UTF-8 and
// runs in UTC, whatever the string or the server's defaults say.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/client.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource::postgres {

inline constexpr char kDriverName[] = "postgres";
// The connect timeout of a connection string that sets none (nor
// PGCONNECT_TIMEOUT): as long as a MySQL connection waits by default.
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

// A driver whose connections stream every result row by row. Safe to share
// between threads; each connection it opens is used by one thread at a time.
std::shared_ptr<Driver> NewDriver();

// The client this driver builds on a pool of its connections, in its
// dialect. New uses it; tests give it a pool of their own.
std::unique_ptr<SQLClient> NewClient(std::shared_ptr<Pool> pool);

// Opens a pool on the connection string and pings the server; on failure no
// pool stays open and the ping's error is returned. A cancelled ctx ends the
// connection attempt and the ping at once.
Result<std::unique_ptr<Client>> New(const std::string& dsn, const Context& ctx);
// The same, never cancelled.
Result<std::unique_ptr<Client>> New(const std::string& dsn);

}  // namespace kelpotter::datasource::postgres
