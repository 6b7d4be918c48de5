/*
 * Wraps POSIX file calls so that failures come back as Error values. Whole-file helpers open, work
 * and close within one call, while StreamFile keeps a descriptor open and takes back a record it
 * could only write in part. ScratchFile is a nameless temporary file used in two phases: Append
 * fills it, Rewind flushes it and switches to reading, then Read and Skip go forward through it.
 * Its single buffer holds unwritten data in the first phase and data read ahead in the second.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

namespace kelpotter::base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter so the text reads on after a colon: "No such file" becomes "no such
  // file". A second capital marks an abbreviation, which is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DirName(std::string_view path) {
  // Traced: "a/b" gives "a", "/a" gives "/", "a" gives "." and "a/b/" gives "a/b", since nothing
  // follows the last slash.
  size_t end = path.size();
  while (end > 0 && path[end - 1] != '/') --end;  // drop the last element
  if (end == 0) return ".";
  while (end > 1 && path[end - 1] == '/') --end;  // drop separators before it
  return std::string(path.substr(0, end));
}

Result<void> MakeDirectoryAll(std::string_view dir, mode_t mode) {
  std::string path(dir);
  if (path.empty() || IsDirectory(path)) return {};
  // Make the parents first, from the top down, so each gets the mode.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Trailing slashes must go first, or DirName would return the directory itself as its own
  // parent.
  std::string trimmed = path.substr(0, end);
  std::string parent = DirName(trimmed);
  // The recursion ends at a bare name or the root: "a/b/c" asks for "a/b", which asks for "a",
  // whose parent is ".".
  if (parent != trimmed && parent != "." && parent != "/") {
    KO_TRY(MakeDirectoryAll(parent, mode));
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made the directory since the check above, which is as good as making
    // it here. If something other than a directory holds the name, the error says so.
    if (err == EEXIST && IsDirectory(trimmed)) return {};
    if (err == EEXIST) err = ENOTDIR;
    return Fail(SysError("mkdir", trimmed, err));
  }
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Asks about the open descriptor rather than the path, so the answers concern the very file that
  // is read.
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Fail("read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // The size is checked again while reading, because a file can grow after fstat or report a
    // size of 0, as many under /proc do. A file of exactly max_bytes is accepted.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail("read " + path + ": file is larger than " + std::to_string(max_bytes) +
                  " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

bool PathExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

StreamFile& StreamFile::operator=(StreamFile&& o) noexcept {
  // Assigning an object to itself must not close its own descriptor. Otherwise the old file is
  // closed first, and the source is left at -1 so that only one object closes the new one.
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

StreamFile::~StreamFile() { (void)Close(); }

Result<StreamFile> StreamFile::Create(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return StreamFile(fd, path);
}

namespace {

constexpr size_t kScratchBuffer = size_t{1} << 16;

// A file of the folder without a name (O_TMPFILE), or, where the file
// system makes none, a fresh name that is removed again at once.
Result<int> OpenScratch(const std::string& dir) {
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These errors mean that the kernel or the file system has no O_TMPFILE, so the named way is
  // tried. Others, such as a missing folder, are reported at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Fail(SysError("create temporary file in", dir, errno));
  }
#endif
  std::string name = dir + "/kelpotter-XXXXXX";
  int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return Fail(SysError("create temporary file in", dir, errno));
  // The data stays reachable through the descriptor after the name is gone, and the space is freed
  // when it is closed, even if the process dies.
  const int err = ::unlink(name.c_str()) == 0 ? 0 : errno;
  if (err != 0) {
    ::close(named);
    return Fail(SysError("remove temporary file", name, err));
  }
  return named;
}

}  // namespace

ScratchFile::ScratchFile(ScratchFile&& o) noexcept
    : fd_(o.fd_), reading_(o.reading_), buffer_(std::move(o.buffer_)), position_(o.position_) {
  o.fd_ = -1;
}

ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    reading_ = o.reading_;
    buffer_ = std::move(o.buffer_);
    position_ = o.position_;
    o.fd_ = -1;
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ScratchFile> ScratchFile::Create() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = env && *env ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  KO_TRY(int fd, OpenScratch(dir));
  // Table data: never readable by anyone else, whatever the process mask.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(SysError("create temporary file in", dir, err));
  }
  ScratchFile f(fd);
  f.buffer_.reserve(kScratchBuffer);
  return f;
}

Result<void> ScratchFile::Flush() {
  // The view points into buffer_, so the buffer may be cleared only after the last write. A short
  // write just moves the view forward.
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error("write temporary file: " + ErrnoText(errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  buffer_.clear();
  return {};
}

Result<void> ScratchFile::Append(std::string_view data) {
  if (fd_ < 0 || reading_) return Fail("write temporary file: not open for writing");
  // With 65,000 bytes waiting, 1,000 more would pass the 65,536 limit, so the 65,000 are written
  // first and the new 1,000 then wait. Flushing before adding keeps the bytes in order.
  if (buffer_.size() + data.size() > kScratchBuffer) {
    KO_TRY(Flush());
    if (data.size() >= kScratchBuffer) {
      buffer_.assign(data);
      return Flush();
    }
  }
  buffer_.append(data);
  return {};
}

Result<void> ScratchFile::Rewind() {
  if (fd_ < 0) return Fail("read temporary file: not open");
  // Only a first Rewind has data to write. On a later one the buffer holds bytes that were read,
  // and flushing them would write them into the file again.
  if (!reading_) KO_TRY(Flush());
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    return Fail(Error("read temporary file: " + ErrnoText(errno)));
  }
  reading_ = true;
  buffer_.clear();
  position_ = 0;
  return {};
}

Result<void> ScratchFile::Fill() {
  buffer_.resize(kScratchBuffer);
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      buffer_.clear();
      return Fail(Error("read temporary file: " + ErrnoText(err)));
    }
    buffer_.resize(static_cast<size_t>(n));
    position_ = 0;
    // Read calls this only while it still needs bytes, so the end of the file is an error here.
    if (n == 0) return Fail("read temporary file: unexpected end of file");
    return {};
  }
}

Result<void> ScratchFile::Read(char* dst, size_t n) {
  if (fd_ < 0 || !reading_) return Fail("read temporary file: not open for reading");
  while (n > 0) {
    // A request may span refills: for 100 bytes with 40 left, it copies 40, refills, then copies
    // 60.
    if (position_ == buffer_.size()) KO_TRY(Fill());
    const size_t take = std::min(n, buffer_.size() - position_);
    std::memcpy(dst, buffer_.data() + position_, take);
    position_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

Result<void> ScratchFile::Skip(uint64_t n) {
  if (fd_ < 0 || !reading_) return Fail("read temporary file: not open for reading");
  const uint64_t buffered = buffer_.size() - position_;
  if (n <= buffered) {
    position_ += static_cast<size_t>(n);
    return {};
  }
  // The descriptor already stands behind the buffered bytes, so only the rest is sought: skipping
  // 100 with 40 buffered moves it by 60. Seeking past the end succeeds, and the next Read that
  // needs bytes fails instead.
  if (::lseek(fd_, static_cast<off_t>(n - buffered), SEEK_CUR) < 0) {
    return Fail(Error("read temporary file: " + ErrnoText(errno)));
  }
  buffer_.clear();
  position_ = 0;
  return {};
}

Result<void> StreamFile::Write(std::string_view text) {
  if (fd_ < 0) return Fail("write: file already closed");
  // Marks where a half-written record would be cut off. It is -1 on a descriptor that can't seek,
  // and the rollback is then left out.
  const off_t start = ::lseek(fd_, 0, SEEK_CUR);
  bool partial = false;
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the rollback calls below can change errno.
      const int err = errno;
      // A reader must not meet half a record: the part that went through
      // is taken back (a device such as /dev/full cannot seek, and took
      // nothing).
      if (partial && start >= 0 && ::ftruncate(fd_, start) == 0) (void)::lseek(fd_, start, SEEK_SET);
      return Fail(SysError("write", path_, err));
    }
    partial = partial || n > 0;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> StreamFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so that neither a second Close nor the destructor closes a number
  // that may by then belong to another file, even when this close fails.
  fd_ = -1;
  if (::close(fd) != 0) return Fail("close: " + ErrnoText(errno));
  return {};
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Takes the descriptor from the guard, which serves the early returns only. The explicit close
  // lets a late write error be reported.
  closer.fd = -1;
  if (::close(fd) != 0) return Fail(SysError("close", path, errno));
  return {};
}

Result<void> CheckWritable(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes sure that created is true only for a file made here, so the unlink below can't
    // be set off by one that another process made in between. The first open doesn't truncate, so
    // existing contents stay.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created = fd >= 0;
  }
  if (fd < 0) return Fail(SysError("open", path, errno));
  ::close(fd);
  if (created && ::unlink(path.c_str()) != 0) return Fail(SysError("remove", path, errno));
  return {};
}

}  // namespace kelpotter::base
