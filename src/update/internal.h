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
struct cacheEntry {
  std::optional<base::Instant> CheckedAt;
  update::Manifest Manifest;
};

struct fetchedManifest {
  update::Manifest Manifest;
  base::Instant FetchedAt;
};

// Largest manifest body read; a manifest is a few hundred bytes.
inline constexpr size_t kMaxManifestBytes = 1 << 20;
// Redirects followed before giving up.
inline constexpr int kMaxRedirects = 10;

Result<fetchedManifest> fetchManifest(const ContextPtr& ctx, std::string_view address);

// The first JSON value of body read as a manifest; keys it does not define
// are ignored, a null value leaves its field empty.
Result<update::Manifest> decodeManifest(std::string_view body);
Result<update::Manifest> manifestFromJson(const base::json::Json& value);
base::json::Json manifestToJson(const update::Manifest& m);

Result<std::string> cacheFilePath();
Result<cacheEntry> loadCache(const std::string& path);
Result<void> saveCache(const std::string& path, const cacheEntry& entry);
std::string encodeCache(const cacheEntry& entry);
// Younger than 24 hours at now; a time in the future counts as fresh.
bool cacheFresh(const base::Instant& checked_at, const base::Instant& now);

CheckResult buildResult(std::string_view current_version, const base::Instant& fetched_at,
                        const update::Manifest& m);
std::string selectDownloadURL(const update::Manifest& m);
bool isDevelopmentVersion(std::string_view v);
Result<std::vector<int64_t>> parseVersion(std::string_view v);

// Whether the address may be fetched: https anywhere, http only on a
// loopback host. Gives whether the host is loopback.
Result<bool> checkAddress(std::string_view address);

// "404 Not Found" from the status line the server sent, the standard
// reason phrase filling in when it sent none (HTTP/2 sends none).
std::string statusText(long code, std::string_view status_line);

}  // namespace kelpotter::update::internal
