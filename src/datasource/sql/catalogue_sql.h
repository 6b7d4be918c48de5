// Each database's catalogue: the statements that read a table's triggers,
// indexes and columns, and how a table's WriteFacts are learnt. One object
// per database, reached through its dialect, so that the SQL client reads
// every catalogue alike and a database's catalogue rule changes here only.
//
// The three objects are constants: any number of threads may use them.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/sql/dialect.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource {

// One catalogue statement and the values of its markers, in order.
struct CatalogueQuery {
  std::string sql;
  std::vector<Value> args;
};

// Runs one catalogue statement with its markers' values.
using CatalogueRead = std::function<Result<std::unique_ptr<Rows>>(const std::string& sql,
                                                                  std::span<const Value> args)>;

struct IndexColumnRow {
  std::string name;
  std::string column;
  bool unique = false;
  bool primary = false;
};

class CatalogueSQL {
 public:
  static const CatalogueSQL& Of(const Dialect& dialect);

  CatalogueSQL(const CatalogueSQL&) = delete;
  CatalogueSQL& operator=(const CatalogueSQL&) = delete;
  virtual ~CatalogueSQL() = default;

  // The trigger names of the table, by name. SQL Server, for a table named
  // without its schema, gives the schema first and the name second.
  virtual CatalogueQuery Triggers(const IdentifierPath& path) const = 0;
  // One row per index column, by index and position, as ReadIndexRow reads
  // it.
  // A key part that is an expression (MySQL's functional key parts) is
  // given by its expression.
  virtual CatalogueQuery Indexes(const IdentifierPath& path, const ServerFacts& server) const = 0;
  // The columns that are computed or always-identity, in table order: name,
  // computed, identity-always.
  virtual CatalogueQuery GeneratedColumns(const IdentifierPath& path,
                                          const std::string& quoted) const = 0;
  // Every column with its nullability, collation and declared type.
  virtual CatalogueQuery Columns(const IdentifierPath& path, const std::string& quoted) const = 0;
  // The statement that names the columns the database stamps on every
  // write (ColumnInfo::Stamped), its one argument the quoted table; empty
  // where the type tells them.
  virtual std::string_view StampedColumns() const { return {}; }
  // The statement that reads the session's limit on a statement's bytes;
  // empty where the database has none to read.
  virtual std::string_view StatementByteLimit() const { return {}; }
  // The statement that reads the session's sql_mode; empty where the
  // database has none.
  virtual std::string_view SQLMode() const { return {}; }

  // Whether the trigger and index rows of the table begin with its schema:
  // SQL Server's do for a table named without one.
  virtual bool NamesSchemaFirst(const IdentifierPath&) const { return false; }
  // One row of the index read: the index's name (schema-qualified where the
  // rows name the schema), its column at that position, and whether the
  // index is unique and is the primary key.
  virtual Result<IndexColumnRow> ReadIndexRow(std::span<const Value> cells,
                                              const IdentifierPath& path) const;
  // The declared type of one column read by Columns, and whether its
  // collation orders byte by byte; a column whose collation is the
  // database's default gets the locale in its place.
  virtual Result<void> ReadColumnType(std::span<const Value> cells, CatalogueColumn& c) const = 0;

  // Whether TableWriteFacts learns anything here; where not, all is false.
  virtual bool LearnsWriteFacts() const { return true; }
  // Whether the key names fold case (a quoted "ID" is then the same as id).
  virtual bool FoldsNames() const { return false; }
  // The table's WriteFacts read from the catalogue; the table comes as the
  // operator named it, and as the catalogue finds it (CataloguePath).
  virtual Result<WriteFacts> ReadWriteFacts(const CatalogueRead& read, const std::string& table,
                                            const IdentifierPath& path, const ServerFacts& server,
                                            const Strings& keys) const = 0;

 protected:
  explicit CatalogueSQL(const Dialect& dialect) : dialect_(dialect) {}
  const Dialect& dialect_;
};

// One cell of a catalogue row; a row short of it is an error.
inline Result<Value> Cell(std::span<const Value> row, size_t i) {
  if (i >= row.size()) {
    return Fail(
        fmt::format("sql: expected {} destination arguments, got {} columns", i + 1, row.size()));
  }
  return row[i];
}

// Hands every row of a catalogue read to each, in order, and closes the
// rows; the first error, of the read or of each, ends the read with it.
// Callers put the lambda in parentheses, so that the commas of its body
// do not split the argument of KO_TRY.
template <typename Each>
Result<void> ForEachRow(Rows& rows, Each each) {
  while (true) {
    KO_TRY(bool more, rows.Next());
    if (!more) break;
    KO_TRY(each(rows.Current()));
  }
  (void)rows.Close();
  return {};
}

}  // namespace kelpotter::datasource
