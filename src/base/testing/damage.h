// Test support for seeded checks of a fast reader against a general one:
// one byte of a well-formed text changed, dropped or added, at a place and
// to a byte that the test's own generator picks, so that the texts beside
// the layout a fast reader knows are tried as often as the layout itself.
#pragma once

#include <string>
#include <string_view>

namespace kelpotter::base::testing {

// pick(lo, hi): a number from lo to hi, both included. `text` and `bytes`
// are not empty.
template <typename Pick>
void DamageOneByte(std::string& text, std::string_view bytes, Pick&& pick) {
  const auto at = static_cast<size_t>(pick(0, static_cast<int>(text.size()) - 1));
  const char b = bytes[static_cast<size_t>(pick(0, static_cast<int>(bytes.size()) - 1))];
  switch (pick(0, 2)) {
    case 0: text[at] = b; break;
    case 1: text.erase(at, 1); break;
    default: text.insert(at, 1, b); break;
  }
}

}  // namespace kelpotter::base::testing
