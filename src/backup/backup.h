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
// Durability: Write hands a record to the file; Sync returns only after
// every record written so far is on disk, so that an engine which syncs
// before it applies a batch never changes a row whose backup could still be
// lost. A record that cannot be written whole is an error, and the file is
// cut back to the records before it.
//
// Commit marks: every file opens with a mark that no batch has committed
// yet, and MarkCommitted adds one after each batch that committed. Restore
// replays only the records before the last mark, so the records of a batch
// that was rolled back (the run was killed, the server went away) are never
// undone. A file without any mark (written before marks existed) is
// replayed whole. In JSON Lines a mark is the record
//   {"mode":"sync","table":"t","kind":"committed","batches":2}
// and in an undo SQL script the comment line
//   -- kelp-otter committed batches: 2
// which database clients skip as well.
//
// A batch in the window between its COMMIT and its commit mark (the run was
// killed there, or the COMMIT's answer was lost) may be in the table or
// not. So MarkCommitting puts a mark that the batch is about to commit, with
// the number of its records, on disk before the batch is applied, and every
// record carries how to see its change in the table (its after-image: the
// rows a WHERE text over the written values finds). Restore looks for the
// after-images of a batch that was about to commit and undoes it when all
// are there, leaves it when none are, and refuses a mix. The marks read
//   {"mode":"sync","table":"t","kind":"committing","batch":2,"records":100}
//   -- kelp-otter committing batch: 2, records: 100
// and the after-image is the member "check" of a JSON Lines record. An undo
// SQL script carries the whole record, as its JSON Lines form, on the
// comment line before its undo statement:
//   -- kelp-otter record: {"mode":"sync",...,"check":{...},"sum":"..."}
// Restore never runs the where text of a check: it rebuilds every
// condition from the record's values, and a stored check that differs from
// the rebuilt one marks the line as damaged.
//
// A batch the run knows did not commit (its transaction was rolled back)
// gets a mark of its own after its "committing" mark, and restore never
// replays it:
//   {"mode":"sync","table":"t","kind":"rolled_back","batch":2}
//   -- kelp-otter rolled back batch: 2
//
// A Writer is used by one run on one thread and takes no lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/kinds.h"
#include "datasource/client.h"
#include "datasource/row.h"
#include "datasource/sql/dialect.h"
#include "datasource/value.h"

namespace kelpotter::backup {

// Column name to typed value. Iteration is in ascending byte order of the
// names: the order of the JSON objects and of the undo SQL column lists.
using Values = std::map<std::string, datasource::Value, std::less<>>;

inline constexpr char kModeSync[] = "sync";
inline constexpr char kModeDedupe[] = "dedupe";

// The kind of a commit mark of a JSON Lines file, and its count member.
inline constexpr char kKindCommitted[] = "committed";
inline constexpr char kCommittedBatches[] = "batches";
// The commit mark of an undo SQL script, followed by the count.
inline constexpr char kSQLCommittedMark[] = "-- kelp-otter committed batches: ";

// The mark of a batch about to commit (JSON Lines: its kind and members).
inline constexpr char kKindCommitting[] = "committing";
inline constexpr char kCommittingBatch[] = "batch";
inline constexpr char kCommittingRecords[] = "records";
// The same mark in an undo SQL script: the batch, ", records: " and the count.
inline constexpr char kSQLCommittingMark[] = "-- kelp-otter committing batch: ";
inline constexpr char kSQLCommittingRecords[] = ", records: ";
// The record line before an undo statement, followed by its JSON.
inline constexpr char kSQLRecordMark[] = "-- kelp-otter record: ";
// The after-image line of scripts written before record lines; restore
// reads it as a plain comment.
inline constexpr char kSQLCheckMark[] = "-- kelp-otter check: ";
// The mark of a batch that was rolled back (JSON Lines: its kind and the
// member "batch"; SQL: the comment followed by the batch).
inline constexpr char kKindRolledBack[] = "rolled_back";
inline constexpr char kSQLRolledBackMark[] = "-- kelp-otter rolled back batch: ";

// The longest line of a backup file, line feed excluded: as much as one row
// can hold on any of the databases (a MySQL packet, a PostgreSQL value). The
// writers refuse a longer record before the change it describes is made,
// and restore reads lines up to this length.
inline constexpr size_t kMaxLineBytes = size_t{1} << 30;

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
  // Dedupe ("group_columns"): the columns on which the removed row and the
  // row kept in its stead are equal; they make the record's after-image.
  // No columns: every column of Before.
  std::vector<std::string> GroupColumns;
};

