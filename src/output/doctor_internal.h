// The two doctor document builders; neither can fail.
#pragma once

#include <string>

#include "doctor/doctor.h"

namespace kelpotter::output::internal {

std::string renderDoctorText(const doctor::Result& result);
std::string renderDoctorMarkdown(const doctor::Result& result);

}  // namespace kelpotter::output::internal
