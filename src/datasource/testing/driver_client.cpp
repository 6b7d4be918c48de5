#include "datasource/testing/driver_client.h"

#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/sql/dialect.h"
#include "datasource/sqlserver/sqlserver.h"

namespace kelpotter::datasource::testing {

std::unique_ptr<SQLClient> DriverClient(std::string_view driver, std::shared_ptr<Pool> pool) {
  switch (Dialect::ForDriver(driver).id()) {
    case Dialect::Id::kMySQL: return mysql::NewClient(std::move(pool));
    case Dialect::Id::kSQLServer: return sqlserver::NewClient(std::move(pool));
    case Dialect::Id::kPostgres: break;
  }
  return postgres::NewClient(std::move(pool));
}

}  // namespace kelpotter::datasource::testing
