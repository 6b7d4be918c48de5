#include <cstdio>
#include <string>
#include <vector>

#include "base/strings.h"

namespace {

void PrintRootUsage(FILE* out) {
  std::fputs(
      "Kelp Otter verifies whether two datasets actually match.\n"
      "\n"
      "Usage:\n"
      "  kelp-otter compare [flags]\n"
      "  kelp-otter sync [flags]\n"
      "  kelp-otter dedupe [flags]\n"
      "  kelp-otter restore [flags]\n"
      "  kelp-otter doctor [flags]\n"
      "  kelp-otter run --config FILE [flags]\n"
      "  kelp-otter version [--check]\n"
      "\n"
      "Run `kelp-otter compare --help` for compare command flags.\n",
      out);
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintRootUsage(stderr);
    return 2;
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "help" || first == "--help") {
    PrintRootUsage(stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n\n", kelpotter::base::Quote(first).c_str());
  PrintRootUsage(stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return Run(args);
}
