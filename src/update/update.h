// The update check: is a newer release published, and where can it be
// downloaded. The answer comes from a small JSON manifest fetched over
// HTTPS and is cached for a day in the user's cache folder, so that the
// automatic notice costs no request on most runs. The package knows the
// running version only as the text passed in.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace kelpotter::update {

// The update manifest as published; keys it does not define are ignored.
struct Manifest {
  std::string Latest;                           // "latest", required
  std::string URL;                              // "url"
  std::map<std::string, std::string> Downloads;  // "downloads": platform -> address
  std::string Notes;                            // "notes"
  std::string NotesURL;                         // "notes_url"
};

struct CheckResult {
  std::string CurrentVersion;  // as passed in, trimmed
  std::string LatestVersion;   // the manifest's "latest", untrimmed
  std::string DownloadURL;     // the address for this platform, or "url"
  std::string Notes;           // trimmed
  std::string NotesURL;
  // When the manifest was fetched, in the zone it was read in; empty for
  // the zero time (a failed check).
  std::optional<base::Instant> CheckedAt;
  bool UpdateAvailable = false;
};

// Answers from a cache younger than 24 hours unless force is set; fetches
// the manifest otherwise, caches a good answer, and, unless forced, falls
// back to a cached answer of any age when the request fails. The address
// must be https (plain http only for a loopback host).
Result<CheckResult> Check(const ContextPtr& ctx, std::string_view current_version,
                          std::string_view manifest_url, bool force);

// Whether latest is a newer release than current: numeric dot-separated
// parts, a leading "v" and any "-"/"+" suffix ignored; a current version of
// "dev" is older than everything. Errors: "empty version", "invalid
// version %q".
Result<bool> IsNewerVersion(std::string_view latest, std::string_view current);

// The per-user cache folder of the platform ($XDG_CACHE_HOME, else
// $HOME/.cache; the local application-data folder on Windows), or the
// reason it cannot be determined.
Result<std::string> UserCacheDir();
// name inside the program's own folder of the user cache folder.
Result<std::string> CacheFilePath(std::string_view name);

// A file of the cache folder read whole: only a regular file of at most
// kMaxCacheFileBytes, so that a FIFO or a device placed at the path fails at
// once instead of blocking every command.
inline constexpr size_t kMaxCacheFileBytes = 8 << 20;
Result<std::string> ReadCacheFile(const std::string& path);

// Writes data to a temporary file beside path and renames it over path, so
// that a reader sees either the old file or the new one whole. The folder
// must exist.
Result<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// The current time in the local zone, with the zone's abbreviation.
base::Instant LocalNow();
// An RFC 3339 time read back: "Z" gives UTC; an offset equal to the local
// zone's at that moment gives the local zone; any other offset a zone of
// that fixed offset without a name.
Result<base::Instant> ParseTime(std::string_view text);
// The zero time (0001-01-01T00:00:00Z) stands for "never".
bool IsZeroTime(const base::Instant& t);

}  // namespace kelpotter::update
