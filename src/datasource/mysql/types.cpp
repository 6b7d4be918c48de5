/*
 * Maps MySQL and MariaDB column metadata to names and value kinds, turns cell bytes of both
 * protocols into Values, and writes instants as parameter text. Classify is the one source of
 * kinds: PlanColumn, DescribeColumn and WireFormOf all go through it, so they agree on a column.
 * For a binary row, WireFormOf gives a column's layout, ReadWireCell cuts one cell and moves on to
 * the next, and DecodeWireCell builds the Value from that cell and its ColumnPlan. Text protocol
 * cells go through DecodeTextCell instead. Nothing is kept between calls.
 */
#include "datasource/mysql/types.h"

#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "base/timefmt.h"

namespace kelpotter::datasource::mysql {
namespace {

// Character set id that marks a column as bytes rather than text; BLOB and TEXT share type codes
// and differ only in this.
constexpr unsigned kBinaryCharset = 63;

bool IsBinary(const MYSQL_FIELD& f) { return f.charsetnr == kBinaryCharset; }

// The name points at a string literal, so nothing owns or frees it; it is empty for a type
// Classify does not know.
struct TypeInfo {
  const char* name;
  CellKind kind;
};

// The type code alone is not enough: the unsigned flag picks the integer kind, the character set
// splits bytes from text, and flags single out ENUM and SET among strings.
TypeInfo Classify(const MYSQL_FIELD& f) {
  const bool is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
  const CellKind int_kind = is_unsigned ? CellKind::kUint : CellKind::kInt;
  switch (f.type) {
    case MYSQL_TYPE_TINY: return {is_unsigned ? "UNSIGNED TINYINT" : "TINYINT", int_kind};
    case MYSQL_TYPE_SHORT: return {is_unsigned ? "UNSIGNED SMALLINT" : "SMALLINT", int_kind};
    case MYSQL_TYPE_INT24: return {is_unsigned ? "UNSIGNED MEDIUMINT" : "MEDIUMINT", int_kind};
    case MYSQL_TYPE_LONG: return {is_unsigned ? "UNSIGNED INT" : "INT", int_kind};
    case MYSQL_TYPE_LONGLONG: return {is_unsigned ? "UNSIGNED BIGINT" : "BIGINT", int_kind};
    // YEAR stays signed whatever its flags say, so int_kind is not used here.
    case MYSQL_TYPE_YEAR: return {"YEAR", CellKind::kInt};
    case MYSQL_TYPE_FLOAT: return {"FLOAT", CellKind::kFloat32};
    case MYSQL_TYPE_DOUBLE: return {"DOUBLE", CellKind::kFloat64};
    // Kept as text so that no digit is lost to binary floating point.
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return {"DECIMAL", CellKind::kText};
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return {"DATE", CellKind::kDate};
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return {"DATETIME", CellKind::kDateTime};
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return {"TIMESTAMP", CellKind::kDateTime};
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return {"TIME", CellKind::kTime};
    case MYSQL_TYPE_BIT: return {"BIT", CellKind::kBytes};
    case MYSQL_TYPE_JSON: return {"JSON", CellKind::kText};
    case MYSQL_TYPE_ENUM: return {"ENUM", CellKind::kText};
    case MYSQL_TYPE_SET: return {"SET", CellKind::kText};
    case MYSQL_TYPE_GEOMETRY: return {"GEOMETRY", CellKind::kBytes};
    case MYSQL_TYPE_NULL: return {"NULL", CellKind::kText};
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return IsBinary(f) ? TypeInfo{"BLOB", CellKind::kBytes} : TypeInfo{"TEXT", CellKind::kText};
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
      // ENUM and SET columns arrive as strings with a flag.
      if (f.flags & ENUM_FLAG) return {"ENUM", CellKind::kText};
      if (f.flags & SET_FLAG) return {"SET", CellKind::kText};
      if (f.type == MYSQL_TYPE_STRING) {
        return IsBinary(f) ? TypeInfo{"BINARY", CellKind::kBytes} : TypeInfo{"CHAR", CellKind::kText};
      }
      return IsBinary(f) ? TypeInfo{"VARBINARY", CellKind::kBytes}
                         : TypeInfo{"VARCHAR", CellKind::kText};
    default:
      // An unknown type still gets a usable kind from its character set, with an empty name.
      return {"", IsBinary(f) ? CellKind::kBytes : CellKind::kText};
  }
}

// MariaDB (10.5 and later) names pluggable types in the extended metadata:
// JSON is a LONGTEXT with format "json", UUID and INET6 carry a type name.
std::string ExtendedTypeName(const MYSQL_FIELD& f) {
  // The attribute comes with a length, so the string is built from both and no terminator is
  // assumed. A nonzero return means the attribute could not be had, and the next source is tried.
  MARIADB_CONST_STRING attr{};
  if (mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && attr.length > 0 &&
      base::EqualFold(std::string_view(attr.str, attr.length), "json")) {
    return "JSON";
  }
  if (mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) == 0 && attr.length > 0) {
    return base::ToUpper(std::string_view(attr.str, attr.length));
  }
  return {};
}


// Writes the fraction of a temporal value at p. Columns carry 0 to 6
// fraction digits; an expression without a fixed scale reports more, and
// then shows all six when there is a fraction.
char* Fraction(char* p, unsigned long micros, unsigned decimals) {
  // With micros 50000, 2 decimals give ".05", 0 decimals give nothing, and 31 decimals give
  // ".050000". With micros 0, 3 decimals still give ".000".
  if (decimals == 0) return p;
  if (decimals > 6) {
    if (micros == 0) return p;
    decimals = 6;
  }
  char digits[6];
  // All six digits are laid out first and the leading ones copied, so a shorter scale cuts and
  // does not round.
  base::PutDigits(digits, micros % 1000000, 6);
  *p++ = '.';
  std::memcpy(p, digits, decimals);
  return p + decimals;
}

}  // namespace

