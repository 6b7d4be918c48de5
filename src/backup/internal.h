// Helpers shared by the two writers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpotter::backup::internal {

// Where a text stops being valid UTF-8: "byte 0xff at offset 3"; nothing
// for valid UTF-8.
std::optional<std::string> InvalidUTF8At(std::string_view s);

// Shortest text that reads back to the same double ("0.1", "1e-07").
std::string ShortestDouble(double d);
// The double nearest to the shortest text of f: it reads back as f when
// rounded to float, and prints as f's own short digits.
double WidenFloat(float f);

}  // namespace kelpotter::backup::internal
