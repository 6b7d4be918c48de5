// POSIX terminals interpret escape sequences without being asked, so there
// is no mode to switch. What remains of the console-mode query is whether
// the descriptor is a terminal at all: the null device is a character
// device too, but no console.
#include <unistd.h>

#include "output/terminal_internal.h"

namespace kelpotter::output::internal {

bool VirtualTerminalEnabled(int fd) { return isatty(fd) == 1; }

}  // namespace kelpotter::output::internal
