/*
 * Answers the version subcommand: it parses the arguments, writes the build's identity and, with
 * --check, goes on to ask for an update. The identity is written before the check starts, so a
 * failed check still leaves it on the output. A result is rendered as a view for a terminal and as
 * plain lines otherwise, while a failure goes to the error writer and makes the command return 1.
 */
#include <chrono>

#include "base/strings.h"
#include "cmd/kelpotter/cli.h"
#include "cmd/kelpotter/command.h"
#include "cmd/kelpotter/flags.h"
#include "cmd/kelpotter/update_notice.h"
#include "output/terminal.h"
#include "version/version.h"

namespace kelpotter::cmd {
namespace {

constexpr std::chrono::seconds kCheckDeadline{5};

// The plain answer, for an output that is not a console.
std::string PlainUpdateLines(const update::CheckResult& r) {
  // Without an update the answer is this one line, even if the result carries notes or links.
  if (!r.UpdateAvailable) return "update: current (" + r.CurrentVersion + ")\n";
  std::string out = "update: available (" + r.LatestVersion + ")\n";
  if (!r.DownloadURL.empty()) out += "download: " + r.DownloadURL + "\n";
  if (!r.Notes.empty()) out += "notes: " + r.Notes + "\n";
  if (!r.NotesURL.empty()) out += "notes-url: " + r.NotesURL + "\n";
  return out;
}

}  // namespace

void PrintVersionUsage(base::Writer& w) {
  WriteUsage(w, {"Usage:\n"
                 "  kelp-otter version [--check]\n"
                 "\n"
                 "Flags:\n"
                 "  --check   check the configured update manifest for a newer release\n"
                 "\n"
                 "Update checks use KELP_OTTER_UPDATE_URL or the build-time manifest URL.\n"
                 "Set KELP_OTTER_NO_UPDATE_CHECK=1 to suppress automatic startup notices.\n"
                 "Set KELP_OTTER_UPDATE_NOTIFY_MINUTES to change how often automatic update "
                 "notices reappear.\n"});
}

std::string VersionLines(std::string_view version, std::string_view commit, std::string_view date) {
  std::string out = "version: " + std::string(version) + "\n";
  // The word "none" is compared untrimmed and in this case only, so "None" would still be printed
  // as a commit.
  if (!base::TrimSpace(commit).empty() && commit != "none") {
    out += "commit:  " + std::string(commit) + "\n";
  }
  if (!base::TrimSpace(date).empty()) out += "built:   " + std::string(date) + "\n";
  return out;
}

int RunVersionCommand(const std::vector<std::string>& args, base::Writer& out, base::Writer& err) {
  bool check = false;
  FlagSet flags("version");
  flags.Bool("check", &check);
  // A status from the parser ends the command with that value before the version is written.
  if (auto status = ParseCommandFlags(flags, args, PrintVersionUsage, out, err)) return *status;

  (void)out.Write(VersionLines(version::Version, version::Commit, version::Date));
  if (!check) return 0;

  // The deadline is one point in time, five seconds from here, for the whole check.
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() + kCheckDeadline);
  auto result = CheckForUpdates(ctx, true);
  if (!result) {
    // Styling is decided by the error stream's own file, since the two outputs can be redirected
    // separately.
    std::string line = "✗ Update check failed: " + result.error().Message();
    (void)err.Write(output::ANSIStyleEnabled(TerminalStyleEnabled(err.File()),
                                             output::ANSICodes()["red"], line) +
                    "\n");
    return 1;
  }
  if (TerminalRenderEnabled(out.File())) {
    (void)out.Write(
        output::RenderUpdateTerminal(TerminalStyleEnabled(out.File()), UpdateViewFacts(*result)));
    return 0;
  }
  (void)out.Write(PlainUpdateLines(*result));
  return 0;
}

}  // namespace kelpotter::cmd
