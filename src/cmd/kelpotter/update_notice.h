// The automatic update notice and the update check of the version command:
// the manifest address, the switches of the environment and the notice's
// state file ("update-notice.json" beside the answer cache).
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "base/writer.h"
#include "output/update_view.h"
#include "update/update.h"

namespace kelpotter::cmd {

// Check with KELP_OTTER_UPDATE_URL, or the build's address when that is
// blank, for the running version.
Result<update::CheckResult> CheckForUpdates(const ContextPtr& ctx, bool force);
// What the console views show of an answer: the zero time of a failed
// check shows no time.
output::UpdateFacts UpdateViewFacts(const update::CheckResult& result);

// KELP_OTTER_NO_UPDATE_CHECK is 1, on, yes or true (any case, blanks
// around it allowed).
bool UpdateChecksDisabled();
// KELP_OTTER_UPDATE_NOTIFY_MINUTES when it is a whole number above 0,
// else 12 hours.
std::chrono::seconds UpdateNoticeCooldown();

struct UpdateNoticeState {
  std::string LatestVersion;
  base::Instant NotifiedAt;
};

Result<std::string> UpdateNoticePath();
// Fails for a missing or undecodable file, and with "invalid update notice
// cache" for one without a time or a version.
Result<UpdateNoticeState> LoadUpdateNoticeState(const std::string& path);
// A new latest version is announced at once, the same one again only after
// the cooldown.
bool ShouldShowUpdateNotice(const update::CheckResult& result, const base::Instant& now);
Result<void> RecordUpdateNotice(const update::CheckResult& result);

// The notice before a command: skipped for no command word, a help form and
// "version"; silent on every failure; never takes longer than the
// request's deadline (1.5 s; tests that need an answer pass a longer one).
inline constexpr std::chrono::milliseconds kUpdateNoticeDeadline{1500};
void ShowUpdateNotice(base::Writer& err, const std::string& first,
                      std::chrono::milliseconds deadline = kUpdateNoticeDeadline);

// The version command's usage screen and its build lines: "version: ",
// then "commit:  " unless the commit is blank or "none", then "built:   "
// unless the date is blank.
void PrintVersionUsage(base::Writer& w);
std::string VersionLines(std::string_view version, std::string_view commit, std::string_view date);

}  // namespace kelpotter::cmd
