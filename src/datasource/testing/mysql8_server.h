// A model of what a MySQL 8.0/8.4 server answers where it differs from
// MariaDB, for the recording fake (FakeDriver::SetResponder): its
// information_schema views as the reference manual defines them, read by a
// small evaluator of the SELECT statements the catalogue reads write, and
// the refusals of sql_require_primary_key. No MySQL server runs here; the
// model stands in for one where MariaDB, which the live tests reach,
// behaves otherwise:
//   - COLUMNS has no IS_GENERATED; GENERATION_EXPRESSION is '' for an
//     ordinary column; COLUMN_DEFAULT shows a literal default as its bare
//     text (abc, not 'abc') and NULL for none; EXTRA marks an expression
//     default (CURRENT_TIMESTAMP included) DEFAULT_GENERATED.
//   - STATISTICS has EXPRESSION; a functional key part shows NULL in
//     COLUMN_NAME and its expression there.
//   - The session's sql_mode refuses zero dates (MySQL 8's default).
//   - With sql_require_primary_key on, CREATE [TEMPORARY] TABLE without a
//     primary key fails with ERROR 3750.
// A view column the manual does not list fails as the server fails:
// ERROR 1054, Unknown column.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datasource/testing/fake_driver.h"

namespace kelpotter::datasource::testing {

struct Model8Column {
  std::string name;
  std::string column_type;  // "varchar(20)", "int", "timestamp"
  bool nullable = true;
  // As COLUMN_DEFAULT shows it: the bare text of a literal, an
  // expression's text; nullopt for none (and for DEFAULT NULL).
  std::optional<std::string> default_value;
  std::string extra;  // "auto_increment", "DEFAULT_GENERATED", ...
  std::string generation_expression;
  std::string collation;  // empty for a column without texts
};

struct Model8KeyPart {
  std::string column;      // empty for a functional part
  std::string expression;  // a functional part's, as EXPRESSION shows it
  std::optional<int64_t> sub_part;
};

struct Model8Index {
  std::string name;
  bool unique = false;
  std::vector<Model8KeyPart> parts;
};

struct Model8Table {
  std::string schema;
  std::string name;
  std::string engine = "InnoDB";
  std::vector<Model8Column> columns;
  std::vector<Model8Index> indexes;
};

class MySQL8Server {
 public:
  std::string version = "8.0.36";
  std::string database = "app";  // the connection's current database
  bool require_primary_key = false;
  // The session's mode: MySQL 8's default as the tool's sessions keep it
  // (NO_ZERO_DATE and NO_ZERO_IN_DATE among them).
  std::string sql_mode =
      "STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
      "ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_VALUE_ON_ZERO,NO_ENGINE_SUBSTITUTION";
  std::vector<Model8Table> tables;

  // The answer to one statement, or nullopt for one the model leaves to
  // the fake's script.
  std::optional<Reply> Answer(const std::string& sql, std::span<const Value> args) const;

  // Makes `fake` answer as this server; the server must outlive it.
  void Serve(FakeDriver& fake) const;
};

}  // namespace kelpotter::datasource::testing
