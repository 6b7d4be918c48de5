// Pieces of the PostgreSQL driver that need no server: the decoding of
// text-format cells and of COPY's lines, the text form of statement
// arguments, the markers of a statement's text, type names, and the
// removal of passwords from error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "datasource/value.h"

namespace kelpotter::datasource::postgres::internal {

using TypeOid = unsigned int;

// Built-in type OIDs the decoder and the name table know.
inline constexpr TypeOid kBoolOid = 16;
inline constexpr TypeOid kByteaOid = 17;
inline constexpr TypeOid kInt8Oid = 20;
inline constexpr TypeOid kInt2Oid = 21;
inline constexpr TypeOid kInt4Oid = 23;
inline constexpr TypeOid kTextOid = 25;
inline constexpr TypeOid kOidOid = 26;
inline constexpr TypeOid kFloat4Oid = 700;
inline constexpr TypeOid kMoneyOid = 790;
inline constexpr TypeOid kFloat8Oid = 701;
inline constexpr TypeOid kBpcharOid = 1042;
inline constexpr TypeOid kDateOid = 1082;
inline constexpr TypeOid kTimestampOid = 1114;
inline constexpr TypeOid kTimestampTzOid = 1184;

// The upper-cased pg_type name of a built-in type, or nullptr when the OID
// is not in the table (user types, rarer built-ins: looked up in pg_type).
const char* BuiltinTypeName(TypeOid oid);

// One non-NULL cell in the server's text format, as the value kind of its
// type. Texts that a typed parser cannot read (timestamps at infinity, say)
// stay text, so that they bind back unchanged.
Value DecodeCell(TypeOid oid, const char* data, size_t len);

// "2024-03-01 12:00:00.25+00", "2024-03-01 12:00:00" (a UTC wall clock),
// "2024-03-01" (UTC midnight), with " BC" for years before 1 (1 BC is the
// astronomical year 0). Nothing for "infinity", "-infinity" and any other
// text not of that form.
std::optional<Instant> ParseTimestamp(std::string_view s, bool with_offset, bool date_only);
// The same by the general scan alone. ParseTimestamp reads the session's
// usual form at fixed places first, and must give exactly what this gives.
std::optional<Instant> ParseTimestampInFull(std::string_view s, bool with_offset, bool date_only);

// The text an instant is bound as: its UTC wall clock with "+00:00", so that
// a timestamptz keeps the moment and a timestamp stores the UTC wall clock.
std::string InstantParamText(const Instant& t);

// Shortest text that reads back as the same value at the float's own
// precision; NaN and the infinities in PostgreSQL's spelling.
std::string FloatParamText(double d);
std::string FloatParamText(float f);

// A "$n" marker of a statement's text: where it stands, how long it is and
// the argument it names.
struct Placeholder {
  size_t at = 0;
  size_t size = 0;
  int number = 0;
};

// The markers of a statement's text, read as the server's lexer reads it
// (standard_conforming_strings on, as every session is set): none inside a
// string ('...', E'...' with its backslash escapes, U&'...'), a quoted
// name, a dollar-quoted string, a comment (nested ones too) or a name
// ("a$1" is one). Nothing when any part of the text leaves doubt: an
// unterminated quote or comment, a "$" that starts neither a marker nor a
// dollar quote, a marker or number run into a name, an E'...' that a
// following line could continue, a ";" or parentheses that do not pair
// (either would let the text reach past a statement it is put inside).
std::optional<std::vector<Placeholder>> FindPlaceholders(std::string_view sql);

// The text with each marker $n replaced by literals[n - 1]; nothing when
// FindPlaceholders finds nothing certain, or a marker names no literal, or
// a literal is named twice or never.
std::optional<std::string> InlinePlaceholders(std::string_view sql,
                                              std::span<const std::string> literals);

// One field of a line of COPY's text format: NULL, or its bytes.
struct CopyField {
  const char* data = nullptr;
  size_t size = 0;
  bool null = false;
};

// Splits a line of COPY's text format (ending in its newline) at its tabs
// into fields, in `fields`, undoing each field's backslash escapes in place
// (no unescaped field is longer than its escaped form); "\N" alone is
// NULL. False for a line without its newline.
bool SplitCopyLine(char* line, size_t len, std::vector<CopyField>& fields);

// The text with every "password=value" and every URI userinfo password
// replaced by "xxxxx", and every occurrence of the connection string's own
// password as well: libpq echoes pieces of a connection string that it
// cannot read.
std::string RedactSecrets(std::string_view text, std::string_view dsn);

}  // namespace kelpotter::datasource::postgres::internal
