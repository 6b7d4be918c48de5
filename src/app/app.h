// The mode runners: each takes the option record of one mode, fills the
// datasource settings from the environment, validates the record, opens
// the datasources, drives one engine and returns its result. Progress goes
// to the given writer (may be null: silent). The caller's record is never
// changed. Every client, file and progress display a runner opens is closed
// on every way out, and no error it returns shows a connection string or a
// password.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "config/options.h"
#include "diff/diff.h"

namespace kelpotter::app {

// What a run did beside its result, for the notes a command prints; filled
// on failure too.
struct CompareRunInfo {
  bool MismatchFileWritten = false;  // this run created the mismatch file
};

Result<diff::Result> RunCompare(const Context& ctx, base::Writer* progress,
                                const config::CompareConfig& cfg,
                                CompareRunInfo* info = nullptr);

}  // namespace kelpotter::app
