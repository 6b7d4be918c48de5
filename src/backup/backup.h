// Backup files: before a sync changes rows of the left table, and before a
// dedupe removes duplicate rows, every row about to change is handed to a
// Writer, which keeps it as one JSON Lines record (replayed by restore) or as
// one statement of an undo SQL script in the dialect of the changed database.
//
// Shape of the dependency. Both engines hand over records of the same
// content: the sync engine one per planned insert, update or delete, the
// dedupe engine one per row it is about to remove. Instead of a writer that
// takes the engines' own record types (which would make this package depend
// on syncer and dedupe, while the engines' mode runners depend on it), this
// package owns the one neutral `Record`, the union of both: its fields are
// written in the order and under the omission rules of either engine's
// record, so a sync record and a dedupe record each come out in their own
// form. syncer and dedupe link ko_backup and use `Record` as their backup
// record (SyncRecord and DedupeRecord build it from their rows), so the link
// graph stays engine -> backup -> datasource and no conversion layer exists.
//
// Durability: Write returns only after the whole line is on disk (written,
// then fsync'd), so that an engine which applies a batch after the last
// Write of its records never changes a row whose backup could still be lost.
// A record that cannot be written whole is an error, and the file is cut
// back to the records before it.
//
// A Writer is used by one run on one thread and takes no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "datasource/row.h"
#include "datasource/value.h"

namespace kelpotter::backup {

// Column name to typed value. Iteration is in ascending byte order of the
// names: the order of the JSON objects and of the undo SQL column lists.
using Values = std::map<std::string, datasource::Value, std::less<>>;

inline constexpr char kModeSync[] = "sync";
inline constexpr char kModeDedupe[] = "dedupe";

// One row about to change. Empty texts, lists and maps are left out of the
// JSON Lines form, except Mode, Table and Kind, which are always written.
struct Record {
  std::string Mode;                     // "sync" or "dedupe"
  std::string Table;                    // the changed table, as the options name it
  std::string Kind;                     // "insert", "update" or "delete"
  std::string Key;                      // key text of the row
  std::vector<std::string> KeyColumns;  // sync: the key columns in key order
  // The row as the table holds it (sync "delete" and "update", dedupe
  // "delete"). For a delete it must hold every column of the row, or a
  // restore could not put the row back whole.
  Values Before;
  Values After;  // sync "insert" and "update": the row as written
  std::string Reason;  // dedupe: "identical_duplicate"
};

// Every cell of the row under its reported name (for a name reported twice,
// the later cell, as the row's own lookups give it).
Values RowValues(const datasource::Row& row);

// The record of one mutation of a sync on table: the key text of the left
// row for a delete, of the right row for an insert or an update; Before from
// the mutation's Before row (delete, update), After from its Row (insert,
// update).
Record SyncRecord(const std::string& table, const std::vector<std::string>& key_columns,
                  const datasource::Mutation& mutation);

// The record of a row that a dedupe is about to remove as an identical
// duplicate; row holds every column of the table.
Record DedupeRecord(const std::string& table, const datasource::Row& row);

class Writer {
 public:
  virtual ~Writer() = default;
  // Closes the file when this writer opened it and forgets it; otherwise
  // does nothing.
  virtual Result<void> Close() = 0;
  // The path when it is not blank and either this writer has the file open
  // or something exists at it; otherwise empty text.
  virtual std::string ExistingPath() const = 0;
  // Writes one record and syncs it to disk. The first Write creates the
  // folders (0755) and creates or truncates the file (0666, before the
  // process mask). A blank path writes nothing and succeeds.
  virtual Result<void> Write(const Record& record) = 0;
};

class DurableFile;

// One compact JSON object per line. The driver is that of the changed
// table's database (see EncodeRecordLine).
class JSONLWriter final : public Writer {
 public:
  explicit JSONLWriter(std::string_view path, std::string_view driver = {});
  ~JSONLWriter() override;
  Result<void> Close() override;
  std::string ExistingPath() const override;
  Result<void> Write(const Record& record) override;

 private:
  std::string path_;
  std::string driver_;
  std::unique_ptr<DurableFile> file_;
};

// One undo statement per line, in the dialect of the driver.
class SQLWriter final : public Writer {
 public:
  SQLWriter(std::string_view path, std::string_view driver);
  ~SQLWriter() override;
  Result<void> Close() override;
  std::string ExistingPath() const override;
  Result<void> Write(const Record& record) override;

  const std::string& driver() const { return driver_; }

 private:
  std::string path_;
  std::string driver_;
  std::unique_ptr<DurableFile> file_;
};

// A SQLWriter with the trimmed path and the trimmed, lower-cased driver.
std::unique_ptr<SQLWriter> NewSQLWriter(std::string_view path, std::string_view driver);

// "sql" (trimmed, any case) gives NewSQLWriter(path, driver); any other
// format a JSONLWriter on the trimmed path and the driver. Touches no file.
std::unique_ptr<Writer> OpenWriter(std::string_view format, std::string_view path,
                                   std::string_view driver);

// The JSON Lines form of one record, without the line feed. Fails, naming
// the column, for a value that JSON cannot carry unchanged: a text or byte
// string that is not valid UTF-8, a NaN or an infinity, an instant whose
// year has not four digits. A restore binds every JSON string as text, so
// for "postgres" a byte string is written in bytea's hex form ("\\x" and two
// digits a byte), which a bytea column reads back as exactly those bytes;
// for the other drivers it is written as the text of its bytes.
Result<std::string> EncodeRecordLine(const Record& record, std::string_view driver = {});

}  // namespace kelpotter::backup
