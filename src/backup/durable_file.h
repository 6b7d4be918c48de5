// The file behind a backup writer. Lines are gathered in memory and written
// in large pieces; Sync puts everything appended so far on disk before it
// returns. A piece that cannot be written whole is cut off again at the
// last whole line, so the file only ever holds whole records.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpotter::backup {

class DurableFile {
 public:
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  // Creates the folder that holds path with every missing parent (0755),
  // then creates path (0666), both before the process mask. Anything
  // already at path is refused with BackupFileExists.
  static Result<std::unique_ptr<DurableFile>> Create(const std::string& path);

  // Appends whole lines; they reach the file at the latest with Sync.
  Result<void> Append(std::string_view text);
  // Writes what is gathered and syncs the file to disk.
  Result<void> Sync();
  // Syncs, then closes; the first failure is returned.
  Result<void> Close();

 private:
  DurableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<void> WritePending();
  std::string path_;
  int fd_ = -1;
  off_t size_ = 0;       // bytes of whole lines written to the file
  std::string pending_;  // whole lines not yet written
  bool synced_ = true;   // nothing written since the last fsync
};

// Whether anything exists at path (a failed test counts as "no").
bool PathExists(const std::string& path);

}  // namespace kelpotter::backup
