// The option parser of every command. Each command makes its own FlagSet,
// binds each option to one field of its option record (the field's value at
// that moment is the default), and parses the arguments after the command
// name. The rules:
//   - "-name" and "--name" are the same option; its value is the next
//     argument or follows "=" ("--key=id", "--key id");
//   - a yes/no option alone means yes and takes a value only after "="
//     (1, t, T, true, TRUE, True / 0, f, F, false, FALSE, False);
//   - whole numbers are signed 64-bit, decimal or with 0x, 0o, 0b or a
//     leading 0 (octal);
//   - an option given twice keeps its last value;
//   - parsing stops at the first argument that is not an option (a lone "-"
//     included), which is left over with everything after it, or at "--",
//     which is dropped;
//   - "-h", "-help", "--h" and "--help" ask for help unless a command
//     defines such an option.
// Nothing is printed: help requests and errors come back as values.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelpotter::cmd {

struct FlagError {
  bool help = false;     // "-h"/"--help" was given: show the usage screen
  std::string message;   // the reason, for any other failure
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* target);
  void Bool(std::string name, bool* target);
  void Int64(std::string name, int64_t* target);

  std::expected<void, FlagError> Parse(const std::vector<std::string>& args);

  // The arguments left over after parsing.
  const std::vector<std::string>& Args() const { return rest_; }
  // Calls fn with the name of every option given explicitly, in name order.
  void VisitSet(const std::function<void(const std::string&)>& fn) const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { kString, kBool, kInt64 };
  struct Option {
    Kind kind;
    void* target;
  };
  void Define(std::string name, Kind kind, void* target);
  // One option from the front of args; false when parsing ends there.
  std::expected<bool, FlagError> ParseOne(std::vector<std::string>& args, size_t& pos);

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string> set_;
  std::vector<std::string> rest_;
};

// Whether the option was given explicitly on the command line.
bool FlagWasSet(const FlagSet& flags, std::string_view name);

// Go-style readers of option values. The error is the reason the flag
// message ends with: "parse error", or "value out of range" for a number.
Result<bool> ParseBoolValue(std::string_view text);
Result<int64_t> ParseInt64Value(std::string_view text);

}  // namespace kelpotter::cmd
