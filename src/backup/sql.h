// The text of the undo SQL script: literals that each dialect reads back to
// the value they were made from, identifier quoting, and the statements
// that undo one backup record. Restore builds its delete by all columns
// from the same functions, so both write one form.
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
#include "datasource/value.h"

namespace kelpotter::backup {

enum class Dialect { kPostgres, kMySQL, kSQLServer };

// "mysql" and "sqlserver" (trimmed, any case) name their dialect; every
// other driver name is taken as PostgreSQL.
Dialect DialectOf(std::string_view driver);

// Each "."-separated part wrapped whole in the dialect's quotes (backquotes,
// square brackets, double quotes). Only a name whose every part is an ASCII
// identifier is accepted, so that no name can close its quotes; the error
// names it.
Result<std::string> QuoteIdentifierPath(Dialect dialect, std::string_view name);

// The literal of one value:
//   null                NULL
//   boolean             TRUE/FALSE (SQL Server 1/0)
//   integers            decimal digits
//   floating point      the shortest text that reads back to the same
//                       value; PostgreSQL quoted (so that the column's own
//                       type reads it, 'NaN' and 'Infinity' included),
//                       MySQL and SQL Server in exponent form (a double
//                       literal); NaN and infinities are an error there
//   text, other kinds   a string literal: PostgreSQL '...' or E'...' with
//                       escapes, MySQL '...' with backslash escapes, SQL
//                       Server N'...' joined with NCHAR(n) for control
//                       characters; text that is not valid UTF-8 (the row
//                       model's form of a binary column), and on PostgreSQL
//                       text holding NUL, as a byte string
//   byte string         PostgreSQL E'\\x..', MySQL X'..', SQL Server 0x..
//   instant             in UTC: PostgreSQL 'YYYY-MM-DD HH:MM:SS.f+00'
//                       (" BC" for years before 1), MySQL the same without
//                       zone, SQL Server 'YYYY-MM-DDTHH:MM:SS.f'
Result<std::string> SQLLiteral(Dialect dialect, const datasource::Value& value);

// "<quoted column> IS NULL" or "<quoted column> = <literal>".
Result<std::string> Predicate(Dialect dialect, std::string_view column,
                              const datasource::Value& value);

// "INSERT INTO t (a, b) VALUES (1, 2);" over the values in name order
// (PostgreSQL: "... OVERRIDING SYSTEM VALUE VALUES ...", so that an always
// identity keeps its value); empty text for no values.
Result<std::string> InsertStatement(Dialect dialect, std::string_view table, const Values& values);

// A DELETE of exactly one row whose every column equals the values (NULL
// matched with IS NULL), so that of several identical rows only one goes:
// MySQL "... LIMIT 1", SQL Server "DELETE TOP (1) ...", PostgreSQL by the
// partition and row id of one matching row. Empty text for no values.
Result<std::string> DeleteOneRowStatement(Dialect dialect, std::string_view table,
                                          const Values& values);

// The statement that opens every undo script of the dialect and makes the
// session read the script's literals as they were written, whatever the
// client (restore, or a database's own client) set up before: MySQL's
// zoneless instants are UTC, and backslashes in texts are escapes. One
// statement on one line; empty for the dialects whose literals depend on no
// session setting.
std::string SessionStatement(Dialect dialect);

// Whether a line of an undo script holds at most one statement: no ";"
// outside the dialect's string literals, quoted identifiers and comments,
// except at its end (blanks and comments may follow). PostgreSQL's
// dollar-quoted strings and E'' escapes, MySQL's backslash escapes and
// double-quoted strings, and SQL Server's bracketed names are read as the
// server reads them.
bool IsSingleStatement(Dialect dialect, std::string_view line);

// An INSERT in the form that keeps the value of an identity column. SQL
// Server takes one only while IDENTITY_INSERT is on for the table, so its
// form is one EXEC of the setting, the insert and the setting's end:
//   EXEC sp_executesql N'SET IDENTITY_INSERT [t] ON; INSERT ...; SET IDENTITY_INSERT [t] OFF;';
// one statement on one line, which leaves the session as it was (the
// setting ends with the EXEC's own scope, also when the insert fails). The
// other dialects' INSERT keeps the value already and is returned as given.
Result<std::string> KeepingIdentity(Dialect dialect, std::string_view table,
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
Result<std::string> UndoStatement(Dialect dialect, const Record& record);

}  // namespace kelpotter::backup
