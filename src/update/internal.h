// The pieces of the update check, exposed for its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "update/update.h"

namespace kelpotter::update::internal {

// The answer cache: when the manifest was fetched and what it said.
struct CacheEntry {
  std::optional<base::Instant> CheckedAt;
  update::Manifest Manifest;
};

struct FetchedManifest {
  update::Manifest Manifest;
  base::Instant FetchedAt;
};

// Largest manifest body read; a manifest is a few hundred bytes.
inline constexpr size_t kMaxManifestBytes = 1 << 20;
// Redirects followed before giving up.
inline constexpr int kMaxRedirects = 10;

Result<FetchedManifest> FetchManifest(const ContextPtr& ctx, std::string_view address);

// The first JSON value of body read as a manifest; keys it does not define
// are ignored, a null value leaves its field empty.
Result<update::Manifest> DecodeManifest(std::string_view body);
Result<update::Manifest> ManifestFromJson(const base::json::Json& value);
base::json::Json ManifestToJson(const update::Manifest& m);

Result<std::string> CheckCachePath();
Result<CacheEntry> LoadCache(const std::string& path);
Result<void> SaveCache(const std::string& path, const CacheEntry& entry);
std::string EncodeCache(const CacheEntry& entry);
// Younger than 24 hours at now; a time in the future counts as fresh.
bool CacheFresh(const base::Instant& checked_at, const base::Instant& now);

CheckResult BuildResult(std::string_view current_version, const base::Instant& fetched_at,
                        const update::Manifest& m);
// The address for the platform the program runs on: "<os>-<arch>", then
// "<os>", then "<arch>" among the downloads (keys in Go's names: linux,
// darwin, windows; amd64, arm64, 386, arm), else the general address.
std::string SelectDownloadURL(const update::Manifest& m);
std::string SelectDownloadURL(const update::Manifest& m, std::string_view os,
                              std::string_view arch);
// The running build's platform in those names; empty when it has none.
std::string_view PlatformOS();
std::string_view PlatformArch();
bool IsDevelopmentVersion(std::string_view v);
Result<std::vector<int64_t>> ParseVersion(std::string_view v);

// Whether the address may be fetched: https anywhere, http only on a
// loopback host. Gives whether the host is loopback.
Result<bool> CheckAddress(std::string_view address);

// "404 Not Found" from the status line the server sent, the standard
// reason phrase filling in when it sent none (HTTP/2 sends none).
std::string StatusText(long code, std::string_view status_line);

}  // namespace kelpotter::update::internal