// Holds what decoding needs per column, so cells can be decoded without classifying the field
// again.
ColumnPlan PlanColumn(const MYSQL_FIELD& field) {
  return ColumnPlan{Classify(field).kind, field.decimals};
}

ColumnMeta DescribeColumn(const MYSQL_FIELD& field) {
  ColumnMeta meta;
  meta.name.assign(field.name, field.name_length);
  TypeInfo info = Classify(field);
  meta.database_type = info.name;
  // Extended types travel as strings or bytes, so other kinds skip the lookup. Only the displayed
  // name changes; the kind from Classify still decides how cells are decoded.
  if (info.kind == CellKind::kText || info.kind == CellKind::kBytes) {
    if (std::string ext = ExtendedTypeName(field); !ext.empty()) meta.database_type = ext;
  }
  meta.nullable = (field.flags & NOT_NULL_FLAG) == 0;
  return meta;
}

std::string FormatTemporal(const MYSQL_TIME& t, CellKind kind, unsigned decimals) {
  // Made in place and copied once: every temporal cell of a read gets one.
  char buf[48];
  char* p = buf;
  if (kind == CellKind::kTime) {
    if (t.neg) *p++ = '-';
    // The binary protocol may carry days apart from hours; the text form
    // counts hours only ("838:59:59").
    unsigned long hours = static_cast<unsigned long>(t.day) * 24 + t.hour;
    // Day 34 with hour 22 makes 34 * 24 + 22 = 838. Even a 64-bit count has at most 20 digits,
    // which fit before buf + 24 after a sign, so the error code can be ignored.
    auto [end, ec] = std::to_chars(p, buf + 24, hours);
    (void)ec;
    // Pads a single digit, "7" to "07"; longer hour counts stay as they are. The digit must move
    // before the zero overwrites it.
    if (end - p == 1) {
      p[1] = p[0];
      p[0] = '0';
      end = p + 2;
    }
    p = end;
    *p++ = ':';
    p = base::PutDigits(p, t.minute, 2);
    *p++ = ':';
    p = base::PutDigits(p, t.second, 2);
    p = Fraction(p, t.second_part, decimals);
    return std::string(buf, p);
  }
  p = base::PutDigits(p, t.year, 4);
  *p++ = '-';
  p = base::PutDigits(p, t.month, 2);
  *p++ = '-';
  p = base::PutDigits(p, t.day, 2);
  if (kind == CellKind::kDate) return std::string(buf, p);
  *p++ = ' ';
  p = base::PutDigits(p, t.hour, 2);
  *p++ = ':';
  p = base::PutDigits(p, t.minute, 2);
  *p++ = ':';
  p = base::PutDigits(p, t.second, 2);
  p = Fraction(p, t.second_part, decimals);
  return std::string(buf, p);
}

