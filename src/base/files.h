// Files written as streams (event logs, mismatch exports, backups, run
// files): their folders are made with fixed permissions, each text is handed
// to the kernel whole before the call returns, and every failure is a value
// whose message reads like the system's own ("open <path>: <reason>").
#pragma once

#include <sys/types.h>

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
