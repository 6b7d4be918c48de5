// Files written as streams (event logs, mismatch exports, backups, run
// files): their folders are made with fixed permissions, each text is handed
// to the kernel whole before the call returns, and every failure is a value
// whose message reads like the system's own ("open <path>: <reason>").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpotter::base {

// The folder part of a path: "." for a bare name, "/" for a file in the
// root; trailing separators of the folder are dropped.
std::string DirName(std::string_view path);

// Creates dir and every missing parent with mode (before the process mask).
// An existing folder is fine; an existing non-folder is an error.
Result<void> MakeDirectoryAll(std::string_view dir, mode_t mode);

// Whether anything exists at the path; every error of the test counts as
// "no".
bool PathExists(std::string_view path);

// A file opened for writing; closed by Close or the destructor.
class StreamFile {
 public:
  StreamFile() = default;
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  StreamFile(StreamFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  StreamFile& operator=(StreamFile&& o) noexcept;
  ~StreamFile();

  // Created, or truncated when it exists; opened for reading and writing.
  static Result<StreamFile> Create(const std::string& path, mode_t mode);

  bool IsOpen() const { return fd_ >= 0; }
  // Writes the whole text (retrying short writes) straight to the kernel.
  // A text that cannot be written whole (a full disk) is cut off again, so
  // that the file ends where the last whole text ended; the error names the
  // file.
  Result<void> Write(std::string_view text);
  Result<void> Close();

 private:
  StreamFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A private temporary file that holds data too large for memory: written
// front to back, then read back front to back. It is created in the
// system's temporary folder ($TMPDIR, else /tmp) readable by its owner only
// and has no name from the start (or loses it at once where the file system
// cannot make a nameless file), so that nothing can open it by path and it
// is gone when the process ends, however it ends. Writes and reads go
// through a buffer of its own.
class ScratchFile {
 public:
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ScratchFile(ScratchFile&& o) noexcept;
  ScratchFile& operator=(ScratchFile&& o) noexcept;
  ~ScratchFile();

  static Result<ScratchFile> Create();

  // Appends to what was written before; fails once reading has begun.
  Result<void> Append(std::string_view data);
  // Ends the writing: what follows reads from the start.
  Result<void> Rewind();
  // The next n bytes into dst; fails at the end of the file.
  Result<void> Read(char* dst, size_t n);
  Result<void> Skip(uint64_t n);

 private:
  explicit ScratchFile(int fd) : fd_(fd) {}
  Result<void> Flush();
  Result<void> Fill();
  int fd_ = -1;
  bool reading_ = false;
  std::string buffer_;
  size_t position_ = 0;  // next unread byte of buffer_ while reading
};

// Writes a whole file: created or replaced, with mode for a new file.
// Missing folders are not created.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode);

// The whole content of a regular file of at most max_bytes. Anything else at
// the path (a FIFO, a device, a folder) is refused at once instead of being
// opened for a read that could wait forever.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Whether a file can be written at path, leaving everything as it was: an
// existing file is opened for writing, not truncated, and closed; a missing
// one is created and removed again. Fails like the open would.
Result<void> CheckWritable(const std::string& path);

// "permission denied" for EACCES: strerror's text with a lower-case start,
// the way the messages of this program read.
std::string ErrnoText(int err);

}  // namespace kelpotter::base
