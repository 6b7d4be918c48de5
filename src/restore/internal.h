// Internal to the restore package: one JSON Lines line as read, and the
// text forms it is read from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "base/error.h"

namespace kelpotter::restore::internal {

// The union of the sync and dedupe backup records.
struct BackupRecord {
  std::string Mode;
  std::string Table;
  std::string Kind;
  std::string Key;
  std::vector<std::string> KeyColumns;
  backup::Values Before;  // ascending byte order of the names
  backup::Values After;
  std::string Reason;  // read, not used
};

// One line decoded as a JSON object; only the first JSON value is read.
// Members match the fields without regard to letter case; unknown members
// are ignored; a member of the wrong JSON type fails. Values of Before and
// After: integers as signed 64-bit (unsigned 64-bit above that range),
// other numbers as doubles, a number no double holds and an integer beyond
// 64 bits as their text, nested objects and arrays as their compact JSON
// text; texts, booleans and null unchanged.
Result<BackupRecord> ParseBackupRecord(std::string_view line);

}  // namespace kelpotter::restore::internal
