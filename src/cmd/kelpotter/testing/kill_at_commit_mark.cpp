// Linked into the test build of the program alone (kelpotter_test_hooks):
// when KELPOTTER_TEST_KILL_AT_COMMIT_MARK names a batch count, the process
// kills itself with SIGKILL just before a backup writes that commit mark,
// the window between a batch's COMMIT and its mark that the interrupted
// sync tests cut into. The shipped program has no such hook.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backup/backup.h"
#include "base/strings.h"

namespace kelpotter::backup {
namespace {

void KillAtCommitMark(int64_t batches) {
  const char* at = std::getenv("KELPOTTER_TEST_KILL_AT_COMMIT_MARK");
  if (at == nullptr || std::to_string(batches) != base::TrimSpace(at)) return;
  ::raise(SIGKILL);
}

// Set before main, while the process has one thread.
const bool installed = [] {
  Writer::before_commit_mark = KillAtCommitMark;
  return true;
}();

}  // namespace
}  // namespace kelpotter::backup
