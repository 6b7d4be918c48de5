/*
 * Opens the export lazily inside the first write and keeps the handle for later ones; a failed
 * open leaves it closed, so another write would try again.
 */
#include "app/mismatch_file.h"

#include "base/json.h"

namespace kelpotter::app {

Result<void> MismatchFile::Write(const diff::MismatchRecord& record) {
  if (!file_.IsOpen()) {
    KO_TRY_WRAP("create mismatch file directory",
                base::MakeDirectoryAll(base::DirName(path_), 0755));
    auto file = base::StreamFile::Create(path_, 0666);
    if (!file) return FailWrap("open mismatch file", file.error());
    file_ = std::move(*file);
  }
  std::string line = base::json::DumpCompact(diff::ToJson(record));
  line.push_back('\n');
  return file_.Write(line);
}

}  // namespace kelpotter::app
