// The schema comparison of a table pair: which columns one side lacks,
// which shared columns have incompatible types, and which columns the
// engines compare row by row. The sync and doctor engines build their own
// records from the same comparison.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "datasource/column_info.h"

namespace kelpotter::diff {

struct ColumnDescriptor {
  std::string Name;
  std::string DatabaseType;
  bool Nullable = false;
  bool operator==(const ColumnDescriptor&) const = default;
};

struct TypeMismatch {
  std::string Column;  // the left column's name
  std::string LeftType;
  std::string RightType;
  bool operator==(const TypeMismatch&) const = default;
};

// What every schema check reports (compare, sync and doctor alike).
struct SchemaCheck {
  bool Match = false;
  std::vector<std::string> LeftOnly;         // sorted by bytes
  std::vector<std::string> RightOnly;        // sorted by bytes
  std::vector<TypeMismatch> TypeMismatches;  // sorted by column bytes
  // Columns the database stamps on every write (SQL Server rowversion),
  // left out of the comparison on both sides as if ignored: any two copies
  // differ in them, and no value can be written to them. Sorted by bytes.
  std::vector<std::string> DatabaseStamped;
  bool operator==(const SchemaCheck&) const = default;
};

struct SchemaDiff : SchemaCheck {
  std::vector<ColumnDescriptor> LeftColumns;   // not ignored, schema order
  std::vector<ColumnDescriptor> RightColumns;
};

// The whole outcome of one comparison. Besides the record and the compared
// columns (left names, left schema order) it gives each side's own spelling
// of the key and compared columns, so that every side's SQL names its
// columns as that side does.
struct SchemaComparison {
  SchemaDiff Diff;
  std::vector<std::string> Compared;
  std::vector<std::string> LeftKeys;       // the key columns as the left spells them
  std::vector<std::string> RightKeys;      // ... as the right spells them
  std::vector<std::string> RightCompared;  // Compared, as the right spells them
};

// Fails with "key column %q not found in left schema" (or right) for the
// first key column that a side lacks, and, before anything else, for a
// side that holds twin columns (RefuseTwinColumns).
Result<SchemaComparison> CompareSchema(const std::vector<datasource::ColumnInfo>& left,
                                       const std::vector<datasource::ColumnInfo>& right,
                                       const std::vector<std::string>& key_columns,
                                       const std::vector<std::string>& ignored_columns,
                                       bool strict_types);

// Refuses a table in which two columns share a normal name ("val" and
// "Val" in PostgreSQL): every engine matches columns by that form, so one
// of the two would stand for both, its values compared and written in
// the other's place. `the_table` ("the left table", "the table") names the
// table in the message, which names both columns.
Result<void> RefuseTwinColumns(const std::vector<datasource::ColumnInfo>& columns,
                               std::string_view the_table);

base::json::Json ToJson(const TypeMismatch& m);
base::json::Json ToJson(const ColumnDescriptor& c);
base::json::Json ToJson(const SchemaDiff& s);

// The members that every schema check reports, in this order: "match",
// then "left_only", "right_only", "type_mismatches" and "database_stamped",
// each only when not empty.
base::json::Json SchemaCheckJson(const SchemaCheck& check);

}  // namespace kelpotter::diff
