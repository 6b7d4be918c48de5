// The JSON report form every Render operation shares.
#pragma once

#include <string>

#include "base/json.h"

namespace kelpotter::output::internal {

// The indented document with its final line feed.
inline std::string Document(const base::json::Json& value) {
  return base::json::DumpIndented(value) + "\n";
}

}  // namespace kelpotter::output::internal
