/*
 * Answers an update check from the cache while that is fresh, otherwise from the network, and from
 * a cache of any age when the network fails. With force both cache reads are skipped, but a
 * fetched answer is still saved.
 */
#include "base/strings.h"
#include "update/internal.h"

namespace kelpotter::update {

Result<CheckResult> Check(const ContextPtr& ctx, std::string_view current_version,
                          std::string_view manifest_url, bool force) {
  using namespace internal;
  std::string current(base::TrimSpace(current_version));
  std::string address(base::TrimSpace(manifest_url));
  if (address.empty()) return Fail("update checks are not configured for this build");
  KO_TRY(std::string path, CheckCachePath());
  const base::Instant now = base::Now();

  if (!force) {
    if (auto cached = LoadCache(path); cached && CacheFresh(*cached->CheckedAt, now)) {
      return BuildResult(current, *cached->CheckedAt, cached->Manifest);
    }
  }
  auto fetched = FetchManifest(ctx, address);
  if (fetched) {
    // The answer stands even when it cannot be cached.
    (void)SaveCache(path, CacheEntry{fetched->FetchedAt, fetched->Manifest});
    return BuildResult(current, fetched->FetchedAt, fetched->Manifest);
  }
  // The file is read again without the freshness test, so a 30-hour-old answer is returned here;
  // without one, the fetch's own error is reported.
  if (!force) {
    if (auto cached = LoadCache(path)) {
      return BuildResult(current, *cached->CheckedAt, cached->Manifest);
    }
  }
  return Fail(std::move(fetched).error());
}

}  // namespace kelpotter::update
