#include <map>

#include "base/strings.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/update_notice.h"

namespace kelpotter::cmd {
namespace {

using Command = int (*)(const std::vector<std::string>&, base::Writer&, base::Writer&);

// The update notice gets its turn before every command; it decides for
// itself which first arguments it skips and never fails.
void MaybeNotifyUpdate(base::Writer& err, const std::string& first) {
  ShowUpdateNotice(err, first);
}

const std::map<std::string, Command, std::less<>>& Commands() {
  static const std::map<std::string, Command, std::less<>> commands = {
      {"compare", RunCompareCommand}, {"sync", RunSyncCommand},       {"dedupe", RunDedupeCommand},
      {"doctor", RunDoctorCommand},   {"restore", RunRestoreCommand}, {"run", RunBatchCommand},
      {"version", RunVersionCommand},
  };
  return commands;
}

}  // namespace

void PrintRootUsage(base::Writer& w) {
  (void)w.Write(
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
      "Run `kelp-otter compare --help` for compare command flags.\n");
}

int Run(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  if (args.empty()) {
    PrintRootUsage(err);
    return 2;
  }
  const std::string& first = args[0];
  MaybeNotifyUpdate(err, first);
  if (first == "-h" || first == "help" || first == "--help") {
    PrintRootUsage(out);
    return 0;
  }
  const auto& commands = Commands();
  auto it = commands.find(first);
  if (it == commands.end()) {
    (void)err.Write("unknown command " + base::Quote(first) + "\n\n");
    PrintRootUsage(err);
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return it->second(rest, out, err);
}

}  // namespace kelpotter::cmd
