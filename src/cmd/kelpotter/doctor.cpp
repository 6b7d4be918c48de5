#include "cmd/kelpotter/cli.h"

namespace kelpotter::cmd {

int runDoctor(const std::vector<std::string>&, base::Writer&, base::Writer& err) {
  (void)err.Write("the doctor command is not available in this build yet\n");
  return 1;
}

}  // namespace kelpotter::cmd
