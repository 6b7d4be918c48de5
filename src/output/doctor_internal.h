// The two doctor document builders; neither can fail.
#pragma once

#include <string>
#include <string_view>

#include "base/strings.h"

#include "doctor/doctor.h"

namespace kelpotter::output::internal {

// A key or filter line is shown only for a value that is not blank.
inline bool DoctorShows(std::string_view s) { return !base::TrimSpace(s).empty(); }

inline std::string_view DoctorCoverageStatus(bool covered) {
  return covered ? "indexed" : "missing or partial";
}

std::string RenderDoctorText(const doctor::Result& result);
std::string RenderDoctorMarkdown(const doctor::Result& result);

}  // namespace kelpotter::output::internal
