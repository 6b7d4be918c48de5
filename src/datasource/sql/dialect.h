// What each database's SQL text looks like: one Dialect object per database,
// the one place that knows its name rules, quoting, bind markers, row
// limits and literals. The SQL client, the undo-SQL writer and restore all
// write their statements through it, so that a name refused by one is
// refused by all and a literal the writer makes is the one a reader reads.
//
// The three objects are constants: any number of threads may use them.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/kinds.h"
#include "datasource/column_info.h"
#include "datasource/rules.h"
#include "datasource/value.h"

namespace kelpotter::datasource {

class Dialect final : public DatabaseRules {
 public:
  using Id = Database;

  static const Dialect& Postgres();
  static const Dialect& MySQL();
  static const Dialect& SQLServer();
  static const Dialect& ForDriver(config::Driver driver);

  Dialect(const Dialect&) = delete;
  Dialect& operator=(const Dialect&) = delete;
  bool operator==(const Dialect& other) const { return this == &other; }

  Id id() const { return id_; }
  Database Which() const override { return id_; }
  // The driver name: "postgres", "mysql", "sqlserver".
  std::string_view Driver() const override { return driver_; }
  // The database's name in messages: "PostgreSQL", "MySQL", "SQL Server".
  std::string_view Name() const { return name_; }

  // ValidateIdentifierPath, and then every part within the database's
  // identifier limit: PostgreSQL silently truncates a longer name, so a
  // read or write would reach another table or column than the one named.
  Result<void> ValidateName(std::string_view name, std::string_view label) const;

  // Each "."-separated part wrapped whole in the dialect's quotes
  // (double quotes, backquotes, square brackets), empty parts included.
  // The quote character inside a part is not escaped: only a name that
  // ValidateName accepted may be passed.
  std::string QuoteIdentifierPath(std::string_view name) const;
  // The same for a name that nothing has checked yet (a backup record's):
  // a part that is not an ASCII identifier, or is longer than the limit,
  // is refused, so that no name can close its quotes or reach another
  // table; the error names it.
  Result<std::string> QuoteCheckedIdentifierPath(std::string_view name) const;

  // The marker of bind parameter n (from 1): "$n", "?" or "@pn".
  std::string Placeholder(int n) const;
  // SQL Server limits a read by "SELECT TOP n"; the others by a trailing
  // " LIMIT n".
  bool LimitsWithTop() const { return id_ == Id::kSQLServer; }

  // Put between "INSERT INTO t (...) " and "VALUES": PostgreSQL takes the
  // value of a GENERATED ALWAYS identity only in its override form, which
  // changes nothing for any other column. Empty elsewhere.
  std::string_view InsertOverride() const;
  // A count of a whole table: SQL Server's COUNT(*) is an INT and fails
  // past 2,147,483,647 rows, COUNT_BIG(*) a BIGINT.
  std::string_view CountAll() const;
  // An INSERT in the form that keeps the value of an identity column. SQL
  // Server takes one only while IDENTITY_INSERT is on for the table:
  //   SET IDENTITY_INSERT [t] ON; <insert>; SET IDENTITY_INSERT [t] OFF
  // The other dialects' INSERT keeps the value already and is returned as
  // given. The table comes quoted, the insert without its final ";".
  std::string KeepingIdentity(std::string_view quoted_table, std::string_view insert) const;

  // The literal of one value, which the database reads back to that value:
  //   null                NULL
  //   boolean             TRUE/FALSE (SQL Server 1/0)
  //   integers            decimal digits
  //   floating point      the shortest text that reads back to the same
  //                       value; PostgreSQL quoted (so that the column's own
  //                       type reads it, 'NaN' and 'Infinity' included),
  //                       MySQL and SQL Server in exponent form (a double
  //                       literal); NaN and infinities are an error there
  //   text, other kinds   a string literal: PostgreSQL '...' or E'...' with
  //                       escapes, MySQL '...' with quotes doubled and
  //                       backslash escapes, SQL Server N'...' joined with
  //                       NCHAR(n) for control characters; text that is not
  //                       valid UTF-8 (the row model's form of a binary
  //                       column), and on PostgreSQL text holding NUL, as a
  //                       byte string
  //   byte string         PostgreSQL E'\\x..', MySQL X'..', SQL Server 0x..
  //   instant             in UTC: PostgreSQL 'YYYY-MM-DD HH:MM:SS.f+00'
  //                       (" BC" for years before 1), MySQL the same without
  //                       zone, SQL Server 'YYYY-MM-DDTHH:MM:SS.f'
  // No literal spans lines: line breaks are written in escape form.
  Result<std::string> Literal(const Value& value) const;
  // The same, written for a column of the declared type (nullptr: not
  // known). SQL Server reads a moment's text into the column's own type,
  // and its datetime and smalldatetime take no more than three digits of a
  // second's fraction (Msg 241 beyond): there an instant is written at the
  // column's precision, the value rounded as the column stores it
  // (datetime to 1/300 s in three digits, smalldatetime to the minute,
  // datetime2(n) and datetimeoffset(n) to n digits), trailing zeros
  // dropped. Every other value and dialect is written as by Literal(value).
  Result<std::string> Literal(const Value& value, const ColumnType* column) const;

  // The DELETE of exactly one of the rows that the condition selects, so
  // that of several identical rows only one goes: MySQL "... LIMIT 1;", SQL
  // Server "DELETE TOP (1) ...;", PostgreSQL by the partition and row id of
  // one matching row. The table comes quoted.
  std::string DeleteOneRowStatement(std::string_view quoted_table, std::string_view where) const;

