// The file behind a backup writer: every line reaches the disk before the
// call that wrote it returns, and a line that cannot be written whole is cut
// off again, so the file only ever holds whole records.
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
  // then creates or truncates path (0666), both before the process mask.
  static Result<std::unique_ptr<DurableFile>> Create(const std::string& path);

  // Writes the text whole and syncs it to disk.
  Result<void> Append(std::string_view text);
  Result<void> Close();

 private:
  DurableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  off_t size_ = 0;  // bytes of whole lines written
};

// Whether anything exists at path (a failed test counts as "no").
bool PathExists(const std::string& path);

}  // namespace kelpotter::backup
