// The sync runner: one sync of the left table towards the right table,
// planned only, or written with Apply. An applying run with a write or
// delete limit first plans the same sync on connections of its own, with
// its progress discarded, and stops before anything is written when the
// plan goes beyond a limit. An applying run with a backup file hands every
// row about to change to a backup writer before its batch is applied.
//
// Like every runner it works on its own copy of the record and closes, on
// every way out, the backup file, the right client, the left client and
// the progress display, in that order.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "config/options.h"
#include "syncer/syncer.h"

namespace kelpotter::app {

// progress may be null (silent).
Result<syncer::Result> RunSync(const Context& ctx, base::Writer* progress,
                               const config::SyncConfig& cfg);

// The planned writes (inserts + updates) and deletes of a dry run against
// the limits; a limit of 0 is no limit and a plan equal to a limit passes.
// The write limit is checked first.
Result<void> EnforceSyncApplyLimits(int64_t max_writes, int64_t max_deletes,
                                    const syncer::Result& plan);

}  // namespace kelpotter::app
