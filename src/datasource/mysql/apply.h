// The MySQL/MariaDB form of a mutation batch: grouped by kind into
// multi-row statements where the order of its writes cannot be seen, else
// in list order with runs of one kind as multi-row statements and the
// writes between them sent several to a round trip; a write that leaves a
// warning fails the batch. The driver hands ApplyMutationsMySQL to every
// client it builds, and SQLClient::ApplyMutations passes it each batch once
// it has checked it.
#pragma once

#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "datasource/row.h"
#include "datasource/sql_client.h"

namespace kelpotter::datasource::mysql {

// The arguments have been validated by ApplyMutations; the batch is not
// empty.
Result<void> ApplyMutationsMySQL(SQLClient& client, const Context& ctx, const std::string& table,
                                 const Strings& keys, const Strings& insert_columns,
                                 const Strings& update_columns,
                                 const Strings& replace_on_conflict,
                                 std::span<const Mutation> mutations,
                                 const MutationProgressFunc& progress);

}  // namespace kelpotter::datasource::mysql