// Numbers must fill the whole cell: "12abc" stops at the "a" and fails, as do an empty cell and a
// value out of range. No path yields Null, so a NULL cell has to be handled before the call.
Result<Value> DecodeTextCell(CellKind kind, const char* data, size_t size) {
  const char* end = data + size;
  auto bad = [&](const char* what) {
    return Fail("cannot read " + base::Quote(std::string_view(data, size)) + " as " + what);
  };
  switch (kind) {
    case CellKind::kInt: {
      int64_t v = 0;
      auto r = std::from_chars(data, end, v);
      if (r.ec != std::errc() || r.ptr != end) return bad("an integer");
      return Value::Int(v);
    }
    case CellKind::kUint: {
      uint64_t v = 0;
      // from_chars takes no minus sign for an unsigned type, so "-1" is an error and does not wrap
      // around.
      auto r = std::from_chars(data, end, v);
      if (r.ec != std::errc() || r.ptr != end) return bad("an unsigned integer");
      return Value::Uint(v);
    }
    case CellKind::kFloat32: {
      float v = 0;
      auto r = std::from_chars(data, end, v);
      if (r.ec != std::errc() || r.ptr != end) return bad("a float");
      return Value::Float32(v);
    }
    case CellKind::kFloat64: {
      double v = 0;
      auto r = std::from_chars(data, end, v);
      if (r.ec != std::errc() || r.ptr != end) return bad("a double");
      return Value::Float64(v);
    }
    case CellKind::kBytes: return Value::FromBytes(std::string(data, size));
    // Dates, times and decimals land here too and keep the text the server sent.
    default: return Value::Text(std::string(data, size));
  }
}

// Gives a layout only when the type code is listed and its kind suits that layout. As Classify
// stands, each listed type passes; the check catches a later change there that is not matched
// here.
std::optional<WireForm> WireFormOf(const MYSQL_FIELD& field) {
  const CellKind kind = Classify(field).kind;
  auto of_kind = [&](WireForm form, bool fits) -> std::optional<WireForm> {
    if (!fits) return std::nullopt;
    return form;
  };
  const bool integer = kind == CellKind::kInt || kind == CellKind::kUint;
  const bool bytes = kind == CellKind::kText || kind == CellKind::kBytes;
  switch (field.type) {
    case MYSQL_TYPE_NULL: return WireForm::kNone;
    case MYSQL_TYPE_TINY: return of_kind(WireForm::kInt8, integer);
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR: return of_kind(WireForm::kInt16, integer);
    // A three-byte MEDIUMINT is still sent in four bytes.
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG: return of_kind(WireForm::kInt32, integer);
    case MYSQL_TYPE_LONGLONG: return of_kind(WireForm::kInt64, integer);
    case MYSQL_TYPE_FLOAT: return of_kind(WireForm::kFloat, kind == CellKind::kFloat32);
    case MYSQL_TYPE_DOUBLE: return of_kind(WireForm::kDouble, kind == CellKind::kFloat64);
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return of_kind(WireForm::kDate, kind == CellKind::kDate || kind == CellKind::kDateTime);
    case MYSQL_TYPE_TIME: return of_kind(WireForm::kTime, kind == CellKind::kTime);
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_GEOMETRY: return of_kind(WireForm::kLength, bytes);
    // NEWDATE and the types ending in 2 have a kind in Classify but no layout here, so they end up
    // as nullopt.
    default: return std::nullopt;
  }
}

