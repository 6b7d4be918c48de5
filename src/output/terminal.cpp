#include "output/terminal.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/strings.h"
#include "output/terminal_internal.h"

namespace kelpotter::output {

std::map<std::string, std::string> ANSICodes() {
  return {
      {"reset", "\x1b[0m"},         {"dim", "\x1b[2m"},
      {"bold", "\x1b[1m"},          {"blue", "\x1b[38;5;75m"},
      {"green", "\x1b[38;5;78m"},   {"yellow", "\x1b[38;5;221m"},
      {"red", "\x1b[38;5;203m"},    {"white", "\x1b[38;5;255m"},
      {"muted", "\x1b[38;5;248m"},
  };
}

std::string ANSIStyleEnabled(bool enabled, std::string_view code, std::string_view text) {
  if (!enabled) return std::string(text);
  std::string out;
  out.reserve(code.size() + text.size() + kANSIReset.size());
  out.append(code).append(text).append(kANSIReset);
  return out;
}

bool SupportsANSIFile(std::FILE* file) {
  if (file == nullptr) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  if (const char* term = std::getenv("TERM");
      term != nullptr && base::EqualFold(base::TrimSpace(term), "dumb")) {
    return false;
  }
  int fd = fileno(file);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISCHR(st.st_mode)) return false;
  return internal::VirtualTerminalEnabled(fd);
}

bool SupportsANSIWriter(const base::Writer* writer) {
  return writer != nullptr && writer->File() != nullptr && SupportsANSIFile(writer->File());
}

}  // namespace kelpotter::output
