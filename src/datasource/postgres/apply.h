// The PostgreSQL form of a mutation batch: grouped by kind into multi-row
// statements where the order of its writes cannot be seen, else in list
// order with the statements sent in pipelines. The driver hands
// ApplyMutationsPostgres to every client it builds, and
// SQLClient::ApplyMutations passes it each batch once it has checked it.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "datasource/row.h"
#include "datasource/sql_client.h"

namespace kelpotter::datasource::postgres {

// The arguments have been validated by ApplyMutations; the batch is not
// empty.
Result<void> ApplyMutationsPostgres(SQLClient& client, const Context& ctx,
                                    const std::string& table, const Strings& keys,
                                    const Strings& insert_columns, const Strings& update_columns,
                                    const Strings& replace_on_conflict,
                                    std::span<const Mutation> mutations,
                                    const MutationProgressFunc& progress);

}  // namespace kelpotter::datasource::postgres