namespace {

// Starts from the highest byte, so 0x34 0x12 gives 0x1234 whatever the host's byte order.
uint64_t Little(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Returns the start of the next cell, so cells must be read in column order. The cell points into
// the row buffer and is valid only as long as that is. NULL cells take no bytes in a binary row
// and must be skipped by the caller.
unsigned char* ReadWireCell(WireForm form, unsigned char* p, WireCell& cell) {
  size_t prefix = 0;
  switch (form) {
    case WireForm::kNone: cell.size = 0; break;
    case WireForm::kInt8: cell.size = 1; break;
    case WireForm::kInt16: cell.size = 2; break;
    case WireForm::kInt32:
    case WireForm::kFloat: cell.size = 4; break;
    case WireForm::kInt64:
    case WireForm::kDouble: cell.size = 8; break;
    // One length byte comes first, because the server leaves out trailing parts that are zero.
    case WireForm::kDate:
    case WireForm::kTime:
      prefix = 1;
      cell.size = p[0];
      break;
    case WireForm::kLength:
      // 251 marks a NULL in the text protocol only; 255 is never sent.
      if (p[0] < 251) {
        prefix = 1;
        cell.size = p[0];
      } else {
        // The bytes 252, 0x2C, 0x01 mean a length of 300 with a prefix of 3, so the next cell
        // starts 303 bytes on.
        const int bytes = p[0] == 252 ? 2 : p[0] == 253 ? 3 : 8;
        prefix = 1 + static_cast<size_t>(bytes);
        cell.size = static_cast<size_t>(Little(p + 1, bytes));
      }
      break;
  }
  cell.data = p + prefix;
  return p + prefix + cell.size;
}

// The form must be the one ReadWireCell used, since the cell's size follows from it.
Value DecodeWireCell(WireForm form, bool is_unsigned, const ColumnPlan& plan, WireCell cell) {
  const unsigned char* p = cell.data;
  switch (form) {
    case WireForm::kNone: return Value::Null();
    case WireForm::kInt8:
    case WireForm::kInt16:
    case WireForm::kInt32:
    case WireForm::kInt64: {
      const int bytes = static_cast<int>(cell.size);
      // A signed one-byte 0xFE reads as 254; its top bit is set, so the bits above the low eight
      // are filled and the cast gives -2. Eight-byte cells need no widening, and leaving them out
      // keeps the shift below 64.
      uint64_t v = Little(p, bytes);
      // A signed cell narrower than 64 bits widens with its sign.
      if (!is_unsigned && bytes < 8 && (v >> (bytes * 8 - 1)) != 0) v |= ~uint64_t{0} << (bytes * 8);
      // The plan, not is_unsigned, picks the Value type, so a YEAR comes out as Int either way.
      if (plan.kind == CellKind::kUint) return Value::Uint(v);
      return Value::Int(static_cast<int64_t>(v));
    }
    case WireForm::kFloat: {
      float f = 0;
      // Copied because a cell can start at any offset in the row, with no alignment for a float.
      std::memcpy(&f, p, sizeof f);
      return Value::Float32(f);
    }
    case WireForm::kDouble: {
      double d = 0;
      std::memcpy(&d, p, sizeof d);
      return Value::Float64(d);
    }
    case WireForm::kDate: {
      MYSQL_TIME t;
      // Parts missing from a short cell must read as zero: a DATETIME of size 4 shows midnight,
      // and one of size 0 shows "0000-00-00 00:00:00".
      std::memset(&t, 0, sizeof t);
      if (cell.size >= 4) {
        t.year = static_cast<unsigned>(Little(p, 2));
        t.month = p[2];
        t.day = p[3];
      }
      if (cell.size >= 7) {
        t.hour = p[4];
        t.minute = p[5];
        t.second = p[6];
      }
      if (cell.size >= 11) t.second_part = static_cast<unsigned long>(Little(p + 7, 4));
      return Value::Text(FormatTemporal(t, plan.kind, plan.decimals));
    }
    case WireForm::kTime: {
      MYSQL_TIME t;
      std::memset(&t, 0, sizeof t);
      // Sign, four bytes of days, then hour, minute and second; FormatTemporal folds the days into
      // hours. An empty cell is zero time, "00:00:00".
      if (cell.size >= 8) {
        t.neg = p[0] != 0;
        t.day = static_cast<unsigned>(Little(p + 1, 4));
        t.hour = p[5];
        t.minute = p[6];
        t.second = p[7];
      }
      if (cell.size >= 12) t.second_part = static_cast<unsigned long>(Little(p + 8, 4));
      return Value::Text(FormatTemporal(t, plan.kind, plan.decimals));
    }
    case WireForm::kLength: {
      // Copies the bytes, so the Value does not depend on the row buffer.
      std::string bytes(reinterpret_cast<const char*>(p), cell.size);
      if (plan.kind == CellKind::kBytes) return Value::FromBytes(std::move(bytes));
      return Value::Text(std::move(bytes));
    }
  }
  return Value::Null();
}

// Writes the instant in UTC with no zone marker, so whoever reads the text must take it as UTC.
std::string FormatInstantParam(const Instant& t) {
  base::Civil c = base::ToCivil(t.UTC());
  char buf[40];
  char* p = buf;
  // The fixed four-digit form takes an unsigned number, so years outside 0 to 9999 are written
  // with their own sign and width.
  if (c.year < 0 || c.year > 9999) {
    auto [end, ec] = std::to_chars(p, buf + 12, c.year);
    (void)ec;
    p = end;
  } else {
    p = base::PutDigits(p, static_cast<unsigned>(c.year), 4);
  }
  *p++ = '-';
  p = base::PutDigits(p, c.month, 2);
  *p++ = '-';
  p = base::PutDigits(p, c.day, 2);
  *p++ = ' ';
  p = base::PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = base::PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = base::PutDigits(p, c.second, 2);
  // MySQL keeps microseconds; finer digits are cut, never rounded into the
  // next second.
  if (unsigned micros = static_cast<unsigned>(t.nanos / 1000); micros != 0) {
    *p++ = '.';
    // 999999999 nanoseconds become ".999999"; anything under one microsecond leaves no fraction at
    // all.
    p = base::PutDigits(p, micros, 6);
  }
  return std::string(buf, p);
}

}  // namespace kelpotter::datasource::mysql
