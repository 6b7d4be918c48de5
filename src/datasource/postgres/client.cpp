#include "base/context.h"
#include "datasource/postgres/postgres.h"

namespace kelpotter::datasource::postgres {

Result<std::unique_ptr<Client>> New(const std::string& dsn, const Context& ctx) {
  PoolLimits limits;
  limits.max_open = 4;
  limits.max_idle = 2;
  limits.max_lifetime = std::chrono::minutes(5);
  std::shared_ptr<Pool> pool = Pool::Open(NewDriver(), dsn, limits);
  if (auto ping = pool->Ping(ctx); !ping) {
    (void)pool->Close();
    return std::unexpected(std::move(ping).error());
  }
  return std::unique_ptr<Client>(
      NewSQLClient(kDriverName, std::move(pool), PlaceholderStyle::kDollar, LimitStyle::kClause));
}

Result<std::unique_ptr<Client>> New(const std::string& dsn) {
  return New(dsn, *Context::Background());
}

}  // namespace kelpotter::datasource::postgres
