#include "backup/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "backup/backup.h"
#include "base/strings.h"

namespace kelpotter::backup {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0666;

// "no such file or directory": the system's text with a lower-case start,
// the way this program's messages read.
std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + Reason(err));
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder that holds path: "" for a bare name.
std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p, parents first so that each folder made gets the mode.
Result<void> MakeFolders(const std::string& dir) {
  if (dir.empty() || IsDirectory(dir)) return {};
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), kFolderMode) == 0) continue;
    int err = errno;
    if (err == EEXIST && IsDirectory(part)) continue;
    return Fail(SysError("mkdir", part, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// A new directory entry is only durable once its folder is synced.
Result<void> SyncFolder(const std::string& dir) {
  std::string d = dir.empty() ? "." : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", d, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; their entries need no sync.
  if (rc != 0 && err != EINVAL && err != EROFS) return Fail(SysError("sync", d, err));
  return {};
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error BackupFileExists(std::string_view path) {
  return Error("backup file " + std::string(path) +
               " already exists; it may hold the only undo of an earlier run: move it or name "
               "another file");
}

Result<void> CheckBackupPathFree(std::string_view path) {
  std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return {};
  // lstat: a link counts as taken even when it points nowhere, as it does
  // for the exclusive create.
  struct stat st;
  if (::lstat(trimmed.c_str(), &st) == 0) return Fail(BackupFileExists(trimmed));
  return {};
}

Result<std::unique_ptr<DurableFile>> DurableFile::Create(const std::string& path) {
  std::string dir = Folder(path);
  KO_TRY(MakeFolders(dir));
  // Never truncated: a file at the path may be the only undo of an earlier
  // run, and a second run given the same path must not write into it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0 && errno == EEXIST) return Fail(BackupFileExists(path));
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::unique_ptr<DurableFile> file(new DurableFile(path, fd));
  KO_TRY(SyncFolder(dir));
  return file;
}

DurableFile::~DurableFile() { (void)Close(); }

namespace {
// Large enough that a batch of records costs a handful of system calls.
constexpr size_t kWriteChunk = 1 << 20;
}  // namespace

Result<void> DurableFile::Append(std::string_view text) {
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed");
  pending_.append(text);
  if (pending_.size() >= kWriteChunk) return WritePending();
  return {};
}

Result<void> DurableFile::WritePending() {
  std::string_view rest = pending_;
  int err = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (err != 0) {
    // Cut a partly written line off again, so a reader never meets half a
    // record; the write error is what the caller needs to see.
    pending_.clear();
    if (::ftruncate(fd_, size_) == 0) (void)::lseek(fd_, size_, SEEK_SET);
    return Fail(SysError("write", path_, err));
  }
  if (!pending_.empty()) synced_ = false;
  size_ += static_cast<off_t>(pending_.size());
  pending_.clear();
  return {};
}

Result<void> DurableFile::Sync() {
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed");
  KO_TRY(WritePending());
  if (synced_) return {};
  if (::fsync(fd_) != 0) return Fail(SysError("sync", path_, errno));
  synced_ = true;
  return {};
}

Result<void> DurableFile::Close() {
  if (fd_ < 0) return {};
  auto synced = Sync();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && synced) return Fail(SysError("close", path_, errno));
  return synced;
}

Result<bool> Writer::RemoveIfUnused() {
  (void)Close();
  if (created_.empty() || marked_) return false;
  if (::unlink(created_.c_str()) != 0 && errno != ENOENT) {
    return Fail(fmt::format("remove unused backup file {}: {}", base::Quote(created_),
                            std::strerror(errno)));
  }
  created_.clear();
  return true;
}

}  // namespace kelpotter::backup
