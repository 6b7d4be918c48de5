// The text of the undo SQL script: the statements that undo one backup
// record, in the changed database's dialect (its quoting and literals).
// Restore builds its delete by all columns from the same functions, so both
// write one form.
//
// Every statement stays on one line: line breaks and other control
// characters inside a text are written in the dialect's own escape form, and
// no literal leaves a value unquoted that the server could read as SQL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backup/backup.h"
#include "base/error.h"
#include "datasource/sql/dialect.h"
#include "datasource/value.h"

namespace kelpotter::backup {

using datasource::Dialect;

// Every function below writes each literal for its column's type when
// `types` names the column (Dialect::Literal), and as the value alone
// otherwise.

// "<quoted column> IS NULL" or "<quoted column> = <literal>".
Result<std::string> Predicate(const Dialect& dialect, std::string_view column,
                              const datasource::Value& value,
                              const ColumnTypes* types = nullptr);

// "INSERT INTO t (a, b) VALUES (1, 2);" over the values in name order
// (PostgreSQL: "... OVERRIDING SYSTEM VALUE VALUES ...", so that an always
// identity keeps its value); empty text for no values.
Result<std::string> InsertStatement(const Dialect& dialect, std::string_view table,
                                    const Values& values, const ColumnTypes* types = nullptr);

// A DELETE of exactly one row whose every column equals the values (NULL
// matched with IS NULL), so that of several identical rows only one goes:
// MySQL "... LIMIT 1", SQL Server "DELETE TOP (1) ...", PostgreSQL by the
// partition and row id of one matching row. Empty text for no values.
Result<std::string> DeleteOneRowStatement(const Dialect& dialect, std::string_view table,
                                          const Values& values,
                                          const ColumnTypes* types = nullptr);

// An INSERT in the form that keeps the value of an identity column. SQL
// Server takes one only while IDENTITY_INSERT is on for the table, so its
// form is one EXEC of the setting, the insert and the setting's end:
//   EXEC sp_executesql N'SET IDENTITY_INSERT [t] ON; INSERT ...; SET IDENTITY_INSERT [t] OFF;';
// one statement on one line, which leaves the session as it was (the
// setting ends with the EXEC's own scope, also when the insert fails). The
// other dialects' INSERT keeps the value already and is returned as given.
Result<std::string> KeepingIdentity(const Dialect& dialect, std::string_view table,
                                    const std::string& insert);

// Whether a line is an INSERT in SQL Server's keep-identity form.
bool IsKeepIdentityInsert(std::string_view line);

// The statement that undoes one record, or empty text when the record
// calls for none:
//   sync or dedupe "delete"   the INSERT of Before
//   sync "insert"             DELETE by the key columns of After, or, with
//                             no usable key, DeleteOneRowStatement of After
//   sync "update"             UPDATE of Before's non-key columns, found by
//                             the key values of Before, else of After
// A record of any other mode is an error.
Result<std::string> UndoStatement(const Dialect& dialect, const Record& record,
                                  const ColumnTypes* types = nullptr);

}  // namespace kelpotter::backup
