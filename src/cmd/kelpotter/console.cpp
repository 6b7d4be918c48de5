#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"
#include "cmd/kelpotter/cli.h"
#include "output/terminal.h"

namespace kelpotter::cmd {

bool TerminalRenderEnabled(std::FILE* file) {
  if (file == nullptr) return false;
  // Untrimmed on purpose: " dumb " still gets the console view.
  if (const char* term = std::getenv("TERM"); term != nullptr && base::EqualFold(term, "dumb")) {
    return false;
  }
  int fd = fileno(file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  // A console is a terminal: the null device is a character device too.
  return S_ISCHR(st.st_mode) && isatty(fd) == 1;
}

bool TerminalStyleEnabled(std::FILE* file) {
  return TerminalRenderEnabled(file) && output::SupportsANSIFile(file);
}

}  // namespace kelpotter::cmd
