// The MySQL/MariaDB form of a mutation batch: grouped by kind into
// multi-row statements where the order of its writes cannot be seen, else
// in list order with runs of one kind as multi-row statements and the
// writes between them sent several to a round trip; a write that leaves a
// warning fails the batch. The driver hands BatchForm to every client it
// builds, and SQLClient::ApplyMutations passes it each batch once it has
// checked it.
#pragma once

#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource::mysql {

// The hook each client of the driver is built with.
BatchApply BatchForm();

}  // namespace kelpotter::datasource::mysql
