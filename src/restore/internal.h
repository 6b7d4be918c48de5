// Internal to the restore package: one JSON Lines line as read, and the
// text forms it is read from.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "base/error.h"
#include "datasource/column_info.h"
#include "datasource/value.h"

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
  // Dedupe: the columns on which the removed row equals the one kept.
  std::vector<std::string> GroupColumns;
  // The columns whose values are byte strings in "\\x" hex form; decoded
  // to their bytes by ParseBackupRecord.
  std::vector<std::string> Bytes;
  // The record's after-image (member "check"), when it carries one.
  bool HasCheck = false;
  std::string CheckExpect, CheckWhere;
  // The counts of a mark: "batches" of a commit mark, "batch" and
  // "records" of the mark of a batch about to commit, "batch" of the mark
  // of a rolled-back batch; -1 when absent.
  int64_t Batches = -1, Batch = -1, Records = -1;
};

// Why a value of a backup record is not in the form this program writes
// for a column of the type (a number's digits, a moment's RFC 3339 text, a
// date, a time, a UUID, a JSON document): a text that the database would
// coerce (" 2 ", "2abc" and "2.0000000001" all reach the integer 2 on
// MariaDB) must not find a row. Nothing for a value in that form, for
// NULL, and for types whose texts are not checked (texts, byte strings,
// and the rest).
std::optional<std::string> NotCanonicalWhy(const datasource::Value& value,
                                           const datasource::ColumnType& type);

// What an undo DELETE or UPDATE line of PostgreSQL or MySQL compares and
// sets: its table and every "<column> = <literal>" of it, the literal as
// the value it stands for (NULL, byte strings, escape strings and literals
// with a cast left out). Nothing for other statements and for a line not
// in the writers' form.
struct UndoStatementValues {
  std::string table;
  std::vector<std::pair<std::string, datasource::Value>> values;
};
std::optional<UndoStatementValues> ReadUndoStatementValues(std::string_view line, bool mysql);

// An after-image read from a check line of an undo SQL script.
Result<BackupRecord> ParseCheckLine(std::string_view json);

// One line decoded as a JSON object; only the first JSON value is read.
// Members match the fields without regard to letter case; unknown members
// are ignored; a member of the wrong JSON type fails. Values of Before and
// After: integers as signed 64-bit (unsigned 64-bit above that range),
// other numbers as doubles, a number no double holds and an integer beyond
// 64 bits as their text, nested objects and arrays as their compact JSON
// text; texts, booleans and null unchanged.
Result<BackupRecord> ParseBackupRecord(std::string_view line);

// The input, one line at a time: split at line feeds, a carriage return
// before the line feed dropped, the last line read without a line feed too.
// Opened read-only: restore never creates or changes the file it reads. A
// line longer than max_line bytes ends the reading with an error.
class LineReader {
 public:
  explicit LineReader(size_t max_line) : max_line_(max_line) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  Result<void> Open(const std::string& path);
  // The next line, or nothing at the end of the input.
  Result<std::optional<std::string_view>> Next();
  // Whether the line Next returned last ended in a line feed; only the
  // input's last line can end without one.
  bool Terminated() const { return terminated_; }

 private:
  Result<void> Fill();
  Result<std::optional<std::string_view>> Finish();

  size_t max_line_;
  std::string path_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  bool pending_ = false;  // bytes of a line without its line feed yet
  bool terminated_ = true;
  std::string line_;
};

}  // namespace kelpotter::restore::internal
