// One column of a table description. Kept apart from the rest of the
// datasource package because the column type rules of the configuration
// layer read it, and that layer sits below the datasource layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelpotter::datasource {

struct ColumnInfo {
  std::string Name;          // as the database reports it
  std::string DatabaseType;  // the database's type name, trimmed and upper-cased
  bool Nullable = false;
  // The database writes the column itself on every write of a row, and
  // each copy of a table holds its own values: SQL Server's GENERATED
  // ALWAYS columns (a system-versioned table's period, a ledger table's
  // transaction and sequence). A rowversion is known by its type.
  bool Stamped = false;

  bool operator==(const ColumnInfo&) const = default;
};

// What a column can hold, as the table's catalogue declares it: the bounds
// a written value must keep to be stored unchanged. A result set's column
// description does not carry them (a DECIMAL reads as DECIMAL whatever its
// scale), so they come from the catalogue alone. -1: not declared, or not
// a bound of this type.
struct ColumnType {
  std::string Text;  // the declared type as the catalogue writes it: "decimal(20,6)"
  std::string Base;  // its base name, lower case: "decimal", "timestamp", "varchar"
  int Precision = -1;       // decimal digits of an exact number
  // Digits after the point of an exact number; a negative scale rounds to
  // tens, hundreds (PostgreSQL's numeric(5,-2)).
  std::optional<int> Scale;
  int FractionDigits = -1;  // digits of a second's fraction of a time or moment
  int FloatBits = -1;       // mantissa bits of a float: 24 or 53
  // A moment kept in ticks of a minute that no power of ten makes: 18000
  // for SQL Server's datetime (1/300 s), 1 for smalldatetime.
  int64_t TicksPerMinute = -1;
  int64_t Length = -1;      // characters of a text
  int64_t ByteLength = -1;  // bytes of a text, where the database bounds those too
  bool Unsigned = false;
  // The labels of an ENUM, exactly as declared: the only texts it holds.
  std::vector<std::string> Labels;

  bool operator==(const ColumnType&) const = default;
};

}  // namespace kelpotter::datasource
