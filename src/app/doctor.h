// The doctor runner: checks a left/right table pair for a planned compare
// or sync. It opens both datasources, runs the doctor engine and returns
// its result; nothing is written to either side, whatever the planned-run
// settings of the record say.
//
// Like every runner it works on its own copy of the record, closes the
// right client, the left client and the progress display on every way
// out, and returns no error that shows a connection string.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "config/options.h"
#include "doctor/doctor.h"

namespace kelpotter::app {

// progress may be null (silent).
Result<doctor::Result> RunDoctor(const Context& ctx, base::Writer* progress,
                                 const config::DoctorConfig& cfg);

}  // namespace kelpotter::app
