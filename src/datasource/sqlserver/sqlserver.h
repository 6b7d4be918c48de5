// The SQL Server client: FreeTDS db-lib under the shared access layer, and
// the constructor of its SQLClient. Connection strings: dsn.h and the
// README's "SQL Server connection strings".
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/client.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource::sqlserver {

// The access-layer driver over FreeTDS db-lib ("sqlserver").
std::shared_ptr<Driver> NewDriver();

// The client this driver builds on a pool of its connections, in its
// dialect, with the staged apply for its mutation batches. New uses it; tests give it a pool of their own.
std::unique_ptr<SQLClient> NewClient(std::shared_ptr<Pool> pool);

// Opens a pooled client and checks it with a ping; nothing stays open when
// it fails. A cancelled ctx ends the login and the ping at once.
//
// Thread contract of a login: db-lib's dbopen cannot be interrupted, so
// every new connection logs in on a detached thread of its own, which owns
// the login record and its FreeTDS configuration file and closes whatever
// dbopen gives it once nobody waits for it any more. Logins take one
// process-wide lock in turn, since db-lib's login time-out and
// configuration file are process-wide settings. A caller whose context
// ends stops waiting at once; the thread may outlive it by up to the login
// timeout, holding no reference to the caller or its client.
Result<std::unique_ptr<Client>> New(const std::string& dsn, const Context& ctx);
// The same, never cancelled.
Result<std::unique_ptr<Client>> New(const std::string& dsn);

// Session settings sent once on every new connection: db-lib's defaults
// differ from every other client's (ANSI_NULLS OFF would make "= NULL" match
// NULL rows), and the server's "user options" may change any of them
// (NOCOUNT ON would hide the row counts every write checks).
extern const char kSessionSetup[];

// The parameterised insert used for bulk-copied rows that hold an empty
// text or byte string, which the bulk-copy API can only send as NULL.
// keep_identity (for a table with an identity column) lets the statement
// write identity values as the copy does.
std::string DeferredInsertSQL(const std::string& table, const std::vector<std::string>& columns,
                              bool keep_identity);

}  // namespace kelpotter::datasource::sqlserver
