// Type families: from the two type names of a column alone, whether the
// types count as compatible and whether the values compare as numbers,
// calendar dates or instants instead of texts. Names only; nothing here
// reads a database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelpotter::schema {

enum class TypeFamily {
  kInteger,
  kNumeric,
  kText,
  kDate,
  kDateTime,
  kBoolean,
  kUuid,
  kBinary,
  kJson,
  kTime,
};

// Trimmed, upper-cased, cut before the first "(", trimmed again:
// " decimal (10,2) " -> "DECIMAL", "TIMESTAMP(6) WITH TIME ZONE" -> "TIMESTAMP".
std::string NormalizeType(std::string_view type);

// The family of an exact normal type name, under the names each database's
// client reports (PostgreSQL's INT4, FLOAT8, BOOL, BPCHAR, BYTEA; MariaDB's
// UNSIGNED forms, BLOB, and BOOLEAN, which it reports as TINYINT; SQL
// Server's BIT, UNIQUEIDENTIFIER, IMAGE). Names outside the table (YEAR,
// DATETIMEOFFSET, INTERVAL, ...) have none and match only a column of the
// same normal name.
std::optional<TypeFamily> FamilyOf(std::string_view normal_type);

// Both arguments already in normal form.
bool SameFamily(std::string_view left, std::string_view right);
// One is of the text family, the other a date or datetime.
bool IsTemporalTextCompatible(std::string_view left, std::string_view right);

// Names as the client reports them. Equal normal names are always
// compatible; otherwise strict mode refuses, and non-strict mode accepts the
// same family, a text/temporal pair, a boolean and a TINYINT flag column,
// and a UUID or JSON column against a text column that holds it.
bool TypesCompatible(std::string_view left, std::string_view right, bool strict);

// Each brings both names to their normal form itself.
// Integer or numeric on both sides, in any mix.
bool IsNumericComparable(std::string_view left, std::string_view right);
// Date, datetime or text on both sides, and "DATE" on at least one.
bool IsDateOnlyComparable(std::string_view left, std::string_view right);
// Datetime or text on both sides; "DATE" on either side excludes the pair.
bool IsDateTimeComparable(std::string_view left, std::string_view right);
// A boolean on one side, a boolean or TINYINT flag column on the other.
bool IsBooleanComparable(std::string_view left, std::string_view right);
// A UUID on one side, a UUID or text column on the other.
bool IsUuidComparable(std::string_view left, std::string_view right);
// A JSON document on one side, a JSON or text column on the other.
bool IsJsonComparable(std::string_view left, std::string_view right);
// TIME on both sides.
bool IsTimeComparable(std::string_view left, std::string_view right);

}  // namespace kelpotter::schema
