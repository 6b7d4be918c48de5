// Platform layer of the colour test.
#pragma once

namespace kelpotter::output::internal {

// Whether the console behind the descriptor processes escape sequences,
// switching it into that mode when the platform needs a switch. The switch
// is left on for the rest of the process.
bool VirtualTerminalEnabled(int fd);

}  // namespace kelpotter::output::internal
