/*
 * Turns an argument list into values written straight through the pointers that were registered.
 * Parse calls ParseOne until it reports the end; ParseOne takes one option, looks its name up in
 * options_, converts the text by the option's kind and records the name in set_. What was not
 * taken becomes rest_. Options have to be registered before Parse, and their targets have to
 * outlive it, since just raw pointers are kept. An error returns at once, and options before it
 * have already changed their targets.
 */
#include "cmd/kelpotter/flags.h"

#include <limits>

#include "base/strings.h"

namespace kelpotter::cmd {
namespace {

std::unexpected<FlagError> Failure(std::string message) {
  return std::unexpected(FlagError{false, std::move(message)});
}

}  // namespace

Result<bool> ParseBoolValue(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return Fail("parse error");
}

Result<int64_t> ParseInt64Value(std::string_view text) {
  auto parse_error = [] { return Fail("parse error"); };
  auto out_of_range = [] { return Fail("value out of range"); };
  std::string_view s = text;
  if (s.empty()) return parse_error();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return parse_error();
  }
  uint64_t base = 10;
  if (s[0] == '0') {
    auto lower = [](char c) { return static_cast<char>(c | 0x20); };
    // At least one character must follow the prefix. "0x" alone therefore falls to the octal
    // branch, where x counts as digit 33 and is refused.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      // "017" leaves "17", read as 1 * 8 + 7 = 15. "0" leaves nothing, so the loop does not run
      // and the result is 0.
      s.remove_prefix(1);
    }
  }
  // Digits are read as an unsigned magnitude first; the sign's limits are
  // checked after the last digit, so a bad digit after 2^63 is a parse
  // error while a magnitude beyond 64 bits is out of range at once.
  const uint64_t umax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<uint64_t>((c | 0x20) - 'a' + 10);
    } else {
      return parse_error();
    }
    if (d >= base) return parse_error();
    // Tested before the multiplication, because an unsigned overflow would wrap silently. In base
    // 10 an n of 1844674407370955161 may still take the digit 5, which gives exactly umax, but not
    // 6.
    if (n > (umax - d) / base) return out_of_range();
    n = n * base + d;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (n > limit) return out_of_range();
  // The negation is done unsigned, since 2^63 has no positive int64_t: 0 - 2^63 wraps to 2^63,
  // which converts to the smallest value.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

void FlagSet::Define(std::string name, Kind kind, void* target) {
  // A name registered again replaces the earlier entry. The kind must match the pointer's real
  // type, because ParseOne casts target by it.
  options_[std::move(name)] = Option{kind, target};
}

void FlagSet::String(std::string name, std::string* target) {
  Define(std::move(name), Kind::kString, target);
}
void FlagSet::Bool(std::string name, bool* target) { Define(std::move(name), Kind::kBool, target); }
void FlagSet::Int64(std::string name, int64_t* target) {
  Define(std::move(name), Kind::kInt64, target);
}

std::expected<bool, FlagError> FlagSet::ParseOne(std::vector<std::string>& args, size_t& pos) {
  if (pos >= args.size()) return false;
  const std::string s = args[pos];
  // Leaves pos where it is, so this argument becomes the first of the leftovers. An empty argument
  // ends the parsing too.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++pos;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Failure("bad flag syntax: " + s);
  }
  ++pos;
  bool has_value = false;
  std::string value;
  // Splits at the first "=", so "text=a=b" gives the name "text" and the value "a=b".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = options_.find(name);
  if (it == options_.end()) {
    if (name == "help" || name == "h") return std::unexpected(FlagError{true, "flag: help requested"});
    return Failure("flag provided but not defined: -" + name);
  }
  const Option& opt = it->second;
  switch (opt.kind) {
    case Kind::kBool: {
      // The next argument is not looked at here: in "--yes false" the word stays in the list and
      // ends the parsing on the next call.
      Result<bool> b = true;
      if (has_value) b = ParseBoolValue(value);
      if (!b) {
        return Failure("invalid boolean value " + base::Quote(value) + " for -" + name + ": " +
                       b.error().Message());
      }
      *static_cast<bool*>(opt.target) = *b;
      break;
    }
    case Kind::kString:
    case Kind::kInt64: {
      if (!has_value) {
        if (pos >= args.size()) return Failure("flag needs an argument: -" + name);
        // Taken even when it starts with "-", which is what lets "--number -9" work.
        value = args[pos++];
      }
      if (opt.kind == Kind::kString) {
        *static_cast<std::string*>(opt.target) = value;
      } else {
        auto n = ParseInt64Value(value);
        if (!n) {
          return Failure("invalid value " + base::Quote(value) + " for flag -" + name + ": " +
                         n.error().Message());
        }
        *static_cast<int64_t*>(opt.target) = *n;
      }
      break;
    }
  }
  // Reached after the value was stored, so an option whose value was refused is not recorded as
  // given.
  set_.insert(name);
  return true;
}

std::expected<void, FlagError> FlagSet::Parse(const std::vector<std::string>& args) {
  std::vector<std::string> list = args;
  size_t pos = 0;
  for (;;) {
    auto more = ParseOne(list, pos);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
  }
  rest_.assign(list.begin() + static_cast<std::ptrdiff_t>(pos), list.end());
  return {};
}

void FlagSet::VisitSet(const std::function<void(const std::string&)>& fn) const {
  for (const auto& name : set_) fn(name);
}

bool FlagWasSet(const FlagSet& flags, std::string_view name) {
  bool found = false;
  flags.VisitSet([&](const std::string& n) {
    if (n == name) found = true;
  });
  return found;
}

}  // namespace kelpotter::cmd
