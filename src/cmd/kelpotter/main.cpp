#include <cstdio>
#include <string>
#include <vector>

#include "base/writer.h"
#include "cmd/kelpotter/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kelpotter::base::FileWriter out(stdout);
  kelpotter::base::FileWriter err(stderr);
  return kelpotter::cmd::Run(args, out, err);
}
