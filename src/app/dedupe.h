// The dedupe runner: one dedupe of one table on one datasource, reported
// only, or with Apply removing the identical duplicates. An applying run
// with a backup file hands every row about to go to a backup writer before
// anything is removed; the delete limit is the engine's to enforce, after
// its scan and before any backup or removal.
//
// Like every runner it works on its own copy of the record and closes, on
// every way out, the backup file, the client and the progress display, in
// that order; no error it returns shows the connection string.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "config/options.h"
#include "dedupe/dedupe.h"

namespace kelpotter::app {

// progress may be null (silent).
Result<dedupe::Result> RunDedupe(const Context& ctx, base::Writer* progress,
                                 const config::DedupeConfig& cfg);

// The environment fallback of the driver and of the connection string. A
// variable named by --driver-env or --dsn-env is looked up by the name as
// written (it only has to be non-blank); the driver is trimmed, the
// connection string is kept as the variable holds it.
void ResolveDedupeDriver(config::DedupeConfig& cfg);
void ResolveDedupeDSN(config::DedupeConfig& cfg);

}  // namespace kelpotter::app
