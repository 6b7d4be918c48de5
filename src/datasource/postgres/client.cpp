/*
 * Builds PostgreSQL clients with the batch hook, either on a pool the caller supplies or on a
 * small one opened from a DSN.
 */
#include "base/context.h"
#include "datasource/postgres/apply.h"
#include "datasource/postgres/postgres.h"

namespace kelpotter::datasource::postgres {

std::unique_ptr<SQLClient> NewClient(std::shared_ptr<Pool> pool) {
  return NewSQLClient(Dialect::Postgres(), std::move(pool), BatchForm());
}

Result<std::unique_ptr<Client>> New(const std::string& dsn, const Context& ctx) {
  PoolLimits limits;
  limits.max_open = 4;
  limits.max_idle = 2;
  limits.max_lifetime = std::chrono::minutes(5);
  std::shared_ptr<Pool> pool = Pool::Open(NewDriver(), dsn, limits);
  // The ping makes an unreachable server fail here; no client holds the pool yet, so it is closed
  // before returning.
  if (auto ping = pool->Ping(ctx); !ping) {
    (void)pool->Close();
    return std::unexpected(std::move(ping).error());
  }
  return std::unique_ptr<Client>(NewClient(std::move(pool)));
}

Result<std::unique_ptr<Client>> New(const std::string& dsn) {
  return New(dsn, *Context::Background());
}

}  // namespace kelpotter::datasource::postgres
