/*
 * Checks the MySQL column decoding on hand-built inputs, with no server: temporal formatting, text
 * cells, column descriptions and binary row cells. Tables of cases pair an input with the exact
 * value or text it must give, and a randomised loop compares the datetime formatter with plain fmt
 * output. Time and Field build the client library's structs for these tables. In the binary test a
 * field description first gives the layout, the layout then bounds the cell's bytes, and only then
 * are the bytes decoded under the column's plan.
 */
#include "datasource/mysql/types.h"

#include <cstring>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kelpotter::datasource::mysql {
namespace {

// time_type stays zero whatever the value stands for, so the cases tell dates, datetimes and times
// apart by the CellKind passed beside the struct.
MYSQL_TIME Time(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                unsigned long micros = 0, bool neg = false) {
  MYSQL_TIME t;
  // MYSQL_TIME is a plain C struct without default values, so any member not assigned below would
  // otherwise hold garbage.
  std::memset(&t, 0, sizeof t);
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  // Counted in microseconds whatever the column's scale: 600000 is six tenths of a second, which
  // two fraction digits show as .60.
  t.second_part = micros;
  t.neg = neg;
  return t;
}

TEST(FormatTemporal, WritesTheServersTextForm) {
  struct Case {
    MYSQL_TIME t;
    CellKind kind;
    unsigned decimals;
    const char* want;
  };
  // Times fold days into hours: 2 days and 3 hours read 51, and 34 days and 22 hours read 838.
  // Fractions are cut from the six-digit form, so 5 microseconds at one digit gives .0.
  const Case cases[] = {
      {Time(2024, 3, 1, 0, 0, 0), CellKind::kDate, 0, "2024-03-01"},
      {Time(0, 0, 0, 0, 0, 0), CellKind::kDate, 0, "0000-00-00"},
      {Time(2024, 1, 2, 3, 4, 5), CellKind::kDateTime, 0, "2024-01-02 03:04:05"},
      // Fraction digits follow the column's scale, trailing zeros kept.
      {Time(2024, 1, 2, 3, 4, 5, 600000), CellKind::kDateTime, 2, "2024-01-02 03:04:05.60"},
      {Time(2024, 1, 2, 3, 4, 5, 0), CellKind::kDateTime, 6, "2024-01-02 03:04:05.000000"},
      {Time(2024, 1, 2, 3, 4, 5, 123000), CellKind::kDateTime, 3, "2024-01-02 03:04:05.123"},
      {Time(2024, 1, 2, 3, 4, 5, 5), CellKind::kDateTime, 1, "2024-01-02 03:04:05.0"},
      {Time(9999, 12, 31, 23, 59, 59, 999999), CellKind::kDateTime, 6, "9999-12-31 23:59:59.999999"},
      // A date column's fraction digits are never written.
      {Time(2024, 3, 1, 0, 0, 0, 500000), CellKind::kDate, 6, "2024-03-01"},
      {Time(999, 12, 31, 23, 59, 59, 123456), CellKind::kDateTime, 6, "0999-12-31 23:59:59.123456"},
      {Time(0, 0, 0, 0, 0, 0), CellKind::kDateTime, 0, "0000-00-00 00:00:00"},
      // An expression without a fixed scale shows six digits, or none.
      {Time(2024, 1, 2, 3, 4, 5, 5), CellKind::kDateTime, 39, "2024-01-02 03:04:05.000005"},
      {Time(2024, 1, 2, 3, 4, 5, 0), CellKind::kDateTime, 39, "2024-01-02 03:04:05"},
      {Time(0, 0, 0, 12, 0, 0), CellKind::kTime, 0, "12:00:00"},
      {Time(0, 0, 0, 0, 0, 1, 0, true), CellKind::kTime, 0, "-00:00:01"},
      {Time(0, 0, 0, 838, 59, 59, 500000, true), CellKind::kTime, 3, "-838:59:59.500"},
      {Time(0, 0, 0, 100, 0, 0), CellKind::kTime, 0, "100:00:00"},
      // Days apart from hours still print as hours.
      {Time(0, 0, 2, 3, 0, 0), CellKind::kTime, 1, "51:00:00.0"},
      {Time(0, 0, 0, 0, 0, 0, 120000, true), CellKind::kTime, 6, "-00:00:00.120000"},
      {Time(0, 0, 34, 22, 59, 59, 0), CellKind::kTime, 39, "838:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTemporal(c.t, c.kind, c.decimals), c.want);
  }
  // Every field at every value it can hold, against the plain formatting.
  std::mt19937 rng(20261217);
  // Both ends are included, so upto(12) also yields month 0. The generator is captured by
  // reference; a copy held by the lambda would leave the outer one unadvanced.
  auto upto = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n)(rng); };
  for (int round = 0; round < 5000; ++round) {
    // Impossible dates such as 31 February come up too, so the formatter has to print the fields
    // as they stand, without checking the calendar. The order in which the arguments are drawn is
    // up to the compiler, which does no harm as the expected text is built from t itself.
    const MYSQL_TIME t = Time(upto(9999), upto(12), upto(31), upto(23), upto(59), upto(59),
                              upto(999999));
    const unsigned decimals = upto(6);
    std::string want = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day,
                                   t.hour, t.minute, t.second);
    // Padding to six digits must come before the cut: 5 microseconds is "000005", whose first two
    // digits are "00", while an unpadded "5" would read as half a second. With no decimals the
    // point goes too.
    if (decimals > 0) want += "." + fmt::format("{:06}", t.second_part).substr(0, decimals);
    // Stops at the first mismatch, as a formatting fault could otherwise report thousands of
    // rounds.
    ASSERT_EQ(FormatTemporal(t, CellKind::kDateTime, decimals), want);
  }
}

