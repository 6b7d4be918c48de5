#include <cstdio>
#include <string>
#include <vector>

#include "base/writer.h"
#include "cmd/kelpotter/cli.h"

// The release program links jemalloc, which by default keeps freed pages for
// ten seconds. A compare frees each page's rows while the next pages are
// being filled, so that much keeping nearly doubles its resident memory.
// Kept for half a second, a page's memory is mostly handed back to the
// system before the next page is made in it, and faulted in again: five
// seconds take a third of the page faults and 2 to 10% less processor time
// on a keyed compare, for 5 to 15% more peak memory. The pages of a wide
// table are hundreds of megabytes, first touched a 4 KiB page at a time:
// asked for in huge pages (which a system set to "madvise" or "always"
// grants), a 100-column compare of 100,000 rows takes a twentieth of the
// page faults and about a quarter less processor time, for 5% more peak
// memory. Programs on another allocator never read this.
extern "C" const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:5000,thp:always";

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kelpotter::base::FileWriter out(stdout);
  kelpotter::base::FileWriter err(stderr);
  return kelpotter::cmd::Run(args, out, err);
}
