// The MySQL and MariaDB dialect: a Client on MariaDB Connector/C. The
// connection strings it takes are parsed by dsn.h; the README's "MySQL and
// MariaDB connection strings" lists their forms and options.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/client.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource::mysql {

// The driver of the access layer for MySQL and MariaDB servers.
std::shared_ptr<datasource::Driver> NewDriver();

// The client this driver builds on a pool of its connections, in its
// dialect. New uses it; tests give it a pool of their own.
std::unique_ptr<SQLClient> NewClient(std::shared_ptr<Pool> pool);

// Opens a client: a pool of sessions on the connection string, tested with a
// ping before it is handed out. A failed ping closes the pool and is
// returned as the error. A cancelled ctx ends the connection attempt and the
// ping at once.
Result<std::unique_ptr<Client>> New(const std::string& dsn, const Context& ctx);
// The same, never cancelled.
Result<std::unique_ptr<Client>> New(const std::string& dsn);

}  // namespace kelpotter::datasource::mysql
