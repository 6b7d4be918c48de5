/*
 * Turns update manifests and cached answers into JSON and back, and keeps the cached answer in a
 * file under the user's cache directory. Saving goes from SaveCache through EncodeCache to
 * ReplaceFile, which writes a temporary file and renames it over the old one. Loading goes from
 * ReadCacheFile through the JSON parser to ManifestFromJson, which the body of a fetched manifest
 * passes through as well. Age plays no part in loading: CacheFresh judges it separately, so a
 * stale entry still loads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"
#include "update/internal.h"

namespace kelpotter::update {
namespace {

using base::json::Json;

// An unset variable and an empty one both come back as null, so callers need a single test.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// A missing or null key succeeds and leaves *out as it was, so the caller's initial value acts as
// the default; a value of another type is an error.
Result<void> ReadString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(std::string("json: cannot unmarshal ") + TypeName(*it) + " into field " +
                base::Quote(key) + " of type string");
  }
  *out = it->get<std::string>();
  return {};
}

}  // namespace

Result<std::string> UserCacheDir() {
#ifdef _WIN32
  const char* dir = Env("LocalAppData");
  if (dir == nullptr) return Fail("%LocalAppData% is not defined");
  return std::string(dir);
#elif defined(__APPLE__)
  const char* home = Env("HOME");
  if (home == nullptr) return Fail("$HOME is not defined");
  return std::string(home) + "/Library/Caches";
#else
  if (const char* xdg = Env("XDG_CACHE_HOME")) {
    // A relative path would make the cache's place depend on the working directory, so it is
    // refused rather than replaced by the $HOME fallback.
    if (xdg[0] != '/') return Fail("path in $XDG_CACHE_HOME is relative");
    return std::string(xdg);
  }
  const char* home = Env("HOME");
  if (home == nullptr) return Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
  return std::string(home) + "/.cache";
#endif
}

Result<std::string> CacheFilePath(std::string_view name) {
  KO_TRY(std::string dir, UserCacheDir());
  return dir + "/kelp-otter/" + std::string(name);
}

Result<std::string> ReadCacheFile(const std::string& path) {
  return base::ReadRegularFile(path, kMaxCacheFileBytes);
}

// The temporary file sits in the target's own directory because rename cannot cross file systems.
// That directory must already exist. Each failure after mkstemp removes the temporary file and
// leaves the target as it was.
Result<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = base::DirName(path) + "/.tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Fail("open " + tmp + ": " + base::ErrnoText(errno));
  auto give_up = [&](const std::string& what) {
    // close and unlink may overwrite errno, so it is saved before they run.
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return Fail(what + " " + tmp + ": " + base::ErrnoText(e));
  };
  // mkstemp makes the file private; give it the mode a new file would get.
  mode_t mask = umask(0);
  // umask can only be read by setting it, so the old mask goes straight back. With mode 0644 and a
  // mask of 027 the file gets 0640.
  umask(mask);
  if (fchmod(fd, mode & ~mask) != 0) return give_up("chmod");
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done; a call interrupted by a
  // signal before writing is simply repeated.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write");
    }
    done += static_cast<size_t>(n);
  }
  // close can report a write error that write itself did not. give_up is not used from here on,
  // because it would close the descriptor a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Fail("close " + tmp + ": " + base::ErrnoText(e));
  }
  // The rename swaps the file in one step, so a reader opening path finds either the old content
  // or the complete new one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Fail("rename " + tmp + " " + path + ": " + base::ErrnoText(e));
  }
  return {};
}

namespace internal {

Result<Manifest> ManifestFromJson(const Json& value) {
  Manifest m;
  if (value.is_null()) return m;
  if (!value.is_object()) {
    return Fail(std::string("json: cannot unmarshal ") + TypeName(value) +
                " into an update manifest");
  }
  KO_TRY(ReadString(value, "latest", &m.Latest));
  KO_TRY(ReadString(value, "url", &m.URL));
  KO_TRY(ReadString(value, "notes", &m.Notes));
  KO_TRY(ReadString(value, "notes_url", &m.NotesURL));
  if (auto it = value.find("downloads"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail(std::string("json: cannot unmarshal ") + TypeName(*it) +
                  " into field \"downloads\" of type object");
    }
    for (const auto& [key, address] : it->items()) {
      if (address.is_null()) {
        // Indexing alone creates the entry, so a null download keeps its key with an empty
        // address.
        m.Downloads[key];
        continue;
      }
      if (!address.is_string()) {
        return Fail(std::string("json: cannot unmarshal ") + TypeName(address) +
                    " into field \"downloads\" of type string");
      }
      m.Downloads[key] = address.get<std::string>();
    }
  }
  return m;
}

Result<Manifest> DecodeManifest(std::string_view body) {
  Json value;
  try {
    // Only the first value counts; whatever follows it is not read.
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const std::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    if (what.starts_with("[json.exception.")) {
      if (size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return Fail(what);
  }
  return ManifestFromJson(value);
}

Json ManifestToJson(const Manifest& m) {
  Json out = Json::object();
  out["latest"] = m.Latest;
  if (!m.URL.empty()) out["url"] = m.URL;
  if (!m.Downloads.empty()) out["downloads"] = base::json::SortedObject(m.Downloads);
  if (!m.Notes.empty()) out["notes"] = m.Notes;
  if (!m.NotesURL.empty()) out["notes_url"] = m.NotesURL;
  return out;
}

Result<std::string> CheckCachePath() { return CacheFilePath("update-check.json"); }

std::string EncodeCache(const CacheEntry& entry) {
  Json out = Json::object();
  out["checked_at"] = base::FormatRFC3339Nano(entry.CheckedAt.value_or(base::Instant{}));
  out["manifest"] = ManifestToJson(entry.Manifest);
  return base::json::DumpCompact(out);
}

// Success guarantees that CheckedAt is set, and Check dereferences it without testing. An absent
// or zero time, or a blank latest version, makes the entire entry invalid.
Result<CacheEntry> LoadCache(const std::string& path) {
  KO_TRY(std::string text, ReadCacheFile(path));
  KO_TRY(Json value, base::json::Parse(text));
  if (!value.is_object()) return Fail("invalid update cache");
  CacheEntry entry;
  std::string checked_at;
  KO_TRY(ReadString(value, "checked_at", &checked_at));
  if (!checked_at.empty()) {
    KO_TRY(base::Instant t, ParseTime(checked_at));
    entry.CheckedAt = t;
  }
  if (auto it = value.find("manifest"); it != value.end()) {
    KO_TRY(entry.Manifest, ManifestFromJson(*it));
  }
  if (!entry.CheckedAt || IsZeroTime(*entry.CheckedAt) ||
      base::TrimSpace(entry.Manifest.Latest).empty()) {
    return Fail("invalid update cache");
  }
  return entry;
}

Result<void> SaveCache(const std::string& path, const CacheEntry& entry) {
  // ReplaceFile creates its temporary file in this directory, so the directory has to exist first.
  KO_TRY(base::MakeDirectoryAll(base::DirName(path), 0755));
  return ReplaceFile(path, EncodeCache(entry), 0644);
}

bool CacheFresh(const base::Instant& checked_at, const base::Instant& now) {
  constexpr int64_t kDay = 24 * 3600;
  int64_t secs = now.seconds - checked_at.seconds;
  int64_t nanos = static_cast<int64_t>(now.nanos) - checked_at.nanos;
  // Borrows a second so that secs is the elapsed time rounded down. From 100.9 s to 86500.1 s the
  // raw difference is 86400 s and -0.8 s, which becomes 86399 s and 0.2 s: still fresh.
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  return secs < kDay;
}

}  // namespace internal
}  // namespace kelpotter::update
