// The restore runner: replays a backup file on one datasource, or only
// plans or verifies it. An applying run with a statement limit first plans
// the same file on a connection of its own, with its progress discarded,
// and stops before its own connection is opened when the plan goes beyond
// the limit.
//
// Like every runner it works on its own copy of the record, closes the
// client and the progress display on every way out, and returns no error
// that shows the connection string.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "config/options.h"
#include "restore/restore.h"

namespace kelpotter::app {

// progress may be null (silent).
Result<restore::Result> RunRestore(const Context& ctx, base::Writer* progress,
                                   const config::RestoreConfig& cfg);

// "restore plan exceeds max-statements: ..." when the limit is above 0 and
// the dry run planned more statements; a plan equal to the limit passes.
Result<void> EnforceRestoreStatementLimit(int64_t max_statements, const restore::Result& plan);

}  // namespace kelpotter::app
