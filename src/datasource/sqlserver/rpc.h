// The pure parts of the FreeTDS client: how a statement with arguments
// becomes a call of sp_executesql, how typed values travel, and how the
// server's date and time forms become instants. Kept apart from db-lib so
// that they are tested without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datasource/value.h"

namespace kelpotter::datasource::sqlserver {

// The declared type of a parameter of the given value: BIGINT, FLOAT, REAL,
// BIT, NVARCHAR(MAX), VARBINARY(MAX), DATETIMEOFFSET(7), DECIMAL(20,0).
std::string_view ParamType(const Value& v);

struct RpcCall {
  // The statement text handed to sp_executesql.
  std::string statement;
  // "@p1 BIGINT, @p2 NVARCHAR(MAX)".
  std::string declarations;
};

// The sp_executesql form of a statement with arguments @p1..@pN. db-lib
// cannot send a zero-length string or byte string as a parameter (it goes as
// NULL), so each such argument is assigned its empty value at the head of
// the statement instead; no argument value is ever written into the text.
RpcCall BuildRpcCall(std::string_view sql, std::span<const Value> args);
bool IsEmptyNonNull(const Value& v);

// The columns that a single-row write assigns its arguments to, read from
// the statement forms this client writes: "INSERT INTO <table> (<column>,
// ...) VALUES (@p1, ...)", also between the SET IDENTITY_INSERT statements
// around it, and "UPDATE <table> SET <column> = @p1, ... WHERE ...".
// Identifiers are bracketed; columns are given without their brackets, the
// table as written. Nothing for any other statement.
struct AssignedColumn {
  std::string column;
  int param = 0;  // the n of @pn
};
struct Assignments {
  std::string table;
  std::vector<AssignedColumn> columns;
};
std::optional<Assignments> AssignedColumns(std::string_view sql);

// "2024-03-01 14:00:00.1234567 +02:00": the text form of an instant that
// the server reads as DATETIMEOFFSET(7) under any language or date format.
std::string FormatDateTimeOffset(const Instant& t);
// Exact text of an unsigned value too large for BIGINT.
std::string UintText(uint64_t u);

// Instants from the server's binary forms. `days` counts from 1900-01-01;
// `ticks` are 100-nanosecond units since midnight. A DATETIMEOFFSET's date
// and time are UTC and offset_minutes is the offset it was written with.
Instant InstantFromDateTimeAll(int32_t days, uint64_t ticks, int16_t offset_minutes,
                               bool has_offset);
// DATETIME: days since 1900-01-01 and 1/300 s since midnight.
Instant InstantFromDateTime(int32_t days, int32_t three_hundredths);
// SMALLDATETIME: days since 1900-01-01 and minutes since midnight.
Instant InstantFromSmallDateTime(uint16_t days, uint16_t minutes);
// TIME as text: "hh:mm:ss" with the fraction of its scale, trailing zeros
// kept to the column's precision ("12:34:56.1230000" for TIME(7)).
std::string TimeText(uint64_t ticks, int scale);

// The parts of the server's date form of an instant in UTC, for the binary
// form of a bulk-copied date or time value.
struct DateTimeAllParts {
  int32_t days = 0;    // since 1900-01-01
  uint64_t ticks = 0;  // 100 ns since midnight
  int16_t offset_minutes = 0;
};
DateTimeAllParts PartsFromInstant(const Instant& t);

// The type keyword of a column, without length or precision: "nvarchar(50)"
// gives NVARCHAR, "datetime2(7)" DATETIME2.
std::string TypeKeyword(std::string_view declaration);

}  // namespace kelpotter::datasource::sqlserver
