#include <charconv>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "update/internal.h"

namespace kelpotter::update {
namespace internal {

Result<std::vector<int64_t>> ParseVersion(std::string_view v) {
  std::string_view text = base::TrimSpace(v);
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.starts_with('V')) text.remove_prefix(1);
  if (text.empty()) return Fail("empty version");
  // A pre-release or build suffix does not count: 1.2.0-rc1 is 1.2.0.
  std::string_view core = text.substr(0, text.find_first_of("+-"));
  std::vector<int64_t> parts;
  while (true) {
    size_t dot = core.find('.');
    std::string_view piece = core.substr(0, dot);
    int64_t n = 0;
    bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (!digits || ec != std::errc() || end != piece.data() + piece.size()) {
      return Fail("invalid version " + base::Quote(text));
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return parts;
}

bool IsDevelopmentVersion(std::string_view v) { return base::TrimLower(v) == "dev"; }

std::string_view PlatformOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "";
#endif
}

std::string_view PlatformArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "";
#endif
}

std::string SelectDownloadURL(const Manifest& m) {
  return SelectDownloadURL(m, PlatformOS(), PlatformArch());
}

std::string SelectDownloadURL(const Manifest& m, std::string_view os, std::string_view arch) {
  if (m.Downloads.empty()) return m.URL;
  // Keys that meet after trimming and lower-casing: the first in byte
  // order of the keys as published wins.
  std::map<std::string, std::string> normalized;
  for (const auto& [key, address] : m.Downloads) {
    std::string k = base::TrimLower(key);
    std::string_view a = base::TrimSpace(address);
    if (k.empty() || a.empty()) continue;
    normalized.emplace(std::move(k), std::string(a));
  }
  std::vector<std::string> keys;
  if (!os.empty() && !arch.empty()) keys.push_back(fmt::format("{}-{}", os, arch));
  if (!os.empty()) keys.emplace_back(os);
  if (!arch.empty()) keys.emplace_back(arch);
  for (const std::string& key : keys) {
    if (auto it = normalized.find(key); it != normalized.end()) return it->second;
  }
  return m.URL;
}

CheckResult BuildResult(std::string_view current_version, const base::Instant& fetched_at,
                        const Manifest& m) {
  CheckResult r;
  r.CurrentVersion = std::string(base::TrimSpace(current_version));
  r.LatestVersion = m.Latest;
  r.DownloadURL = SelectDownloadURL(m);
  r.Notes = std::string(base::TrimSpace(m.Notes));
  r.NotesURL = m.NotesURL;
  r.CheckedAt = fetched_at;
  auto newer = IsNewerVersion(m.Latest, r.CurrentVersion);
  r.UpdateAvailable = newer.has_value() && *newer;
  return r;
}

}  // namespace internal

Result<bool> IsNewerVersion(std::string_view latest, std::string_view current) {
  KO_TRY(auto latest_parts, internal::ParseVersion(latest));
  if (internal::IsDevelopmentVersion(current)) return true;
  KO_TRY(auto current_parts, internal::ParseVersion(current));
  size_t n = std::max(latest_parts.size(), current_parts.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t a = i < latest_parts.size() ? latest_parts[i] : 0;
    int64_t b = i < current_parts.size() ? current_parts[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

}  // namespace kelpotter::update
