// Hexadecimal digits and percent-decoding, as connection strings and URLs
// write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpotter::base {

// The value of a hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding: "%41" is "A", and "+" a space where plus_is_space (the
// query of a URL). A "%" that two hexadecimal digits do not follow stays
// as it is under kKeep; under kRefuse the text has no decoding (nothing).
enum class BadEscape { kKeep, kRefuse };
std::optional<std::string> PercentDecode(std::string_view s, BadEscape bad,
                                         bool plus_is_space = false);

}  // namespace kelpotter::base
