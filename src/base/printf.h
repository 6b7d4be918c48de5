// printf-style formatting of the program's message formats ("%s", "%d",
// "%q", "%v", "%t", "%%"): progress callbacks hand a format and its
// arguments over, and only a receiver that shows the message formats it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kelpotter::base {

using FormatArg = std::variant<int64_t, std::string, bool>;

// A verb without an argument prints "%!v(MISSING)"; arguments beyond the
// verbs are appended as "%!(EXTRA ...)", so a wrong call shows in the text
// instead of failing.
std::string Sprintf(std::string_view format, std::span<const FormatArg> args);

}  // namespace kelpotter::base