  // The statements that make a session read the literals above as they
  // were written, whatever the server, database or user default: the
  // character set, zoneless instants in UTC, backslashes in texts as
  // escapes (MySQL) or as plain characters (PostgreSQL), and no mode that
  // turns an empty text into NULL or changes how the text reads. One
  // statement a line, in the order given; none on SQL Server.
  std::span<const std::string_view> SessionStatements() const;
  // Whether a line is one of the session statements of any dialect, this
  // build's or the single MySQL statement that earlier scripts began with.
  static bool IsSessionStatement(std::string_view line);
  // The dialect whose session statements hold the line, or nullptr.
  static const Dialect* SessionDialectOf(std::string_view line);

  // MySQL: the sql_mode expression every session of the tool takes, read
  // from the session's mode as the server gave it. The server's choice of
  // what it accepts stays (the strict modes, zero and invalid dates,
  // division by zero, engine substitution), STRICT_ALL_TABLES and
  // NO_AUTO_VALUE_ON_ZERO (a 0 written stays 0) are added, and every other
  // mode goes: each of them changes a value read or written, or how a
  // statement's text reads (EMPTY_STRING_IS_NULL, PAD_CHAR_TO_FULL_LENGTH,
  // ANSI_QUOTES, NO_BACKSLASH_ESCAPES, PIPES_AS_CONCAT, TIME_ROUND_FRACTIONAL,
  // ORACLE and the other compound modes, ...), or one the server adds later.
  // The text itself reads the same under every mode.
  static std::string_view MySQLSessionMode();

  // Whether a line holds at most one statement: no ";" outside the
  // dialect's string literals, quoted identifiers and comments, except at
  // its end (blanks and comments may follow). PostgreSQL's dollar-quoted
  // strings and E'' escapes, MySQL's backslash escapes and double-quoted
  // strings, and SQL Server's bracketed names are read as the server reads
  // them.
  bool IsSingleStatement(std::string_view line) const;

  // Whether a line is exactly one statement in the form the undo writers
  // give it: every quoted run closed, no comment, and its one ";" outside
  // quotes as its last byte. A line cut short, two lines run together or a
  // statement followed by anything fails.
  bool IsWholeStatement(std::string_view line) const;

  // Text types whose equality follows a collation: under a case-insensitive
  // or PAD SPACE collation "a" equals "A" and "x " equals "x", so a key or
  // a value of such a column is compared by its bytes as well. `type` is
  // the upper-cased name the schema read reports. PostgreSQL's char(n) is
  // not among them: its comparison ignores trailing blanks by definition,
  // and its text form drops them.
  bool IsCollatedText(std::string_view type) const;
  // PostgreSQL types without an equality operator (or with one that
  // compares areas), compared by their text form. None elsewhere.
  bool ComparesAsText(std::string_view type) const;

  // The condition by which a write finds exactly the row a plan read: a key
  // column equal to its value (text keys by their bytes as well), and a
  // column still holding the value read, NULL-safe (text by its bytes).
  // `column` comes quoted; `value` gives the text that stands for the value
  // (a marker, or a derived table's column) and is called once for each
  // place the value takes, in order, since a condition may name it twice.
  std::string KeyCondition(std::string_view column, std::string_view type,
                           const std::function<std::string()>& value) const;
  std::string ImageCondition(std::string_view column, std::string_view type,
                             const std::function<std::string()>& value) const;
  // ImageCondition for a value known when the condition is built, in a
  // form the column's index answers: "IS NULL" for NULL, else the plain
  // equality first (text by its bytes as well). PostgreSQL cannot look an
  // IS NOT DISTINCT FROM up in a btree index, nor MySQL a comparison of
  // converted bytes. SQL Server compares its texts (text, ntext and xml
  // among them) under a binary collation and by their length, images and
  // binary strings by their bytes.
  std::string ValueCondition(std::string_view column, std::string_view type, bool is_null,
                             const std::function<std::string()>& value) const;

  // How the columns store what a sync writes (DatabaseRules):
  //                    flag column             NaN, infinities  date-times
  //   PostgreSQL       boolean; BIT as text    kept             keep the offset
  //   MySQL            0 and 1 always          refused          wall clock; a
  //                                                             DATE or DATETIME
  //                                                             is found by its
  //                                                             own text only
  //   SQL Server       BIT as boolean          refused          keep the offset
  // A flag column outside the boolean family holds 0 and 1 everywhere.
  StoredFlag FlagStorage(std::string_view normal_type, bool boolean_family) const override;
  bool StoresNonFiniteFloats() const override { return id_ == Id::kPostgres; }
  bool DateTimesKeepNoOffset() const override { return id_ == Id::kMySQL; }
  bool MatchesDatesByColumnText() const override { return id_ == Id::kMySQL; }

 private:
  Dialect(Id id, std::string_view driver, std::string_view name, char open, char close,
          size_t name_limit, std::string_view limit_unit)
      : id_(id),
        driver_(driver),
        name_(name),
        open_(open),
        close_(close),
        name_limit_(name_limit),
        limit_unit_(limit_unit) {}

  Result<void> CheckPartLengths(std::string_view name, std::string_view label) const;

  Id id_;
  std::string_view driver_;
  std::string_view name_;
  char open_;
  char close_;
  // The longest identifier part the database keeps whole, and what it
  // counts (validated names are ASCII: bytes and characters count alike).
  size_t name_limit_;
  std::string_view limit_unit_;
};

// SQL text scanning, shared by the dialects and by the checks of
// statements read back from an undo file.
// A byte that may stand in an unquoted name (bytes of UTF-8 sequences too).
bool IsWordChar(char c);
// The end of a quoted run that starts at `open` (the quote itself) and in
// which a doubled closing quote stands for itself; `backslash` escapes the
// next character. npos when it never ends.
size_t QuotedEnd(std::string_view s, size_t open, char close, bool backslash);

}  // namespace kelpotter::datasource
