/*
 * Turns backup records into undo SQL and appends them to a script that can be replayed.
 * UndoStatement picks a statement shape from a record's mode and kind, and the clause helpers
 * quote names and literals through the dialect; empty text from them means "nothing to say", which
 * is no error. AfterImageOf builds the matching condition on the changed row from the same
 * helpers. SQLWriter creates its file at the first Write, and around each batch MarkCommitting
 * comes before MarkCommitted or MarkRolledBack, sharing the record count and the open batch
 * number.
 */
#include "backup/sql.h"

#include <fmt/format.h>

#include <set>

#include "backup/durable_file.h"
#include "backup/internal.h"
#include "base/strings.h"

namespace kelpotter::backup {
namespace {

using datasource::Value;
using datasource::Dialect;

Error InTable(std::string_view table, const Error& err) {
  return Wrap(fmt::format("undo SQL for table {}", base::Quote(table)), err);
}

// Only literal failures get this layer; a refused column name is reported under the table alone.
Error InColumn(std::string_view column, const Error& err) {
  return Wrap(fmt::format("column {}", base::Quote(column)), err);
}

// The literal of a value for its column's type, where `types` names it.
Result<std::string> LiteralFor(const Dialect& d, std::string_view column, const Value& v,
                               const ColumnTypes* types) {
  // Stays null without `types` or without an entry for the column, and the literal is then formed
  // from the value alone.
  const datasource::ColumnType* type = nullptr;
  if (types != nullptr) {
    // The lookup trims and lower-cases the name, so the keys of `types` must be in that form to be
    // found.
    if (auto it = types->find(base::TrimLower(column)); it != types->end()) type = &it->second;
  }
  auto lit = d.Literal(v, type);
  if (!lit) return Fail(InColumn(column, lit.error()));
  return lit;
}

// WHERE text over the key columns, or empty when one is missing.
Result<std::string> KeyWhere(const Dialect& d, const std::vector<std::string>& keys,
                             const Values& values, const ColumnTypes* types) {
  if (keys.empty() || values.empty()) return std::string();
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = values.find(keys[i]);
    // All key columns or none: with keys (a, b) and a value for a only, "a = 1" could match
    // several rows, so the callers get empty text and choose another way.
    if (it == values.end()) return std::string();
    if (i > 0) out += " AND ";
    KO_TRY(std::string p, Predicate(d, keys[i], it->second, types));
    out += p;
  }
  return out;
}

// Joins a predicate for every value, NULLs included; no values give empty text, which callers must
// not put after WHERE.
Result<std::string> AllColumnsWhere(const Dialect& d, const Values& values,
                                    const ColumnTypes* types) {
  std::string out;
  for (const auto& [column, value] : values) {
    if (!out.empty()) out += " AND ";
    KO_TRY(std::string p, Predicate(d, column, value, types));
    out += p;
  }
  return out;
}

// Assigns the old values back, leaving out key columns, whose names are compared in lower case.
// NULL goes through LiteralFor here, not Predicate, because an assignment needs "= NULL" and not
// "IS NULL".
Result<std::string> SetClause(const Dialect& d, const Values& before,
                              const std::vector<std::string>& keys, const ColumnTypes* types) {
  std::set<std::string, std::less<>> key_set;
  for (const auto& k : keys) key_set.insert(base::TrimLower(k));
  std::string out;
  for (const auto& [column, value] : before) {
    if (key_set.contains(base::ToLower(column))) continue;
    KO_TRY(std::string name, d.QuoteCheckedIdentifierPath(column));
    KO_TRY(std::string lit, LiteralFor(d, column, value, types));
    if (!out.empty()) out += ", ";
    out += name + " = " + lit;
  }
  return out;
}

// Kinds are matched exactly, so "Delete" falls through to empty text.
Result<std::string> SyncUndo(const Dialect& d, const Record& r, const ColumnTypes* types) {
  if (r.Kind == "delete") return InsertStatement(d, r.Table, r.Before, types);
  if (r.Kind == "insert") {
    KO_TRY(std::string where, KeyWhere(d, r.KeyColumns, r.After, types));
    if (where.empty()) return DeleteOneRowStatement(d, r.Table, r.After, types);
    KO_TRY(std::string table, d.QuoteCheckedIdentifierPath(r.Table));
    return fmt::format("DELETE FROM {} WHERE {};", table, where);
  }
  if (r.Kind == "update") {
    KO_TRY(std::string set, SetClause(d, r.Before, r.KeyColumns, types));
    KO_TRY(std::string where, KeyWhere(d, r.KeyColumns, r.Before, types));
    // Before may hold only the compared columns: with Before {name} and After {id, name}, the key
    // value 1 comes from After.
    if (where.empty()) {
      KO_TRY(where, KeyWhere(d, r.KeyColumns, r.After, types));
    }
    // Without assignments there is nothing to put back, and without a key the row cannot be
    // singled out, so neither case yields a statement.
    if (set.empty() || where.empty()) return std::string();
    KO_TRY(std::string table, d.QuoteCheckedIdentifierPath(r.Table));
    return fmt::format("UPDATE {} SET {} WHERE {};", table, set, where);
  }
  return std::string();
}

}  // namespace

