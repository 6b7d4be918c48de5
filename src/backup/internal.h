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

// Shortest text that reads back to the same double ("0.1", "1e-07").
std::string ShortestDouble(double d);
// The double nearest to the shortest text of f: it reads back as f when
// rounded to float, and prints as f's own short digits.
double WidenFloat(float f);

// Refuses a record whose line (line feed excluded) is longer than a restore
// reads.
Result<void> CheckLineLength(const Record& record, size_t length);

}  // namespace kelpotter::backup::internal
