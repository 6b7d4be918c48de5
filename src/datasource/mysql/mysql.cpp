#include "datasource/mysql/mysql.h"

#include "datasource/mysql/apply.h"
#include "datasource/mysql/conn.h"

namespace kelpotter::datasource::mysql {

std::shared_ptr<datasource::Driver> NewDriver() { return std::make_shared<MysqlDriver>(); }

std::unique_ptr<SQLClient> NewClient(std::shared_ptr<Pool> pool) {
  return NewSQLClient(Dialect::MySQL(), std::move(pool), BatchForm());
}

Result<std::unique_ptr<Client>> New(const std::string& dsn, const Context& ctx) {
  // The pool's own defaults are the limits every client uses: 4 open, 2
  // idle, none reused 5 minutes after it was opened.
  std::shared_ptr<Pool> pool = Pool::Open(NewDriver(), dsn);
  if (auto ping = pool->Ping(ctx); !ping) {
    (void)pool->Close();
    return std::unexpected(std::move(ping).error());
  }
  return std::unique_ptr<Client>(NewClient(std::move(pool)));
}

Result<std::unique_ptr<Client>> New(const std::string& dsn) {
  return New(dsn, *Context::Background());
}

}  // namespace kelpotter::datasource::mysql