// The declared types of the changed table's columns, under their names
// trimmed and lower-cased. A literal of a value follows its column's type
// where the dialect asks for it (Dialect::Literal): SQL Server's datetime
// reads no more than three digits of a second's fraction from a text.
using ColumnTypes = std::map<std::string, datasource::ColumnType, std::less<>>;

// How a record's change shows in the table: the rows that Where finds are
// at least one ("present": an inserted or updated row), none ("absent": a
// deleted row), or exactly one ("one": the row a dedupe kept of a group;
// while the removal has not committed, the group holds the kept row and
// every removed one).
struct AfterImage {
  std::string Expect;
  std::string Where;
};
inline constexpr char kExpectPresent[] = "present";
inline constexpr char kExpectAbsent[] = "absent";
inline constexpr char kExpectOne[] = "one";

// The after-image of a record in the dialect's literals, each written
// for its column's type when `types` names it.
Result<AfterImage> AfterImageOf(const datasource::Dialect& dialect, const Record& record,
                                const ColumnTypes* types = nullptr);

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
  // Writes one record. The first Write creates the folders (0755) and
  // creates the file (0666, before the process mask), refusing anything
  // already at the path, and opens it with the mark of no committed batch. A blank path writes
  // nothing and succeeds.
  virtual Result<void> Write(const Record& record) = 0;
  // Puts every record written so far on disk.
  virtual Result<void> Sync() = 0;
  // Marks that `batches` write batches have committed so far, on disk when
  // this returns. Nothing is written while the file was never opened.
  virtual Result<void> MarkCommitted(int64_t batches) = 0;
  // Marks that batch `batch` (from 1), whose records are every record
  // written since the last mark, is about to be applied and committed, on
  // disk when this returns. Nothing is written while the file was never
  // opened.
  virtual Result<void> MarkCommitting(int64_t batch) = 0;
  // Marks that batch `batch`, marked as about to commit, was rolled back
  // (the run knows it did not commit), on disk when this returns. Nothing
  // is written unless that batch is the one last marked as about to commit.
  virtual Result<void> MarkRolledBack(int64_t batch) = 0;
  // The columns of the table that the database fills itself. From now on
  // every record leaves out what no statement can write back: the values
  // of computed columns (the database computes them again from the row),
  // and in an update the always-identity columns that are not key columns
  // (an identity can never be updated, so a sync never changed them).
  void SetGeneratedColumns(const std::vector<datasource::GeneratedColumn>& columns);
  // For a run that failed: closes the writer and removes its file when this
  // writer created it and no mark of a batch about to commit ever reached
  // the disk, so that no write its records would undo can have been made
  // (a first record or mark that found the disk full, a failure before the
  // first batch was applied). Such a file undoes nothing and would only
  // make the run's own rerun refuse the path. True when it removed it.
  Result<bool> RemoveIfUnused();

  // A test seam for the window between a batch's COMMIT and its mark,
  // called with the batch count just before the mark is written. Null in
  // the shipped program: only the test build of the program
  // (cmd/kelpotter/testing/kill_at_commit_mark.cpp) sets it, before main,
  // so no thread ever sees it change.
  static inline void (*before_commit_mark)(int64_t batches) = nullptr;
  // The table's columns as its catalogue declares them: from now on each
  // literal of an undo statement and of a record's after-image is written
  // for its column's type.
  void SetColumnTypes(const std::vector<datasource::CatalogueColumn>& columns);

 protected:
  static void BeforeCommitMark(int64_t batches) {
    if (before_commit_mark != nullptr) before_commit_mark(batches);
  }
  // Kept by the writers: the path of the file they created, and whether a
  // mark of a batch about to commit reached the disk.
  std::string created_;
  bool marked_ = false;
  // The record without the values that cannot be written back.
  const Record& Writable(const Record& record);
  // Whether the record's Before holds a value of an always-identity column.
  bool CarriesIdentity(const Record& record) const;
  const ColumnTypes* column_types() const { return &types_; }

 private:
  ColumnTypes types_;
  std::vector<std::string> computed_;  // lower-cased
  std::vector<std::string> identity_;  // lower-cased
  Record writable_;
};

class DurableFile;

// One compact JSON object per line. The driver is that of the changed
// table's database (see EncodeRecordLine).
class JSONLWriter final : public Writer {
 public:
  JSONLWriter(std::string_view path, config::Driver driver);
  ~JSONLWriter() override;
  Result<void> Close() override;
  std::string ExistingPath() const override;
  Result<void> Write(const Record& record) override;
  Result<void> Sync() override;
  Result<void> MarkCommitted(int64_t batches) override;
  Result<void> MarkCommitting(int64_t batch) override;
  Result<void> MarkRolledBack(int64_t batch) override;