TEST(FormatInstantParam, UTCWallClockWithMicroseconds) {
  Instant plus2{1709294400, 0, 7200, "CEST"};  // 2024-03-01T14:00:00+02:00
  // The offset of 7200 seconds must not be added: the result is 12:00, not the 14:00 of the
  // instant's own zone. A whole second is written without a fraction.
  EXPECT_EQ(FormatInstantParam(plus2), "2024-03-01 12:00:00");
  Instant frac{1709294400, 250000000, 0, "UTC"};
  // 250000000 nanoseconds divided by 1000 give the 250000 microseconds written, all six digits
  // kept.
  EXPECT_EQ(FormatInstantParam(frac), "2024-03-01 12:00:00.250000");
  // Digits below a microsecond are cut, never carried into the second.
  Instant nanos{1709294400, 999999999, 0, "UTC"};
  EXPECT_EQ(FormatInstantParam(nanos), "2024-03-01 12:00:00.999999");
  Instant tiny{0, 999, 0, "UTC"};
  // 999 nanoseconds come to 0 microseconds, so the fraction is left out altogether: whether to
  // write one is decided after the cut, not on the nanoseconds.
  EXPECT_EQ(FormatInstantParam(tiny), "1970-01-01 00:00:00");
}

TEST(DecodeTextCell, NumbersAndTexts) {
  auto decode = [](CellKind kind, std::string_view text) {
    return DecodeTextCell(kind, text.data(), text.size());
  };
  EXPECT_EQ(*decode(CellKind::kInt, "-9223372036854775808"), Value::Int(INT64_MIN));
  EXPECT_EQ(*decode(CellKind::kUint, "18446744073709551615"), Value::Uint(UINT64_MAX));
  // Compared with the float nearest to 0.1, which differs from the double 0.1 once widened.
  EXPECT_EQ(*decode(CellKind::kFloat32, "0.1"), Value::Float32(0.1f));
  EXPECT_EQ(*decode(CellKind::kFloat64, "1.2345678901234568e17"),
            Value::Float64(1.2345678901234568e17));
  // A DECIMAL arrives as kText, so its trailing zero survives; reading it as a number would give
  // 12.5.
  EXPECT_EQ(*decode(CellKind::kText, "12.50"), Value::Text("12.50"));
  // The explicit length of 2 is needed on both sides, since a string built from the bare literal
  // would end at the leading zero byte and be empty.
  EXPECT_EQ(*decode(CellKind::kBytes, std::string_view("\0\n", 2)),
            Value::FromBytes(std::string("\0\n", 2)));
  EXPECT_EQ(*decode(CellKind::kDateTime, "2024-01-02 03:04:05"), Value::Text("2024-01-02 03:04:05"));
  // The whole cell has to be a number; the leading 12 is not accepted on its own.
  auto bad = decode(CellKind::kInt, "12a");
  // The error may be read only from a failed result, so a success has to end the test here.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cannot read \"12a\" as an integer");
  // A negative number in an unsigned column is an error and does not wrap round to a huge value.
  EXPECT_FALSE(decode(CellKind::kUint, "-1"));
  // An empty cell is an error too, not zero.
  EXPECT_FALSE(decode(CellKind::kInt, ""));
}

