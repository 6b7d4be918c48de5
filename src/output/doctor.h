// The doctor's readiness report of a table pair in the three report
// formats, and its console view. Pure functions: they read the result and
// return a newly built text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/kinds.h"
#include "doctor/doctor.h"

namespace kelpotter::output {

// The report in the format.
Result<std::string> RenderDoctor(config::ReportFormat format, const doctor::Result& result);

// The short console summary; with styled false it holds no escape code.
std::string RenderDoctorTerminal(bool styled, const doctor::Result& result);

}  // namespace kelpotter::output
