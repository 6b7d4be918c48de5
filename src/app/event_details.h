// The details of the closing "command_completed" and "job_completed" events:
// one map per mode, written the same by a single command and by a job of a
// run file.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "config/options.h"
#include "dedupe/dedupe.h"
#include "diff/diff.h"
#include "doctor/doctor.h"
#include "restore/restore.h"
#include "syncer/syncer.h"

namespace kelpotter::app {

using EventDetails = std::map<std::string, base::json::Json>;

EventDetails CompareEventDetails(const diff::Result& r, bool fail_on_diff);
EventDetails SyncEventDetails(const syncer::Result& r, bool apply);
EventDetails DedupeEventDetails(const dedupe::Result& r, bool apply);
EventDetails DoctorEventDetails(const doctor::Result& r);
EventDetails RestoreEventDetails(const restore::Result& r, const config::RestoreConfig& cfg);

}  // namespace kelpotter::app
