/*
 * Tells the user about a newer release before a command runs, and remembers having done so.
 * ShowUpdateNotice drives the path: skip rules and the off switch first, then CheckForUpdates
 * under a deadline, then ShouldShowUpdateNotice against the state file, then the output and last
 * RecordUpdateNotice, which starts the next cooldown. An error on that path ends the notice
 * without a message, except that an unreadable state counts as not yet announced. The settings
 * come from the environment and are read anew at each call.
 */
#include "cmd/kelpotter/update_notice.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/kelpotter/cli.h"
#include "version/version.h"

namespace kelpotter::cmd {
namespace {

constexpr std::chrono::seconds kDefaultCooldown{12 * 3600};

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Whole seconds from then to now, rounded down.
int64_t SecondsBetween(const base::Instant& then, const base::Instant& now) {
  int64_t secs = now.seconds - then.seconds;
  // A partial second does not count: from 10.9 s to 12.1 s the fields give 2, less 1 is 1. The
  // result is negative when then is the later one.
  if (now.nanos < then.nanos) secs -= 1;
  return secs;
}

}  // namespace

Result<update::CheckResult> CheckForUpdates(const ContextPtr& ctx, bool force) {
  std::string address(base::TrimSpace(EnvText("KELP_OTTER_UPDATE_URL")));
  if (address.empty()) address = std::string(base::TrimSpace(version::UpdateURL));
  return update::Check(ctx, version::Version, address, force);
}

output::UpdateFacts UpdateViewFacts(const update::CheckResult& r) {
  // Filled by position, so the order here must follow the fields of UpdateFacts; two swapped texts
  // would still compile.
  output::UpdateFacts f{r.CurrentVersion, r.LatestVersion, r.DownloadURL, r.Notes,
                        r.NotesURL,       r.CheckedAt,     r.UpdateAvailable};
  if (f.CheckedAt && update::IsZeroTime(*f.CheckedAt)) f.CheckedAt.reset();
  return f;
}

bool UpdateChecksDisabled() {
  std::string v = base::TrimLower(EnvText("KELP_OTTER_NO_UPDATE_CHECK"));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::chrono::seconds UpdateNoticeCooldown() {
  const std::string value = EnvText("KELP_OTTER_UPDATE_NOTIFY_MINUTES");
  // A view into value, which therefore has to stay a named variable until the parse is done.
  std::string_view text = base::TrimSpace(value);
  // from_chars takes a minus sign but no plus, so "+30" needs this to count as 30.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t minutes = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // The end test refuses trailing text: "1.5" parses as 1 and stops at the dot. A number too large
  // for int64_t sets ec and gives the default too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || minutes <= 0) {
    return kDefaultCooldown;
  }
  // Caps the minutes so that the multiplication by 60 cannot overflow.
  constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / 60;
  return std::chrono::seconds(std::min(minutes, kMaxMinutes) * 60);
}

Result<std::string> UpdateNoticePath() { return update::CacheFilePath("update-notice.json"); }

Result<UpdateNoticeState> LoadUpdateNoticeState(const std::string& path) {
  KO_TRY(std::string text, update::ReadCacheFile(path));
  KO_TRY(base::json::Json value, base::json::Parse(text));
  if (!value.is_object()) return Fail("invalid update notice cache");
  UpdateNoticeState state;
  bool have_time = false;
  if (auto it = value.find("latest_version"); it != value.end() && it->is_string()) {
    state.LatestVersion = it->get<std::string>();
  }
  if (auto it = value.find("notified_at"); it != value.end() && it->is_string()) {
    KO_TRY(state.NotifiedAt, update::ParseTime(it->get<std::string>()));
    have_time = !update::IsZeroTime(state.NotifiedAt);
  }
  // Fields of the wrong JSON type were passed over above, so they end here as absent ones.
  if (!have_time || base::TrimSpace(state.LatestVersion).empty()) {
    return Fail("invalid update notice cache");
  }
  return state;
}

bool ShouldShowUpdateNotice(const update::CheckResult& result, const base::Instant& now) {
  auto path = UpdateNoticePath();
  if (!path) return true;
  auto state = LoadUpdateNoticeState(*path);
  if (!state) return true;
  // Compared without regard to case or outer blanks, so "2.0.0-RC1" and " 2.0.0-rc1 " are one
  // announcement.
  if (!base::EqualFold(base::TrimSpace(state->LatestVersion),
                       base::TrimSpace(result.LatestVersion))) {
    return true;
  }
  return SecondsBetween(state->NotifiedAt, now) >= UpdateNoticeCooldown().count();
}

Result<void> RecordUpdateNotice(const update::CheckResult& result) {
  KO_TRY(std::string path, UpdateNoticePath());
  KO_TRY(base::MakeDirectoryAll(base::DirName(path), 0755));
  base::json::Json state = base::json::Json::object();
  state["latest_version"] = result.LatestVersion;
  state["notified_at"] = base::FormatRFC3339Nano(update::LocalNow());
  return update::ReplaceFile(path, base::json::DumpCompact(state), 0644);
}

void ShowUpdateNotice(base::Writer& err, const std::string& first,
                      std::chrono::milliseconds deadline) {
  if (first.empty() || first == "-h" || first == "help" || first == "--help" ||
      first == "version") {
    return;
  }
  if (UpdateChecksDisabled()) return;
  auto ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() + deadline);
  auto result = CheckForUpdates(ctx, false);
  // Leaves before the state is touched, so an answer that is not newer starts no cooldown.
  if (!result || !result->UpdateAvailable) return;
  if (!ShouldShowUpdateNotice(*result, base::Now())) return;
  if (std::FILE* file = err.File(); file != nullptr && TerminalRenderEnabled(file)) {
    (void)err.Write(
        output::RenderUpdateNoticeTerminal(TerminalStyleEnabled(file), UpdateViewFacts(*result)));
  } else {
    std::string line = "[kelp-otter] update available: " + result->LatestVersion + " (you have " +
                       result->CurrentVersion + ")";
    if (!result->DownloadURL.empty()) line += " - " + result->DownloadURL;
    (void)err.Write(line + "\n");
  }
  (void)RecordUpdateNotice(*result);
}

}  // namespace kelpotter::cmd