 private:
  Result<void> Open(const Record& first);
  int64_t records_ = 0;  // written since the last mark
  int64_t committing_ = 0;  // the batch last marked as about to commit, until its next mark
  std::string path_;
  config::Driver driver_;
  std::string mode_, table_;  // of the first record: the marks name them too
  std::unique_ptr<DurableFile> file_;
};

// One undo statement per line, in the dialect of the driver.
class SQLWriter final : public Writer {
 public:
  SQLWriter(std::string_view path, config::Driver driver);
  ~SQLWriter() override;
  Result<void> Close() override;
  std::string ExistingPath() const override;
  Result<void> Write(const Record& record) override;
  Result<void> Sync() override;
  Result<void> MarkCommitted(int64_t batches) override;
  Result<void> MarkCommitting(int64_t batch) override;
  Result<void> MarkRolledBack(int64_t batch) override;

  config::Driver driver() const { return driver_; }

 private:
  int64_t records_ = 0;  // statements written since the last mark
  int64_t committing_ = 0;  // as in JSONLWriter
  std::string path_;
  config::Driver driver_;
  const datasource::Dialect& dialect_;
  std::unique_ptr<DurableFile> file_;
};

// A SQLWriter with the trimmed path.
std::unique_ptr<SQLWriter> NewSQLWriter(std::string_view path, config::Driver driver);

// "backup file PATH already exists; it may hold the only undo of an earlier
// run: move it or name another file".
Error BackupFileExists(std::string_view path);

// Refuses a backup path (trimmed; blank passes) where anything exists, a
// file empty or not, a folder or a link: a run checks it before it reads
// or writes anything, and the writers' exclusive create catches a run that
// took the path meanwhile.
Result<void> CheckBackupPathFree(std::string_view path);

// NewSQLWriter(path, driver) or a JSONLWriter on the trimmed path and the
// driver. Touches no file.
std::unique_ptr<Writer> OpenWriter(config::BackupFormat format, std::string_view path,
                                   config::Driver driver);

// The JSON Lines form of one record, without the line feed, its check
// built in the dialect of the driver. Fails, naming
// the column, for a value that JSON cannot carry unchanged: a text or byte
// that is not valid UTF-8, a NaN or an infinity, an instant whose year has
// not four digits. A byte string is written in bytea's hex form ("\\x" and
// two digits a byte) for every driver, and its column is named in the
// record's "bytes" member, so that restore binds exactly those bytes back.
// (Files written before that member held a non-PostgreSQL byte string as
// the text of its bytes, and restore still reads them so.)
Result<std::string> EncodeRecordLine(const Record& record, config::Driver driver,
                                     const ColumnTypes* types = nullptr);

// The JSON Lines commit mark, without the line feed.
std::string CommitMarkLine(std::string_view mode, std::string_view table, int64_t batches);
// The JSON Lines mark of a rolled-back batch, without the line feed.
std::string RolledBackMarkLine(std::string_view mode, std::string_view table, int64_t batch);
// The JSON Lines mark of a batch about to commit, without the line feed.
std::string CommittingMarkLine(std::string_view mode, std::string_view table, int64_t batch,
                               int64_t records);
// Checksums: every line a writer puts in a JSON Lines file, and the JSON of
// every check line of an undo SQL script, ends in the member
//   "sum":"<CRC-32 in eight lower-case hex digits>"
// over the object without that member (and, for a check line, a line feed
// and the undo statement that follows it), so that restore can tell a line
// that was changed by a byte (a flipped bit, a cut, a zero-filled region)
// from one that this program wrote. Files written before that carry none.
std::string LineSum(std::string_view text);
// The object (ending in '}') with its sum as its last member, covering it
// and, when not empty, a line feed and `also`.
std::string WithSum(std::string object, std::string_view also = {});
struct SummedLine {
  std::string covered;  // the object without its sum member
  std::string sum;      // the eight digits as written
};
// The parts of an object that ends in its sum member; nothing for one that
// does not.
std::optional<SummedLine> SplitSum(std::string_view object);

// The JSON text of an after-image: {"table":...,"expect":...,"where":...}
// (the table only when not empty).
std::string AfterImageJSON(std::string_view table, const AfterImage& image);

}  // namespace kelpotter::backup