MYSQL_FIELD Field(enum_field_types type, unsigned flags, unsigned charset) {
  MYSQL_FIELD f;
  std::memset(&f, 0, sizeof f);
  // The C struct wants a writable char pointer, but this one points at a string literal, so
  // nothing may write through it. name_length has to match its one character.
  f.name = const_cast<char*>("c");
  f.name_length = 1;
  f.type = type;
  f.flags = flags;
  f.charsetnr = charset;
  return f;
}

TEST(DescribeColumn, TypeKeywordsKindsAndNullability) {
  // Character set numbers as the server reports them. The binary one tells BLOB from TEXT,
  // VARBINARY from VARCHAR and BINARY from the character strings, yet JSON stays text under it.
  constexpr unsigned kUtf8mb4 = 45, kBinary = 63;
  struct Case {
    MYSQL_FIELD f;
    const char* type;
    CellKind kind;
  };
  // Flags can outrank the type: ENUM and SET both arrive as MYSQL_TYPE_STRING. YEAR is the
  // reverse, staying a signed kInt with a plain keyword although its unsigned flag is set.
  const Case cases[] = {
      {Field(MYSQL_TYPE_TINY, 0, kBinary), "TINYINT", CellKind::kInt},
      {Field(MYSQL_TYPE_TINY, UNSIGNED_FLAG, kBinary), "UNSIGNED TINYINT", CellKind::kUint},
      {Field(MYSQL_TYPE_INT24, UNSIGNED_FLAG, kBinary), "UNSIGNED MEDIUMINT", CellKind::kUint},
      {Field(MYSQL_TYPE_LONG, UNSIGNED_FLAG, kBinary), "UNSIGNED INT", CellKind::kUint},
      {Field(MYSQL_TYPE_LONGLONG, 0, kBinary), "BIGINT", CellKind::kInt},
      {Field(MYSQL_TYPE_YEAR, UNSIGNED_FLAG, kBinary), "YEAR", CellKind::kInt},
      {Field(MYSQL_TYPE_NEWDECIMAL, 0, kBinary), "DECIMAL", CellKind::kText},
      {Field(MYSQL_TYPE_BLOB, 0, kUtf8mb4), "TEXT", CellKind::kText},
      // A _bin collation sets BINARY_FLAG on a TEXT column; only the
      // binary character set makes a BLOB.
      {Field(MYSQL_TYPE_BLOB, BINARY_FLAG, 46), "TEXT", CellKind::kText},
      {Field(MYSQL_TYPE_BLOB, BINARY_FLAG, kBinary), "BLOB", CellKind::kBytes},
      {Field(MYSQL_TYPE_STRING, ENUM_FLAG, kUtf8mb4), "ENUM", CellKind::kText},
      {Field(MYSQL_TYPE_STRING, SET_FLAG, kUtf8mb4), "SET", CellKind::kText},
      {Field(MYSQL_TYPE_STRING, 0, kBinary), "BINARY", CellKind::kBytes},
      {Field(MYSQL_TYPE_VAR_STRING, 0, kUtf8mb4), "VARCHAR", CellKind::kText},
      {Field(MYSQL_TYPE_VAR_STRING, 0, kBinary), "VARBINARY", CellKind::kBytes},
      {Field(MYSQL_TYPE_BIT, UNSIGNED_FLAG, kBinary), "BIT", CellKind::kBytes},
      {Field(MYSQL_TYPE_TIMESTAMP, 0, kBinary), "TIMESTAMP", CellKind::kDateTime},
      {Field(MYSQL_TYPE_JSON, 0, kBinary), "JSON", CellKind::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ColumnMeta meta = DescribeColumn(c.f);
    EXPECT_EQ(meta.name, "c");
    EXPECT_EQ(meta.database_type, c.type);
    // Holds for every row because none sets NOT_NULL_FLAG; the check after the loop covers the
    // other answer.
    EXPECT_TRUE(meta.nullable);
    EXPECT_EQ(PlanColumn(c.f).kind, c.kind);
  }
  EXPECT_FALSE(DescribeColumn(Field(MYSQL_TYPE_LONG, NOT_NULL_FLAG, kBinary)).nullable);
}

}  // namespace

