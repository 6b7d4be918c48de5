// The mismatch export of one compare run: every row difference as one JSON
// Lines record, in the order the engine finds them. The file is made at the
// first record only, so a compare without differences leaves an older file
// at the path as it was.
#pragma once

#include <string>

#include "base/error.h"
#include "base/files.h"
#include "diff/diff.h"

namespace kelpotter::app {

class MismatchFile {
 public:
  explicit MismatchFile(std::string path) : path_(std::move(path)) {}

  // Each record reaches the kernel whole before Write returns, so the
  // records before a failure stay in the file.
  Result<void> Write(const diff::MismatchRecord& record);
  Result<void> Close() { return file_.Close(); }
  bool opened() const { return file_.IsOpen(); }

 private:
  std::string path_;
  base::StreamFile file_;
};

}  // namespace kelpotter::app