Result<std::string> Predicate(const Dialect& d, std::string_view column, const Value& v,
                              const ColumnTypes* types) {
  KO_TRY(std::string name, d.QuoteCheckedIdentifierPath(column));
  // Must come before the literal is built: in SQL "= NULL" is never true, so such a predicate
  // would match no row.
  if (v.is_null()) return name + " IS NULL";
  KO_TRY(std::string lit, LiteralFor(d, column, v, types));
  return name + " = " + lit;
}

Result<std::string> InsertStatement(const Dialect& d, std::string_view table,
                                    const Values& values, const ColumnTypes* types) {
  if (values.empty()) return std::string();
  KO_TRY(std::string quoted, d.QuoteCheckedIdentifierPath(table));
  std::string names, literals;
  // Names and literals grow in the same pass, which keeps the nth literal under the nth column.
  for (const auto& [column, value] : values) {
    KO_TRY(std::string name, d.QuoteCheckedIdentifierPath(column));
    KO_TRY(std::string lit, LiteralFor(d, column, value, types));
    if (!names.empty()) {
      names += ", ";
      literals += ", ";
    }
    names += name;
    literals += lit;
  }
  return fmt::format("INSERT INTO {} ({}) {}VALUES ({});", quoted, names, d.InsertOverride(),
                     literals);
}

Result<std::string> DeleteOneRowStatement(const Dialect& d, std::string_view table,
                                          const Values& values, const ColumnTypes* types) {
  if (values.empty()) return std::string();
  KO_TRY(std::string quoted, d.QuoteCheckedIdentifierPath(table));
  KO_TRY(std::string where, AllColumnsWhere(d, values, types));
  return d.DeleteOneRowStatement(quoted, where);
}

namespace {
// Must stay equal to the start of what KeepingIdentity builds, its EXEC prefix followed by the
// dialect's setting, or IsKeepIdentityInsert stops recognising these lines.
constexpr std::string_view kKeepIdentityHead = "EXEC sp_executesql N'SET IDENTITY_INSERT ";
}  // namespace

