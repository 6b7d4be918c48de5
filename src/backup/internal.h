// Helpers shared by the two writers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backup/backup.h"
#include "base/error.h"

namespace kelpotter::backup::internal {

// Where a text stops being valid UTF-8: "byte 0xff at offset 3"; nothing
// for valid UTF-8.
std::optional<std::string> InvalidUTF8At(std::string_view s);

// Refuses a record whose line (line feed excluded) is longer than a restore
// reads.
Result<void> CheckLineLength(const Record& record, size_t length);

}  // namespace kelpotter::backup::internal