// Cells of a binary protocol row as the server lays them out, each followed
// by a marker byte: the reader takes exactly the cell's bytes and makes the
// value the library's conversion into the column's kind makes.
TEST(WireCells, ReadAsTheLibraryConvertsThem) {
  using B = std::vector<unsigned char>;
  // Length prefixes are spelled out by the caller, so the encoding under test is never computed
  // here. A first byte up to 250 is the length itself; 252, 253 and 254 announce two, three and
  // eight bytes, low byte first: 0x70, 0x11, 0x01 is 0x011170, or 70000.
  auto with_length = [](B prefix, size_t n, unsigned char fill) {
    B out = std::move(prefix);
    out.insert(out.end(), n, fill);
    return out;
  };
  struct Case {
    const char* name;
    enum_field_types type;
    unsigned flags;
    unsigned charset;
    unsigned decimals;
    // Holds the complete cell, any length prefix included, as its size is also where the next cell
    // must start.
    B bytes;
    Value want;
  };
  constexpr unsigned kU = UNSIGNED_FLAG;
  constexpr unsigned kUtf8 = 45, kBin = 63;
  // Integers are little-endian: 0xe8, 0x07 is 0x07e8, or 2024. A MEDIUMINT takes four bytes,
  // sign-extended. In time(2), 4 days and 4 hours make 100 hours, and 0x0007a120 is 500000
  // microseconds, shown as .50.
  const Case cases[] = {
      {"tinyint -1", MYSQL_TYPE_TINY, 0, kBin, 0, {0xff}, Value::Int(-1)},
      {"tinyint unsigned 255", MYSQL_TYPE_TINY, kU, kBin, 0, {0xff}, Value::Uint(255)},
      {"smallint min", MYSQL_TYPE_SHORT, 0, kBin, 0, {0x00, 0x80}, Value::Int(-32768)},
      {"smallint unsigned max", MYSQL_TYPE_SHORT, kU, kBin, 0, {0xff, 0xff}, Value::Uint(65535)},
      {"year", MYSQL_TYPE_YEAR, kU | ZEROFILL_FLAG, kBin, 0, {0xe8, 0x07}, Value::Int(2024)},
      {"mediumint min", MYSQL_TYPE_INT24, 0, kBin, 0, {0x00, 0x00, 0x80, 0xff},
       Value::Int(-8388608)},
      {"int min", MYSQL_TYPE_LONG, 0, kBin, 0, {0x00, 0x00, 0x00, 0x80}, Value::Int(INT32_MIN)},
      {"int unsigned max", MYSQL_TYPE_LONG, kU, kBin, 0, {0xff, 0xff, 0xff, 0xff},
       Value::Uint(UINT32_MAX)},
      {"bigint min", MYSQL_TYPE_LONGLONG, 0, kBin, 0, {0, 0, 0, 0, 0, 0, 0, 0x80},
       Value::Int(INT64_MIN)},
      {"bigint unsigned max", MYSQL_TYPE_LONGLONG, kU, kBin, 0, B(8, 0xff), Value::Uint(UINT64_MAX)},
      {"float", MYSQL_TYPE_FLOAT, 0, kBin, 31, {0x00, 0x00, 0x10, 0xc0}, Value::Float32(-2.25f)},
      {"double", MYSQL_TYPE_DOUBLE, 0, kBin, 31, {0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0xb9, 0x3f},
       Value::Float64(0.1)},
      {"date", MYSQL_TYPE_DATE, 0, kBin, 0, {4, 0xe8, 0x07, 2, 29}, Value::Text("2024-02-29")},
      {"zero date", MYSQL_TYPE_DATE, 0, kBin, 0, {0}, Value::Text("0000-00-00")},
      {"datetime without a clock", MYSQL_TYPE_DATETIME, 0, kBin, 0, {4, 0xe8, 0x07, 1, 2},
       Value::Text("2024-01-02 00:00:00")},
      {"datetime", MYSQL_TYPE_DATETIME, 0, kBin, 0, {7, 0xe8, 0x07, 1, 2, 3, 4, 5},
       Value::Text("2024-01-02 03:04:05")},
      {"datetime(6)", MYSQL_TYPE_DATETIME, 0, kBin, 6,
       {11, 0xe8, 0x07, 1, 2, 3, 4, 5, 0x01, 0x00, 0x00, 0x00},
       Value::Text("2024-01-02 03:04:05.000001")},
      {"timestamp(3), no fraction", MYSQL_TYPE_TIMESTAMP, 0, kBin, 3,
       {7, 0xe8, 0x07, 1, 2, 3, 4, 5}, Value::Text("2024-01-02 03:04:05.000")},
      {"zero datetime(2)", MYSQL_TYPE_DATETIME, 0, kBin, 2, {0}, Value::Text("0000-00-00 00:00:00.00")},
      // Days beyond the hours, as the server sends a long TIME.
      {"time -838:59:59", MYSQL_TYPE_TIME, 0, kBin, 0, {8, 1, 34, 0, 0, 0, 22, 59, 59},
       Value::Text("-838:59:59")},
      {"time(2)", MYSQL_TYPE_TIME, 0, kBin, 2,
       {12, 0, 4, 0, 0, 0, 4, 0, 0, 0x20, 0xa1, 0x07, 0x00}, Value::Text("100:00:00.50")},
      {"zero time", MYSQL_TYPE_TIME, 0, kBin, 0, {0}, Value::Text("00:00:00")},
      {"varchar", MYSQL_TYPE_VAR_STRING, 0, kUtf8, 0, {3, 'a', '\0', 'b'},
       Value::Text(std::string("a\0b", 3))},
      {"empty char", MYSQL_TYPE_STRING, 0, kUtf8, 0, {0}, Value::Text("")},
      {"decimal", MYSQL_TYPE_NEWDECIMAL, 0, kBin, 2, {5, '-', '1', '.', '5', '0'},
       Value::Text("-1.50")},
      {"varbinary, invalid UTF-8", MYSQL_TYPE_VAR_STRING, 0, kBin, 0, {2, 0xff, 0xfe},
       Value::FromBytes("\xff\xfe")},
      {"bit", MYSQL_TYPE_BIT, kU, kBin, 0, {2, 0x00, 0x0a}, Value::FromBytes(std::string("\0\n", 2))},
      {"text of 250 bytes, one length byte", MYSQL_TYPE_BLOB, 0, kUtf8, 0, with_length({250}, 250, 'x'),
       Value::Text(std::string(250, 'x'))},
      {"text of 251 bytes, two length bytes", MYSQL_TYPE_BLOB, 0, kUtf8, 0,
       with_length({252, 251, 0}, 251, 'y'), Value::Text(std::string(251, 'y'))},
      {"blob of 70000 bytes, three length bytes", MYSQL_TYPE_BLOB, 0, kBin, 0,
       with_length({253, 0x70, 0x11, 0x01}, 70000, 'z'), Value::FromBytes(std::string(70000, 'z'))},
      {"eight length bytes", MYSQL_TYPE_LONG_BLOB, 0, kBin, 0,
       with_length({254, 3, 0, 0, 0, 0, 0, 0, 0}, 3, 'w'), Value::FromBytes("www")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MYSQL_FIELD f = Field(c.type, c.flags, c.charset);
    // Field leaves the scale at zero, so it has to be set before PlanColumn reads the description;
    // a datetime(6) would otherwise lose its fraction.
    f.decimals = c.decimals;
    std::optional<WireForm> form = WireFormOf(f);
    ASSERT_TRUE(form.has_value());
    // Copied because the case is const while the reader takes a mutable pointer, and because the
    // marker has to follow the cell directly. The cell points into this row, which must therefore
    // outlive the decoding below.
    B row = c.bytes;
    row.push_back(0xa5);
    WireCell cell;
    unsigned char* next = ReadWireCell(*form, row.data(), cell);
    // A reader that stops short or runs on would misplace each later column of a row. Ending the
    // test here also keeps the next line from reading at a wrong address.
    ASSERT_EQ(next, row.data() + c.bytes.size());
    EXPECT_EQ(*next, 0xa5);
    // The unsigned flag is passed beside the plan, but the plan's kind still decides: YEAR and BIT
    // carry the flag and yet give a signed integer and bytes.
    EXPECT_EQ(DecodeWireCell(*form, (c.flags & UNSIGNED_FLAG) != 0, PlanColumn(f), cell), c.want);
  }
  // A column whose layout is not known here stays with the library.
  EXPECT_FALSE(WireFormOf(Field(MYSQL_TYPE_TIME2, 0, kBin)).has_value());
  // A column of NULLs has a known layout that takes no bytes, which differs from nullopt, the
  // answer for an unknown one.
  EXPECT_EQ(WireFormOf(Field(MYSQL_TYPE_NULL, 0, kBin)), WireForm::kNone);
}

}  // namespace kelpotter::datasource::mysql