Result<std::string> KeepingIdentity(const Dialect& d, std::string_view table,
                                    const std::string& insert) {
  if (d != Dialect::SQLServer() || insert.empty()) return insert;
  KO_TRY(std::string quoted, d.QuoteCheckedIdentifierPath(table));
  std::string_view body = insert;
  // The dialect's form puts its own semicolon after the insert, so the statement's own one is
  // taken off first.
  if (body.ends_with(';')) body.remove_suffix(1);
  const std::string batch = d.KeepingIdentity(quoted, body) + ";";
  // The batch goes to sp_executesql as one N'' text: its quotes doubled.
  std::string out = "EXEC sp_executesql N'";
  out.reserve(out.size() + batch.size() + 16);
  for (char c : batch) {
    // Literals inside the insert are already quoted, so they double once more: N'O''Brien' becomes
    // N''O''''Brien''.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "';";
  return out;
}

bool IsKeepIdentityInsert(std::string_view line) { return line.starts_with(kKeepIdentityHead); }

// Builds the condition that describes the table after the recorded change, with the expectation
// for it: one row, present or absent. Dedupe is decided by mode before the kind is looked at.
Result<AfterImage> AfterImageOf(const Dialect& d, const Record& r, const ColumnTypes* types) {
  AfterImage image;
  if (r.Mode == kModeDedupe) {
    Values group;
    // Without group columns the whole row identifies its duplicates; otherwise only the group
    // columns that Before holds take part.
    if (r.GroupColumns.empty()) {
      group = r.Before;
    } else {
      for (const auto& c : r.GroupColumns) {
        if (auto it = r.Before.find(c); it != r.Before.end()) group.insert(*it);
      }
    }
    // The run's row filter is no part of it: restore runs no SQL text
    // that a file hands it.
    KO_TRY(image.Where, AllColumnsWhere(d, group, types));
    image.Expect = kExpectOne;
  } else if (r.Kind == "insert") {
    KO_TRY(image.Where, KeyWhere(d, r.KeyColumns, r.After, types));
    // With no usable key the row is described by all its values instead.
    if (image.Where.empty()) {
      KO_TRY(image.Where, AllColumnsWhere(d, r.After, types));
    }
    image.Expect = kExpectPresent;
  } else if (r.Kind == "delete") {
    KO_TRY(image.Where, KeyWhere(d, r.KeyColumns, r.Before, types));
    if (image.Where.empty()) {
      KO_TRY(image.Where, AllColumnsWhere(d, r.Before, types));
    }
    image.Expect = kExpectAbsent;
  } else if (r.Kind == "update") {
    // The row found by its key with the new values of the columns the
    // update compared (those Before holds); the other columns of After
    // were never written.
    KO_TRY(image.Where, KeyWhere(d, r.KeyColumns, r.Before, types));
    if (image.Where.empty()) {
      KO_TRY(image.Where, KeyWhere(d, r.KeyColumns, r.After, types));
    }
    std::set<std::string, std::less<>> key_set;
    for (const auto& k : r.KeyColumns) key_set.insert(base::TrimLower(k));
    for (const auto& [column, _] : r.Before) {
      if (key_set.contains(base::TrimLower(column))) continue;
      auto it = r.After.find(column);
      // A compared column that After lacks adds no condition: key id = 7 with an empty After
      // leaves just "[id] = 7".
      if (it == r.After.end()) continue;
      KO_TRY(std::string p, Predicate(d, column, it->second, types));
      if (!image.Where.empty()) image.Where += " AND ";
      image.Where += p;
    }
    image.Expect = kExpectPresent;
  }
  // Also reached by a kind that no branch above handles, since its condition was never filled.
  if (image.Where.empty()) {
    return Fail(InTable(r.Table, Error(fmt::format("a {} record without values has no after-image",
                                                  base::Quote(r.Kind)))));
  }
  return image;
}

// Adds the table to errors from building a statement; an unsupported mode is refused before that
// and names only the mode.
Result<std::string> UndoStatement(const Dialect& d, const Record& r, const ColumnTypes* types) {
  Result<std::string> out;
  if (r.Mode == kModeSync) {
    out = SyncUndo(d, r, types);
  } else if (r.Mode == kModeDedupe) {
    out = r.Kind == "delete" ? InsertStatement(d, r.Table, r.Before, types) : std::string();
  } else {
    return Fail(fmt::format("unsupported SQL backup record mode {}", base::Quote(r.Mode)));
  }
  if (!out) return Fail(InTable(r.Table, out.error()));
  return out;
}

// Trimming turns a blank path into an empty one, with which Write succeeds and does nothing.
SQLWriter::SQLWriter(std::string_view path, config::Driver driver)
    : path_(base::TrimSpace(path)), driver_(driver), dialect_(Dialect::ForDriver(driver)) {}
SQLWriter::~SQLWriter() = default;

std::unique_ptr<SQLWriter> NewSQLWriter(std::string_view path, config::Driver driver) {
  return std::make_unique<SQLWriter>(path, driver);
}

Result<void> SQLWriter::Write(const Record& full) {
  if (path_.empty()) return {};
  const Record& record = Writable(full);
  // Opened before the record is looked at: a record that yields no
  // statement still leaves the script behind, with its opening lines.
  if (!file_) {
    // Create refuses a path that is already taken, and the early return then leaves created_
    // unset, so an earlier run's file is never noted as this writer's own.
    KO_TRY(file_, DurableFile::Create(path_));
    created_ = path_;
    std::string head;
    // Session settings come first because the literals further down are read under them; the mark
    // of 0 batches follows before any record.
    for (std::string_view s : dialect_.SessionStatements()) {
      head += s;
      head.push_back('\n');
    }
    head += kSQLCommittedMark + std::string("0\n");
    KO_TRY(file_->Append(head));
    records_ = 0;
  }
  KO_TRY(std::string statement, UndoStatement(dialect_, record, column_types()));
  // Such a record adds no line and is not counted for the batch.
  if (base::TrimSpace(statement).empty()) return {};
  // A delete is undone by an insert, which must put back the identity
  // value the row had.
  if (record.Kind == "delete" && CarriesIdentity(record)) {
    KO_TRY(statement, KeepingIdentity(dialect_, record.Table, statement));
  }
  // The record itself goes before its statement, so that restore can see
  // what the statement undoes and build every check from its values. A
  // record JSON cannot carry (a text that is no UTF-8, a year before 1)
  // leaves its statement alone, which restore then runs without them.
  KO_TRY(internal::CheckLineLength(record, statement.size()));
  std::string check;
  if (auto json = EncodeRecordLine(record, driver_, column_types())) {
    // The sum covers the JSON and the statement together, so the statement must have its final
    // form, identity wrapping included, by now.
    check = kSQLRecordMark + WithSum(std::move(*json), statement);
    KO_TRY(internal::CheckLineLength(record, check.size()));
    check.push_back('\n');
  }
  check += statement;
  check.push_back('\n');
  // Record line and statement go out in one append, and the count rises only once that succeeded.
  KO_TRY(file_->Append(check));
  ++records_;
  return {};
}

Result<void> SQLWriter::Sync() {
  if (!file_) return {};
  return file_->Sync();
}

// Ends the open batch: clearing committing_ makes a later MarkRolledBack for it do nothing. Before
// any record was written there is no file, and none is created.
Result<void> SQLWriter::MarkCommitted(int64_t batches) {
  if (!file_) return {};
  BeforeCommitMark(batches);
  KO_TRY(file_->Append(kSQLCommittedMark + std::to_string(batches) + "\n"));
  records_ = 0;
  committing_ = 0;
  return file_->Sync();
}

Result<void> SQLWriter::MarkRolledBack(int64_t batch) {
  // Only the batch announced last and still open can be rolled back: after MarkCommitting(3), a
  // call with 2 writes nothing, the first with 3 writes the mark, and a second with 3 writes
  // nothing.
  if (!file_ || committing_ != batch || batch <= 0) return {};
  KO_TRY(file_->Append(kSQLRolledBackMark + std::to_string(batch) + "\n"));
  committing_ = 0;
  return file_->Sync();
}

// Call it before the batch is applied, so that its records and this mark are synced first. The
// line carries the number of records since the last mark, as in "committing batch: 1, records: 1",
// and the count then restarts.
Result<void> SQLWriter::MarkCommitting(int64_t batch) {
  if (!file_) return {};
  KO_TRY(file_->Append(fmt::format("{}{}{}{}\n", kSQLCommittingMark, batch,
                                   kSQLCommittingRecords, records_)));
  records_ = 0;
  committing_ = batch;
  KO_TRY(file_->Sync());
  // Set only after the sync succeeded, when the announcement has been handed to the disk.
  marked_ = true;
  return {};
}

std::string SQLWriter::ExistingPath() const {
  if (path_.empty()) return "";
  // A file left by an earlier run counts too, even if this writer never opened it.
  if (file_ || PathExists(path_)) return path_;
  return "";
}

Result<void> SQLWriter::Close() {
  if (!file_) return {};
  // Moved out first, so file_ is empty even if closing fails and a second Close returns success.
  auto file = std::move(file_);
  return file->Close();
}

}  // namespace kelpotter::backup
