// Pieces of the rule parsers that tests reach directly; not for callers
// outside config.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "normalize/normalize.h"

namespace kelpotter::config::internal {

// The zone of one time-zone mapping's right-hand side.
Result<normalize::Location> LoadDateTimeLocation(std::string_view text);

// True for the shape of an IANA zone name: "/"-joined parts of ASCII
// letters, digits, "_", "+" and "-", none empty and none starting with "-".
// Anything else (dots, backslashes, a leading "/") never reaches the zone
// database, which maps names to files.
bool IsZoneNameShape(std::string_view name);

// The canonical texts one literal of an equivalence group stands for, each
// once, in a fixed order.
std::vector<std::string> EquivalentLiteralCanonicals(std::string_view value);

// Trimmed, lower-cased.
std::string NormalizeEquivalentColumnName(std::string_view name);

}  // namespace kelpotter::config::internal
