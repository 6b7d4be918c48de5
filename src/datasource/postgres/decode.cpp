// Text-format cells to values and values to text-format arguments. The page
// read decodes every cell through here, so the parsers are hand-written and
// allocate only the value they produce.
#include <charconv>
#include <optional>
#include <cmath>
#include <cstring>

#include "base/percent.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "datasource/postgres/internal.h"
#include "normalize/normalize.h"

namespace kelpotter::datasource::postgres::internal {

// The keys are the numbers the server gives its built-in types, and a leading underscore marks the
// array of the type named after it: 23 gives "INT4" and 1007 gives "_INT4". A number with no entry
// gives nullptr, so a caller has to test the result before using it as a string.
const char* BuiltinTypeName(TypeOid oid) {
  switch (oid) {
    case 16: return "BOOL";
    case 17: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case 20: return "INT8";
    case 21: return "INT2";
    case 22: return "INT2VECTOR";
    case 23: return "INT4";
    case 24: return "REGPROC";
    case 25: return "TEXT";
    case 26: return "OID";
    case 27: return "TID";
    case 28: return "XID";
    case 29: return "CID";
    case 30: return "OIDVECTOR";
    case 114: return "JSON";
    case 142: return "XML";
    case 143: return "_XML";
    case 199: return "_JSON";
    case 600: return "POINT";
    case 601: return "LSEG";
    case 602: return "PATH";
    case 603: return "BOX";
    case 604: return "POLYGON";
    case 628: return "LINE";
    case 650: return "CIDR";
    case 700: return "FLOAT4";
    case 701: return "FLOAT8";
    case 705: return "UNKNOWN";
    case 718: return "CIRCLE";
    case 774: return "MACADDR8";
    case 790: return "MONEY";
    case 829: return "MACADDR";
    case 869: return "INET";
    case 1000: return "_BOOL";
    case 1001: return "_BYTEA";
    case 1002: return "_CHAR";
    case 1003: return "_NAME";
    case 1005: return "_INT2";
    case 1007: return "_INT4";
    case 1009: return "_TEXT";
    case 1014: return "_BPCHAR";
    case 1015: return "_VARCHAR";
    case 1016: return "_INT8";
    case 1021: return "_FLOAT4";
    case 1022: return "_FLOAT8";
    case 1028: return "_OID";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1115: return "_TIMESTAMP";
    case 1182: return "_DATE";
    case 1183: return "_TIME";
    case 1184: return "TIMESTAMPTZ";
    case 1185: return "_TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case 1187: return "_INTERVAL";
    case 1231: return "_NUMERIC";
    case 1266: return "TIMETZ";
    case 1270: return "_TIMETZ";
    case 1560: return "BIT";
    case 1561: return "_BIT";
    case 1562: return "VARBIT";
    case 1563: return "_VARBIT";
    case 1700: return "NUMERIC";
    case 2205: return "REGCLASS";
    case 2206: return "REGTYPE";
    case 2249: return "RECORD";
    case 2275: return "CSTRING";
    case 2278: return "VOID";
    case 2950: return "UUID";
    case 2951: return "_UUID";
    case 3220: return "PG_LSN";
    case 3614: return "TSVECTOR";
    case 3615: return "TSQUERY";
    case 3802: return "JSONB";
    case 3807: return "_JSONB";
    case 3904: return "INT4RANGE";
    case 3906: return "NUMRANGE";
    case 3908: return "TSRANGE";
    case 3910: return "TSTZRANGE";
    case 3912: return "DATERANGE";
    case 3926: return "INT8RANGE";
    case 4072: return "JSONPATH";
    case 5069: return "XID8";
    default: return nullptr;
  }
}

namespace {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at s[*i].
inline bool Digits(std::string_view s, size_t* i, int n, int* out) {
  // The length is tested before any read, and *i and *out change once all n digits have passed, so
  // a failed call leaves both as they were.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// An optional minus and 1 to 18 digits, which cannot overflow: nearly
// every integer the server sends, read without from_chars' general path.
inline bool SmallInteger(const char* data, size_t len, int64_t* out) {
  if (len == 0) return false;
  size_t i = data[0] == '-' ? 1 : 0;
  // A lone "-" has len 1 and i 1 and is refused here. Eighteen nines are below the int64_t maximum
  // of about 9.22e18, so neither the loop nor the negation can overflow; a 19-digit number is left
  // to the caller's from_chars.
  if (len <= i || len - i > 18) return false;
  int64_t v = 0;
  for (; i < len; ++i) {
    // The difference is held unsigned, so a character below '0' wraps to a huge number and the one
    // comparison refuses both sides of the digit range.
    const unsigned d = static_cast<unsigned char>(data[i]) - '0';
    if (d > 9) return false;
    v = v * 10 + d;
  }
  *out = data[0] == '-' ? -v : v;
  return true;
}

// T sets the precision the text is rounded to and make the kind of value built from it, so a
// float4 cell is parsed as a float and not as a double narrowed later.
template <typename T>
Value ParseFloat(const char* data, size_t len, Value (*make)(T)) {
  std::string_view s(data, len);
  if (s == "NaN") return make(std::numeric_limits<T>::quiet_NaN());
  if (s == "Infinity") return make(std::numeric_limits<T>::infinity());
  if (s == "-Infinity") return make(-std::numeric_limits<T>::infinity());
  T v{};
  auto [end, ec] = std::from_chars(data, data + len, v);
  // Both tests are needed: ec catches text that is no number or is out of range, such as "1e400"
  // for a double, and end catches leftovers, as in "12x", where parsing stops at the x. Either way
  // the cell survives as its text.
  if (ec != std::errc() || end != data + len) return Value::Text(std::string(s));
  return make(v);
}

Value MakeFloat32(float f) { return Value::Float32(f); }
Value MakeFloat64(double d) { return Value::Float64(d); }

// The bytes of bytea's hex output ("\x" and two digits a byte), which every
// session is set to; nothing for any other text.
std::optional<std::string> ByteaHexBytes(const char* data, size_t len) {
  // The prefix takes two characters and each byte two more, so an odd length cannot be whole:
  // "\x0" is refused, while "\x" alone passes and gives an empty string.
  if (len < 2 || data[0] != '\\' || data[1] != 'x' || len % 2 != 0) return std::nullopt;
  std::string out((len - 2) / 2, '\0');
  for (size_t i = 2, o = 0; i < len; i += 2, ++o) {
    int hi = base::HexDigitValue(data[i]), lo = base::HexDigitValue(data[i + 1]);
    // The sign test comes before the shift, since one bad digit refuses the whole cell. For "4A",
    // hi is 4 and lo is 10, giving 74, the letter J.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[o] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::optional<Instant> ParseTimestamp(std::string_view s, bool with_offset, bool date_only) {
  // What the session's settings make nearly every value look like (ISO, a
  // four-digit year, instants in UTC, so "+00"), read at fixed places;
  // anything else (other years, BC, other offsets) goes the general way.
  std::string_view plain = s;
  if (with_offset && plain.ends_with("+00")) plain.remove_suffix(3);
  // Ten characters are "2024-03-01" and nineteen are "2024-03-01 12:00:00"; a longer timestamp may
  // carry a fraction.
  const bool sized = date_only ? plain.size() == 10 : plain.size() >= 19;
  // Where an offset is expected, plain being shorter than s shows that "+00" was there and was
  // cut. A text ending in "+02", or with no offset, skips the quick read.
  if (sized && (!with_offset || plain.size() < s.size())) {
    Instant t;
    // A refusal here decides nothing: t is dropped and the full scan reads s again from its start.
    if (normalize::ParsePlainDateTimeUTC(plain, &t.seconds, &t.nanos)) return t;
  }
  return ParseTimestampInFull(s, with_offset, date_only);
}

// The index i moves through s part by part, and any part that is missing or misshapen ends the
// parse with nullopt. What is left after the last part must be exactly nothing, and the ranges are
// checked at the end.
std::optional<Instant> ParseTimestampInFull(std::string_view s, bool with_offset,
                                            bool date_only) {
  size_t i = 0;
  const size_t n = s.size();
  int64_t year = 0;
  while (i < n && IsDigit(s[i]) && i < 7) year = year * 10 + (s[i++] - '0');
  // The loop above takes at most seven digits, so an eight-digit year stops with a digit where the
  // '-' should be and is refused, as is a year of fewer than four.
  if (i < 4 || i >= n || s[i] != '-') return std::nullopt;
  ++i;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
  // The order of the tests matters: each i >= n guards the read after it, and s[i++] steps past
  // the separator while comparing it.
  if (!Digits(s, &i, 2, &month) || i >= n || s[i++] != '-' || !Digits(s, &i, 2, &day)) {
    return std::nullopt;
  }
  if (!date_only) {
    if (i >= n || s[i++] != ' ' || !Digits(s, &i, 2, &hour) || i >= n || s[i++] != ':' ||
        !Digits(s, &i, 2, &minute) || i >= n || s[i++] != ':' || !Digits(s, &i, 2, &second)) {
      return std::nullopt;
    }
    if (i < n && s[i] == '.') {
      ++i;
      int digits = 0;
      while (i < n && IsDigit(s[i])) {
        // Digits after the ninth are counted but dropped, so the fraction is cut and not rounded,
        // and nanos stays at or below 999999999, within int32_t.
        if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
        ++digits;
        ++i;
      }
      if (digits == 0) return std::nullopt;
      // Scales a short fraction to nanoseconds: ".25" gives 25 from two digits, and seven more
      // tens make 250000000.
      for (int k = digits; k < 9; ++k) nanos *= 10;
    }
    if (with_offset) {
      if (i >= n || (s[i] != '+' && s[i] != '-')) return std::nullopt;
      int sign = s[i++] == '-' ? -1 : 1;
      int oh = 0, om = 0, os = 0;
      if (!Digits(s, &i, 2, &oh)) return std::nullopt;
      if (i < n && s[i] == ':') {
        ++i;
        if (!Digits(s, &i, 2, &om)) return std::nullopt;
        if (i < n && s[i] == ':') {
          ++i;
          if (!Digits(s, &i, 2, &os)) return std::nullopt;
        }
      }
      // The sign covers hours, minutes and seconds together: "-05:30:45" is -(18000 + 1800 + 45) =
      // -19845. It is subtracted below, which turns 06:29:15 local time into 12:00:00 UTC.
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  // The era comes last, after any offset. Years are counted astronomically from here on, so 1 BC
  // becomes 0 and 44 BC becomes -43; a year 0 BC does not exist and is refused.
  if (n - i == 3 && s.substr(i) == " BC") {
    if (year < 1) return std::nullopt;
    year = 1 - year;
    i = n;
  }
  if (i != n) return std::nullopt;
  // The month is tested before DaysInMonth is asked about it, and the year already has its era
  // applied, so leap days before year 1 are judged by the astronomical year.
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  Instant t;
  t.seconds = base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
              offset;
  t.nanos = nanos;
  return t;
}

// Money in the C locale every session sets ("-$1,234.56") as the number it
// holds ("-1234.56"), so that it compares with, and binds to, any numeric
// column; nullptr for any other form.
std::optional<std::string> MoneyNumber(std::string_view s) {
  std::string out;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') out += s[i++];
  if (i >= s.size() || s[i] != '$') return std::nullopt;
  ++i;
  bool digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      out += c;
      digits = true;
    } else if (c == '.') {
      out += c;
    } else if (c != ',') {
      return std::nullopt;
    }
  }
  // Refuses a text with no digit at all, such as "$" or "-$".
  if (!digits) return std::nullopt;
  return out;
}

// A case returns a typed value or breaks out to the text at the end, so a cell that its parser
// cannot read is kept as the server wrote it instead of failing the read.
Value DecodeCell(TypeOid oid, const char* data, size_t len) {
  switch (oid) {
    case kBoolOid:
      if (len == 1 && (data[0] == 't' || data[0] == 'f')) return Value::Bool(data[0] == 't');
      break;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      int64_t v = 0;
      if (SmallInteger(data, len, &v)) return Value::Int(v);
      // Reached by 19-digit numbers such as -9223372036854775808, and by text that is no integer,
      // which fails here too and stays text.
      auto [end, ec] = std::from_chars(data, data + len, v);
      if (ec == std::errc() && end == data + len) return Value::Int(v);
      break;
    }
    case kOidOid: {
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(data, data + len, v);
      if (ec == std::errc() && end == data + len) return Value::Uint(v);
      break;
    }
    case kByteaOid:
      if (auto bytes = ByteaHexBytes(data, len)) return Value::FromBytes(std::move(*bytes));
      break;
    case kFloat4Oid:
      return ParseFloat<float>(data, len, &MakeFloat32);
    case kFloat8Oid:
      return ParseFloat<double>(data, len, &MakeFloat64);
    case kTimestampTzOid:
    case kTimestampOid:
    case kDateOid:
      if (auto t = ParseTimestamp(std::string_view(data, len), oid == kTimestampTzOid,
                                  oid == kDateOid)) {
        return Value::FromInstant(std::move(*t));
      }
      break;
    case kMoneyOid:
      if (auto number = MoneyNumber(std::string_view(data, len))) {
        return Value::Text(std::move(*number));
      }
      break;
    case kBpcharOid:
      // The pad spaces of a CHAR(n) are no part of its value: the server
      // compares and orders it without them, drops them in a cast to text,
      // and pads the value again when it is written back. MariaDB hands the
      // value over without them too.
      while (len > 0 && data[len - 1] == ' ') --len;
      // Leaves by way of the common return, which copies the shortened len: "a    " becomes "a",
      // and a cell of spaces alone becomes an empty text.
      break;
    default:
      break;
  }
  return Value::Text(std::string(data, len));
}

std::string InstantParamText(const Instant& t) {
  base::Civil c = base::ToCivil(t.UTC());
  // Undoes the parser's year count: 0 is written as 1 BC and -43 as 44 BC.
  bool bc = c.year < 1;
  int64_t year = bc ? 1 - c.year : c.year;
  char buf[64];
  char* p = buf;
  // At least four year digits; the years past 9999 that PostgreSQL holds
  // simply get more.
  char ybuf[24];
  auto [yend, yec] = std::to_chars(ybuf, ybuf + sizeof ybuf, year);
  (void)yec;
  // Pads in front of the digits, so year 5 becomes "0005", the four digits the parser asks for.
  for (auto k = yend - ybuf; k < 4; ++k) *p++ = '0';
  p = std::copy(ybuf, yend, p);
  auto two = [&p](int v) { p = base::PutDigits(p, v, 2); };
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = ' ';
  two(c.hour);
  *p++ = ':';
  two(c.minute);
  *p++ = ':';
  two(c.second);
  std::string out(buf, p);
  out += base::FractionText(t.nanos);
  out += "+00:00";
  // The era goes after the offset, where ParseTimestampInFull looks for it.
  if (bc) out += " BC";
  return out;
}

namespace {
template <typename T>
std::string FloatText(T v) {
  // to_chars would write these as "nan" and "inf", so they are spelled here the way ParseFloat
  // matches them.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same T.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}
}  // namespace

std::string FloatParamText(double d) { return FloatText(d); }
// The float overload must not widen to double: 0.1f would then come out as 0.10000000149011612.
std::string FloatParamText(float f) { return FloatText(f); }

}  // namespace kelpotter::datasource::postgres::internal
