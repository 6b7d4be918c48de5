/*
 * Expands a format in one pass, taking the arguments strictly in order: Sprintf finds the verbs
 * and AppendArg writes each value. The text follows the type the argument holds, so "%d" with a
 * string prints that string, and only "q" changes the form.
 */
#include "base/printf.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace kelpotter::base {

namespace {

void AppendArg(std::string& out, char verb, const FormatArg& arg) {
  if (const auto* i = std::get_if<int64_t>(&arg)) {
    if (verb == 'q') {
      out += Quote(fmt::format("{}", *i));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", *i);
    }
  } else if (const auto* s = std::get_if<std::string>(&arg)) {
    if (verb == 'q') {
      out += Quote(*s);
    } else {
      out += *s;
    }
  } else {
    // A bool stays unquoted even under "q".
    out += std::get<bool>(arg) ? "true" : "false";
  }
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A "%" at the very end has no verb after it and is copied as text.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, verb, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      AppendArg(out, 'v', args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace kelpotter::base
