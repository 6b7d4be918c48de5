// The PostgreSQL form of a mutation batch: grouped by kind into multi-row
// statements where the order of its writes cannot be seen, else in list
// order with the statements sent in pipelines. The driver hands BatchForm
// to every client it builds, and SQLClient::ApplyMutations passes it each
// batch once it has checked it.
#pragma once

#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource::postgres {

// The hook each client of the driver is built with.
BatchApply BatchForm();

}  // namespace kelpotter::datasource::postgres
