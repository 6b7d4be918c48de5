// How a MariaDB/MySQL result column becomes a typed value. One decision per
// column, made from its field description, serves both the text protocol and
// the binary (prepared statement) protocol, so that a column reads as the
// same kind and the same text on either path.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/value.h"

namespace kelpotter::datasource::mysql {

enum class CellKind : uint8_t {
  kInt,       // signed integers and YEAR
  kUint,      // unsigned integers
  kFloat32,   // FLOAT
  kFloat64,   // DOUBLE
  kText,      // character types, DECIMAL, ENUM, SET, JSON
  kBytes,     // binary strings and blobs, BIT, GEOMETRY
  kDate,      // DATE, as the server writes it
  kDateTime,  // DATETIME and TIMESTAMP, as the server writes them
  kTime,      // TIME, as the server writes it (signed, hours beyond 24)
};

struct ColumnPlan {
  CellKind kind = CellKind::kText;
  unsigned decimals = 0;  // fraction digits of a temporal column
};

ColumnPlan PlanColumn(const MYSQL_FIELD& field);
// Name, type keyword ("UNSIGNED INT", "VARCHAR", "BLOB") and nullability.
ColumnMeta DescribeColumn(const MYSQL_FIELD& field);

// The text the server's text protocol writes for a temporal value of a
// column with the given fraction digits.
std::string FormatTemporal(const MYSQL_TIME& t, CellKind kind, unsigned decimals);

// One cell of the text protocol. Numbers are read in place.
Result<Value> DecodeTextCell(CellKind kind, const char* data, size_t size);

// How a column's cells are laid out in a row of the binary protocol.
enum class WireForm : uint8_t {
  kNone,    // a column of NULLs: no bytes
  kInt8,    // integers, little-endian, of 1, 2, 4 or 8 bytes
  kInt16,
  kInt32,
  kInt64,
  kFloat,   // IEEE binary32
  kDouble,  // IEEE binary64
  kDate,    // a length byte (0, 4, 7 or 11), then year, month, day and the clock
  kTime,    // a length byte (0, 8 or 12), then sign, days and the clock
  kLength,  // a length-encoded count of bytes, then the bytes
};

// The layout of the column's cells, nullopt for a type whose layout this
// reader does not know or whose cells do not make the column's kind.
std::optional<WireForm> WireFormOf(const MYSQL_FIELD& field);

// A cell's bytes within its row.
struct WireCell {
  const unsigned char* data = nullptr;
  size_t size = 0;
};

// Takes the cell at p, of the given layout, and returns where the next
// one starts.
unsigned char* ReadWireCell(WireForm form, unsigned char* p, WireCell& cell);

// A cell's value, as the client library's conversion into the column's
// kind makes it (see StmtRows in conn.cpp).
Value DecodeWireCell(WireForm form, bool is_unsigned, const ColumnPlan& plan, WireCell cell);

// A UTC DATETIME literal "YYYY-MM-DD HH:MM:SS[.ffffff]": how an instant is
// bound (the session runs in UTC).
std::string FormatInstantParam(const Instant& t);

}  // namespace kelpotter::datasource::mysql
