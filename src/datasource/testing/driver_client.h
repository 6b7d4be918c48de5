// Test support: the SQLClient that a driver package builds, on a pool the
// test gives it (most often one of the recording fake), so that a test sees
// the statements of exactly the client a run would use.
#pragma once

#include <memory>
#include <string_view>

#include "datasource/access/access.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource::testing {

// "mysql", "postgres" or "sqlserver" (trimmed, any case); any other name
// builds the PostgreSQL client.
std::unique_ptr<SQLClient> DriverClient(std::string_view driver, std::shared_ptr<Pool> pool);

}  // namespace kelpotter::datasource::testing
