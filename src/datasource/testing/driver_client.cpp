#include "datasource/testing/driver_client.h"

#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "config/kinds.h"
#include "datasource/sqlserver/sqlserver.h"

namespace kelpotter::datasource::testing {

std::unique_ptr<SQLClient> DriverClient(std::string_view driver, std::shared_ptr<Pool> pool) {
  // A test names one of the three drivers; any other name throws.
  switch (config::DriverOf(driver).value()) {
    case config::Driver::kMySQL: return mysql::NewClient(std::move(pool));
    case config::Driver::kSQLServer: return sqlserver::NewClient(std::move(pool));
    case config::Driver::kPostgres: break;
  }
  return postgres::NewClient(std::move(pool));
}

}  // namespace kelpotter::datasource::testing
