#include "datasource/sqlserver/testing/tds_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace kelpotter::datasource::sqlserver::testing {
namespace {

// Packet types.
constexpr uint8_t kPacketBatch = 0x01, kPacketRpc = 0x03, kPacketReply = 0x04;
constexpr uint8_t kPacketAttention = 0x06, kPacketBulk = 0x07, kPacketTransaction = 0x0E;
constexpr uint8_t kPacketLogin7 = 0x10, kPacketPrelogin = 0x12;
constexpr uint8_t kStatusEom = 0x01, kStatusIgnore = 0x02;

// Tokens.
constexpr uint8_t kTokColMetadata = 0x81, kTokRow = 0xD1, kTokNbcRow = 0xD2, kTokDone = 0xFD;
constexpr uint8_t kTokDoneProc = 0xFE, kTokDoneInProc = 0xFF, kTokError = 0xAA, kTokInfo = 0xAB;
constexpr uint8_t kTokEnvChange = 0xE3, kTokLoginAck = 0xAD, kTokReturnStatus = 0x79;

constexpr uint16_t kDoneMore = 0x01, kDoneError = 0x02, kDoneCount = 0x10, kDoneAttn = 0x20;

// Latin1_General_CI_AS: code page 1252.
constexpr uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
constexpr int64_t kDays0001To1970 = 719162;
constexpr int64_t kDays1900To1970 = 25567;
constexpr int64_t kTicksPerDay = 864'000'000'000LL;

// The end of a connection: the client went away or the script ended it.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A request this server cannot decode.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- text forms ----

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::vector<uint32_t> CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < n && i + static_cast<size_t>(k) < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string Utf16FromUtf8(std::string_view s) {
  std::string out;
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (uint32_t cp : CodePoints(s)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::string Utf8FromUtf16(std::string_view b) {
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      uint32_t lo = static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    AppendUtf8(out, u);
  }
  return out;
}

// The single-byte columns' code page, for the characters of Latin-1.
std::string Latin1FromUtf8(std::string_view s) {
  std::string out;
  for (uint32_t cp : CodePoints(s)) out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
  return out;
}
std::string Utf8FromLatin1(std::string_view b) {
  std::string out;
  for (char c : b) AppendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t Number(std::string_view s) {
  if (s.empty()) throw Malformed("empty number");
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw Malformed(fmt::format("not a number: {}", s));
    v = v * 10 + (c - '0');
  }
  return v;
}

// Days since 1970-01-01 of "YYYY-MM-DD".
int64_t ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') throw Malformed(fmt::format("bad date {}", s));
  return DaysFromCivil(Number(s.substr(0, 4)), static_cast<unsigned>(Number(s.substr(5, 2))),
                       static_cast<unsigned>(Number(s.substr(8, 2))));
}

// 100 ns ticks since midnight of "hh:mm[:ss[.fffffff]]".
int64_t ParseTime(std::string_view s) {
  if (s.size() < 5 || s[2] != ':') throw Malformed(fmt::format("bad time {}", s));
  int64_t secs = Number(s.substr(0, 2)) * 3600 + Number(s.substr(3, 2)) * 60;
  int64_t frac = 0;
  if (s.size() > 5) {
    if (s[5] != ':' || s.size() < 8) throw Malformed(fmt::format("bad time {}", s));
    secs += Number(s.substr(6, 2));
    if (s.size() > 8) {
      if (s[8] != '.' || s.size() > 16) throw Malformed(fmt::format("bad time {}", s));
      std::string digits(s.substr(9));
      digits.resize(7, '0');
      frac = Number(digits);
    }
  }
  return secs * 10'000'000 + frac;
}

std::string DateText(int64_t days1970) {
  int64_t y;
  unsigned m, d;
  CivilFromDays(days1970, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string TimeText(int64_t ticks, int scale) {
  const int64_t secs = ticks / 10'000'000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (scale > 0) out += "." + fmt::format("{:07}", ticks % 10'000'000).substr(0, static_cast<size_t>(scale));
  return out;
}

int64_t Pow10(int n) {
  int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

int DecimalBytes(int precision) {
  return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
}
int TimeBytes(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// "-123.45" at `scale` as sign and magnitude.
std::pair<bool, unsigned __int128> ParseScaled(std::string_view s, int scale) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  std::string digits(s.substr(0, dot));
  std::string frac = dot == std::string_view::npos ? "" : std::string(s.substr(dot + 1));
  if (frac.size() > static_cast<size_t>(scale)) throw Malformed(fmt::format("{} has more than {} decimals", s, scale));
  frac.resize(static_cast<size_t>(scale), '0');
  digits += frac;
  unsigned __int128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Malformed(fmt::format("not a decimal: {}", s));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return {neg, v};
}

std::string ScaledText(bool neg, unsigned __int128 v, int scale) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  if (digits.size() <= static_cast<size_t>(scale)) {
    digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
  }
  if (scale > 0) digits.insert(digits.size() - static_cast<size_t>(scale), ".");
  return (neg ? "-" : "") + digits;
}

// ---- byte buffers ----

class Out {
 public:
  void U8(uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void U64(uint64_t v) { Le(v, 8); }
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void Raw(std::string_view s) { b_.append(s); }
  // A length in characters (one byte) and the UTF-16 text.
  void BVarChar(std::string_view utf8) {
    const std::string u = Utf16FromUtf8(utf8);
    U8(static_cast<uint8_t>(u.size() / 2));
    Raw(u);
  }
  void UsVarChar(std::string_view utf8) {
    const std::string u = Utf16FromUtf8(utf8);
    U16(static_cast<uint16_t>(u.size() / 2));
    Raw(u);
  }
  size_t size() const { return b_.size(); }
  std::string& str() { return b_; }

 private:
  std::string b_;
};

class In {
 public:
  explicit In(std::string_view b) : b_(b) {}
  bool More() const { return pos_ < b_.size(); }
  size_t pos() const { return pos_; }
  void Seek(size_t p) {
    if (p > b_.size()) throw Malformed("seek past the end");
    pos_ = p;
  }
  uint8_t Peek() const {
    if (pos_ >= b_.size()) throw Malformed("short message");
    return static_cast<uint8_t>(b_[pos_]);
  }
  uint64_t Le(int n) {
    std::string_view s = Bytes(static_cast<size_t>(n));
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    return v;
  }
  uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  uint64_t U64() { return Le(8); }
  std::string_view Bytes(size_t n) {
    if (b_.size() - pos_ < n) throw Malformed("short message");
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  std::string BVarChar() { return Utf8FromUtf16(Bytes(size_t{U8()} * 2)); }
  std::string UsVarChar() { return Utf8FromUtf16(Bytes(size_t{U16()} * 2)); }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// ---- types ----

enum class Shape { kFixed, kByteLen, kUShortLen, kLongLen, kPlp, kVariant };

bool IsCharType(uint8_t t) {
  return t == tds::kBigVarChar || t == tds::kBigChar || t == tds::kNVarChar || t == tds::kNChar ||
         t == tds::kText || t == tds::kNText;
}
bool IsWideType(uint8_t t) {
  return t == tds::kNVarChar || t == tds::kNChar || t == tds::kNText || t == tds::kXml;
}

int FixedSize(uint8_t t) {
  switch (t) {
    case tds::kInt1: case tds::kBit: return 1;
    case tds::kInt2: return 2;
    case tds::kInt4: case tds::kFlt4: case tds::kMoney4: case tds::kDateTime4: return 4;
    case tds::kInt8: case tds::kFlt8: case tds::kMoney: case tds::kDateTime: return 8;
    default: return 0;
  }
}

Shape ShapeOf(const Column& c) {
  if (FixedSize(c.type) > 0) return Shape::kFixed;
  switch (c.type) {
    case tds::kBigVarBinary: case tds::kBigVarChar: case tds::kBigBinary: case tds::kBigChar:
    case tds::kNVarChar: case tds::kNChar:
      return c.length == tds::kMax ? Shape::kPlp : Shape::kUShortLen;
    case tds::kText: case tds::kNText: case tds::kImage: return Shape::kLongLen;
    case tds::kXml: return Shape::kPlp;
    // Whatever its maximum length, a UDT value travels in chunks.
    case tds::kUdt: return Shape::kPlp;
    case tds::kVariant: return Shape::kVariant;
    default: return Shape::kByteLen;
  }
}

void PutTypeInfo(Out& o, const Column& c, bool with_table) {
  o.U8(c.type);
  switch (c.type) {
    case tds::kGuid: case tds::kIntN: case tds::kBitN: case tds::kFltN: case tds::kMoneyN:
    case tds::kDateTimeN:
      o.U8(static_cast<uint8_t>(c.length));
      return;
    case tds::kDecimalN: case tds::kNumericN:
      o.U8(static_cast<uint8_t>(DecimalBytes(c.precision)));
      o.U8(c.precision);
      o.U8(c.scale);
      return;
    case tds::kDateN: return;
    case tds::kTimeN: case tds::kDateTime2N: case tds::kDateTimeOffsetN: o.U8(c.scale); return;
    case tds::kXml: o.U8(0); return;  // no schema collection
    case tds::kVariant: o.U32(8016); return;
    case tds::kUdt:
      // Its maximum length, then the database, schema and type names and
      // the assembly-qualified name of its CLR class.
      o.U16(static_cast<uint16_t>(c.length));
      o.BVarChar("master");
      o.BVarChar("sys");
      o.BVarChar(c.udt_name);
      o.UsVarChar("Microsoft.SqlServer.Types.Sql" + c.udt_name +
                  ", Microsoft.SqlServer.Types, Version=11.0.0.0, Culture=neutral, "
                  "PublicKeyToken=89845dcd8080cc91");
      return;
    default: break;
  }
  const Shape s = ShapeOf(c);
  if (s == Shape::kUShortLen || s == Shape::kPlp) {
    o.U16(static_cast<uint16_t>(c.length));
    if (IsCharType(c.type)) o.Raw(std::string_view(reinterpret_cast<const char*>(kCollation), 5));
  } else if (s == Shape::kLongLen) {
    o.U32(c.length);
    if (IsCharType(c.type)) o.Raw(std::string_view(reinterpret_cast<const char*>(kCollation), 5));
    if (with_table) {
      o.U8(1);
      o.UsVarChar("t");
    }
  }
}

Column ReadTypeInfo(In& in, bool with_table) {
  Column c;
  c.type = in.U8();
  switch (c.type) {
    case tds::kGuid: case tds::kIntN: case tds::kBitN: case tds::kFltN: case tds::kMoneyN:
    case tds::kDateTimeN:
      c.length = in.U8();
      return c;
    case tds::kDecimalN: case tds::kNumericN:
      c.length = in.U8();
      c.precision = in.U8();
      c.scale = in.U8();
      return c;
    case tds::kDateN: return c;
    case tds::kTimeN: case tds::kDateTime2N: case tds::kDateTimeOffsetN: c.scale = in.U8(); return c;
    case tds::kXml:
      if (in.U8() != 0) {
        in.BVarChar();
        in.BVarChar();
        in.UsVarChar();
      }
      c.length = tds::kMax;
      return c;
    default: break;
  }
  if (FixedSize(c.type) > 0) {
    c.length = static_cast<uint32_t>(FixedSize(c.type));
    return c;
  }
  switch (c.type) {
    case tds::kBigVarBinary: case tds::kBigVarChar: case tds::kBigBinary: case tds::kBigChar:
    case tds::kNVarChar: case tds::kNChar:
      c.length = in.U16();
      if (IsCharType(c.type)) in.Bytes(5);
      return c;
    case tds::kText: case tds::kNText: case tds::kImage:
      c.length = in.U32();
      if (IsCharType(c.type)) in.Bytes(5);
      if (with_table) {
        const int parts = in.U8();
        for (int i = 0; i < parts; ++i) in.UsVarChar();
      }
      return c;
    default: throw Malformed(fmt::format("type 0x{:02X} is not known to this server", c.type));
  }
}

// The value bytes of a cell, without its length.
std::string EncodeData(const Column& c, const std::string& v) {
  Out o;
  auto integer = [&](int n) {
    o.Le(static_cast<uint64_t>(std::strtoll(v.c_str(), nullptr, 10)), n);
  };
  auto money = [&](int n) {
    auto [neg, mag] = ParseScaled(v, 4);
    // Two's complement by unsigned negation: the magnitude of the smallest
    // money value has no positive int64_t.
    const auto bits = static_cast<uint64_t>(mag);
    const uint64_t m = neg ? uint64_t{0} - bits : bits;
    if (n == 4) {
      o.U32(static_cast<uint32_t>(m));
    } else {
      o.U32(static_cast<uint32_t>(m >> 32));
      o.U32(static_cast<uint32_t>(m));
    }
  };
  auto datetime = [&](int n) {
    const int64_t days = ParseDate(v.substr(0, 10)) + kDays1900To1970;
    const int64_t ticks = v.size() > 11 ? ParseTime(v.substr(11)) : 0;
    if (n == 4) {
      o.U16(static_cast<uint16_t>(days));
      o.U16(static_cast<uint16_t>(ticks / 600'000'000));
    } else {
      const int64_t ms = ticks / 10'000;
      o.U32(static_cast<uint32_t>(days));
      o.U32(static_cast<uint32_t>((ms * 3 + 5) / 10));
    }
  };
  auto time = [&](int64_t ticks) {
    o.Le(static_cast<uint64_t>(ticks / Pow10(7 - c.scale)), TimeBytes(c.scale));
  };
  switch (c.type) {
    case tds::kInt1: case tds::kBit: case tds::kBitN: integer(1); break;
    case tds::kInt2: integer(2); break;
    case tds::kInt4: integer(4); break;
    case tds::kInt8: integer(8); break;
    case tds::kIntN: integer(static_cast<int>(c.length)); break;
    case tds::kFlt4: case tds::kFlt8: case tds::kFltN: {
      const int n = c.type == tds::kFlt4 || (c.type == tds::kFltN && c.length == 4) ? 4 : 8;
      if (n == 4) {
        float f = std::strtof(v.c_str(), nullptr);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        o.U32(u);
      } else {
        double d = std::strtod(v.c_str(), nullptr);
        uint64_t u;
        std::memcpy(&u, &d, 8);
        o.U64(u);
      }
      break;
    }
    case tds::kMoney: money(8); break;
    case tds::kMoney4: money(4); break;
    case tds::kMoneyN: money(static_cast<int>(c.length)); break;
    case tds::kDateTime: datetime(8); break;
    case tds::kDateTime4: datetime(4); break;
    case tds::kDateTimeN: datetime(static_cast<int>(c.length)); break;
    case tds::kDecimalN: case tds::kNumericN: {
      auto [neg, mag] = ParseScaled(v, c.scale);
      o.U8(neg ? 0 : 1);
      const int n = DecimalBytes(c.precision) - 1;
      for (int i = 0; i < n; ++i) o.U8(static_cast<uint8_t>((mag >> (8 * i)) & 0xFF));
      break;
    }
    case tds::kDateN: o.Le(static_cast<uint64_t>(ParseDate(v) + kDays0001To1970), 3); break;
    case tds::kTimeN: time(ParseTime(v)); break;
    case tds::kDateTime2N:
      time(ParseTime(v.substr(11)));
      o.Le(static_cast<uint64_t>(ParseDate(v.substr(0, 10)) + kDays0001To1970), 3);
      break;
    case tds::kDateTimeOffsetN: {
      // "date time +hh:mm": stored as the UTC date and time and the offset.
      const size_t sp = v.rfind(' ');
      const std::string_view off = std::string_view(v).substr(sp + 1);
      const int sign = off[0] == '-' ? -1 : 1;
      const int64_t minutes = sign * (Number(off.substr(1, 2)) * 60 + Number(off.substr(4, 2)));
      int64_t days = ParseDate(v.substr(0, 10));
      int64_t ticks = ParseTime(v.substr(11, sp - 11)) - minutes * 600'000'000;
      if (ticks < 0) ticks += kTicksPerDay, --days;
      if (ticks >= kTicksPerDay) ticks -= kTicksPerDay, ++days;
      time(ticks);
      o.Le(static_cast<uint64_t>(days + kDays0001To1970), 3);
      o.U16(static_cast<uint16_t>(minutes));
      break;
    }
    case tds::kGuid: {
      std::string hex;
      for (char ch : v) {
        if (ch != '-') hex.push_back(ch);
      }
      if (hex.size() != 32) throw Malformed(fmt::format("bad uniqueidentifier {}", v));
      uint8_t b[16];
      for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(std::stoi(hex.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16));
      // The first three groups are little-endian on the wire.
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int i : order) o.U8(b[i]);
      break;
    }
    default:
      if (IsWideType(c.type)) {
        o.Raw(Utf16FromUtf8(v));
      } else if (IsCharType(c.type)) {
        o.Raw(Latin1FromUtf8(v));
      } else {
        o.Raw(v);
      }
      break;
  }
  return std::move(o.str());
}

std::string DecodeData(const Column& c, std::string_view data) {
  In in(data);
  const size_t n = data.size();
  auto integer = [&]() -> std::string {
    const uint64_t u = in.Le(static_cast<int>(n));
    const int shift = 64 - 8 * static_cast<int>(n);
    const int64_t s = n == 8 ? static_cast<int64_t>(u) : static_cast<int64_t>(u << shift) >> shift;
    return fmt::format("{}", n == 1 ? static_cast<int64_t>(u) : s);
  };
  auto time = [&](size_t bytes) {
    const uint64_t units = in.Le(static_cast<int>(bytes));
    return TimeText(static_cast<int64_t>(units) * Pow10(7 - c.scale), c.scale);
  };
  switch (c.type) {
    case tds::kInt1: case tds::kInt2: case tds::kInt4: case tds::kInt8: case tds::kIntN:
    case tds::kBit: case tds::kBitN:
      return integer();
    case tds::kFlt4: case tds::kFlt8: case tds::kFltN:
      if (n == 4) {
        const uint32_t u = in.U32();
        float f;
        std::memcpy(&f, &u, 4);
        return fmt::format("{}", f);
      } else {
        const uint64_t u = in.U64();
        double d;
        std::memcpy(&d, &u, 8);
        return fmt::format("{}", d);
      }
    case tds::kMoney: case tds::kMoney4: case tds::kMoneyN: {
      int64_t m;
      if (n == 4) {
        m = static_cast<int32_t>(in.U32());
      } else {
        const uint64_t hi = in.U32();
        const uint64_t lo = in.U32();
        m = static_cast<int64_t>((hi << 32) | lo);
      }
      const bool neg = m < 0;
      return ScaledText(neg, neg ? 0 - static_cast<unsigned __int128>(m) : static_cast<unsigned __int128>(m), 4);
    }
    case tds::kDateTime: case tds::kDateTime4: case tds::kDateTimeN:
      if (n == 4) {
        const int64_t days = in.U16();
        const int64_t minutes = in.U16();
        return DateText(days - kDays1900To1970) + " " + TimeText(minutes * 600'000'000, 0).substr(0, 5);
      } else {
        const int64_t days = static_cast<int32_t>(in.U32());
        const int64_t t300 = in.U32();
        const int64_t ms = (t300 * 10 + 1) / 3;
        return DateText(days - kDays1900To1970) + " " + TimeText(ms * 10'000, 3);
      }
    case tds::kDecimalN: case tds::kNumericN: {
      const bool neg = in.U8() == 0;
      unsigned __int128 mag = 0;
      for (size_t i = 1; i < n; ++i) mag |= static_cast<unsigned __int128>(in.U8()) << (8 * (i - 1));
      return ScaledText(neg, mag, c.scale);
    }
    case tds::kDateN: return DateText(static_cast<int64_t>(in.Le(3)) - kDays0001To1970);
    case tds::kTimeN: return time(n);
    case tds::kDateTime2N: {
      const std::string t = time(n - 3);
      return DateText(static_cast<int64_t>(in.Le(3)) - kDays0001To1970) + " " + t;
    }
    case tds::kDateTimeOffsetN: {
      const uint64_t units = in.Le(static_cast<int>(n - 5));
      int64_t days = static_cast<int64_t>(in.Le(3)) - kDays0001To1970;
      const auto minutes = static_cast<int16_t>(in.U16());
      int64_t ticks = static_cast<int64_t>(units) * Pow10(7 - c.scale) + int64_t{minutes} * 600'000'000;
      if (ticks < 0) ticks += kTicksPerDay, --days;
      if (ticks >= kTicksPerDay) ticks -= kTicksPerDay, ++days;
      const int a = minutes < 0 ? -minutes : minutes;
      return fmt::format("{} {} {}{:02}:{:02}", DateText(days), TimeText(ticks, c.scale),
                         minutes < 0 ? '-' : '+', a / 60, a % 60);
    }
    case tds::kGuid: {
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      std::string out;
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02X}", static_cast<unsigned char>(data[static_cast<size_t>(order[i])]));
      }
      return out;
    }
    default:
      if (IsWideType(c.type)) return Utf8FromUtf16(data);
      if (IsCharType(c.type)) return Utf8FromLatin1(data);
      return std::string(data);
  }
}

void PutValue(Out& o, const Column& c, const Cell& cell) {
  const Shape s = ShapeOf(c);
  if (!cell) {
    switch (s) {
      case Shape::kFixed: throw Malformed(fmt::format("column {} cannot hold NULL", c.name));
      case Shape::kByteLen: o.U8(0); return;
      case Shape::kUShortLen: o.U16(0xFFFF); return;
      case Shape::kLongLen: o.U8(0); return;
      case Shape::kPlp: o.U64(~uint64_t{0}); return;
      case Shape::kVariant: o.U32(0); return;
    }
  }
  if (s == Shape::kVariant) {
    // The base type, its property bytes, then the value.
    Out v;
    char* end = nullptr;
    const long long n = std::strtoll(cell->c_str(), &end, 10);
    if (!cell->empty() && *end == '\0' && n >= INT32_MIN && n <= INT32_MAX) {
      v.U8(tds::kInt4);
      v.U8(0);
      v.Le(static_cast<uint64_t>(n), 4);
    } else {
      v.U8(tds::kNVarChar);
      v.U8(7);
      v.U16(8000);
      v.Raw(std::string_view(reinterpret_cast<const char*>(kCollation), 5));
      v.Raw(Utf16FromUtf8(*cell));
    }
    o.U32(static_cast<uint32_t>(v.str().size()));
    o.Raw(v.str());
    return;
  }
  const std::string data = EncodeData(c, *cell);
  switch (s) {
    case Shape::kFixed: o.Raw(data); return;
    case Shape::kByteLen: o.U8(static_cast<uint8_t>(data.size())); o.Raw(data); return;
    case Shape::kUShortLen: o.U16(static_cast<uint16_t>(data.size())); o.Raw(data); return;
    case Shape::kLongLen:
      o.U8(16);
      o.Raw(std::string(16, '\x01'));
      o.Raw(std::string(8, '\0'));
      o.U32(static_cast<uint32_t>(data.size()));
      o.Raw(data);
      return;
    case Shape::kVariant: return;
    case Shape::kPlp: {
      o.U64(data.size());
      // Chunks of at most 1000 bytes, so that a long value spans several.
      for (size_t at = 0; at < data.size(); at += 1000) {
        const size_t len = std::min<size_t>(1000, data.size() - at);
        o.U32(static_cast<uint32_t>(len));
        o.Raw(std::string_view(data).substr(at, len));
      }
      o.U32(0);
      return;
    }
  }
}

// A value as a client sends it: `in_row` for the row of a bulk load, where
// the long types carry a text pointer; in a parameter they do not.
Cell ReadValue(In& in, const Column& c, bool in_row) {
  switch (ShapeOf(c)) {
    case Shape::kFixed: return DecodeData(c, in.Bytes(static_cast<size_t>(FixedSize(c.type))));
    case Shape::kVariant: throw Malformed("this server reads no SQL_VARIANT value");
    case Shape::kByteLen: {
      const uint8_t n = in.U8();
      if (n == 0) return std::nullopt;
      return DecodeData(c, in.Bytes(n));
    }
    case Shape::kUShortLen: {
      const uint16_t n = in.U16();
      if (n == 0xFFFF) return std::nullopt;
      return DecodeData(c, in.Bytes(n));
    }
    case Shape::kLongLen: {
      if (in_row) {
        const uint8_t ptr = in.U8();
        if (ptr == 0) return std::nullopt;
        in.Bytes(size_t{ptr} + 8);
      }
      const uint32_t n = in.U32();
      if (n == 0xFFFFFFFF) return std::nullopt;
      return DecodeData(c, in.Bytes(n));
    }
    case Shape::kPlp: {
      const uint64_t total = in.U64();
      if (total == ~uint64_t{0}) return std::nullopt;
      std::string data;
      for (;;) {
        const uint32_t n = in.U32();
        if (n == 0) break;
        data.append(in.Bytes(n));
      }
      return DecodeData(c, data);
    }
  }
  return std::nullopt;
}

void PutColMetadata(Out& o, const std::vector<Column>& cols) {
  o.U8(kTokColMetadata);
  o.U16(static_cast<uint16_t>(cols.size()));
  for (const Column& c : cols) {
    o.U32(c.user_type);
    uint16_t flags = 0x0008;
    if (c.nullable) flags |= 0x0001;
    if (c.identity) flags |= 0x0010;
    o.U16(flags);
    PutTypeInfo(o, c, true);
    o.BVarChar(c.name);
  }
}

void PutRow(Out& o, const ResultSet& rs, const Row& row) {
  if (row.size() != rs.columns.size()) throw Malformed("a scripted row has the wrong number of cells");
  if (!rs.null_bitmap_rows) {
    o.U8(kTokRow);
    for (size_t i = 0; i < row.size(); ++i) PutValue(o, rs.columns[i], row[i]);
    return;
  }
  o.U8(kTokNbcRow);
  std::string bitmap((row.size() + 7) / 8, '\0');
  for (size_t i = 0; i < row.size(); ++i) {
    if (!row[i]) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
  }
  o.Raw(bitmap);
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i]) PutValue(o, rs.columns[i], row[i]);
  }
}

void PutDone(Out& o, uint8_t token, uint16_t status, uint16_t cmd, uint64_t count) {
  o.U8(token);
  o.U16(status);
  o.U16(cmd);
  o.U64(count);
}

void PutMessage(Out& o, uint8_t token, const ServerError& e) {
  Out body;
  body.U32(static_cast<uint32_t>(e.number));
  body.U8(e.state);
  body.U8(e.severity);
  body.UsVarChar(e.message);
  body.BVarChar("kelp-tds");
  body.BVarChar("");
  body.U32(1);
  o.U8(token);
  o.U16(static_cast<uint16_t>(body.size()));
  o.Raw(body.str());
}

void PutEnvChange(Out& o, uint8_t type, std::string_view new_bytes, std::string_view old_bytes) {
  o.U8(kTokEnvChange);
  o.U16(static_cast<uint16_t>(1 + new_bytes.size() + old_bytes.size()));
  o.U8(type);
  o.Raw(new_bytes);
  o.Raw(old_bytes);
}

std::string BVarCharBytes(std::string_view utf8) {
  Out o;
  o.BVarChar(utf8);
  return std::move(o.str());
}

std::string ReadAllHeadersAndRest(In& in) {
  // ALL_HEADERS: a total length that counts itself, then the headers.
  const size_t start = in.pos();
  const uint32_t total = in.U32();
  if (total < 4) throw Malformed("bad ALL_HEADERS");
  in.Seek(start + total);
  return {};
}

}  // namespace

// ---- columns ----

namespace col {
namespace {
Column Make(std::string name, uint8_t type, uint32_t length, int precision = 0, int scale = 0) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.length = length;
  c.precision = static_cast<uint8_t>(precision);
  c.scale = static_cast<uint8_t>(scale);
  return c;
}
uint32_t Len(int n, int unit) { return n == 0 ? tds::kMax : static_cast<uint32_t>(n * unit); }
}  // namespace
Column Int(std::string name, int bytes) { return Make(std::move(name), tds::kIntN, static_cast<uint32_t>(bytes)); }
Column Bit(std::string name) { return Make(std::move(name), tds::kBitN, 1); }
Column Float(std::string name, int bytes) { return Make(std::move(name), tds::kFltN, static_cast<uint32_t>(bytes)); }
Column Decimal(std::string name, int precision, int scale) {
  return Make(std::move(name), tds::kDecimalN, static_cast<uint32_t>(DecimalBytes(precision)), precision, scale);
}
Column Money(std::string name, int bytes) { return Make(std::move(name), tds::kMoneyN, static_cast<uint32_t>(bytes)); }
Column Char(std::string name, int length) { return Make(std::move(name), tds::kBigChar, Len(length, 1)); }
Column VarChar(std::string name, int length) { return Make(std::move(name), tds::kBigVarChar, Len(length, 1)); }
Column NChar(std::string name, int chars) { return Make(std::move(name), tds::kNChar, Len(chars, 2)); }
Column NVarChar(std::string name, int chars) { return Make(std::move(name), tds::kNVarChar, Len(chars, 2)); }
Column Binary(std::string name, int length) { return Make(std::move(name), tds::kBigBinary, Len(length, 1)); }
Column VarBinary(std::string name, int length) { return Make(std::move(name), tds::kBigVarBinary, Len(length, 1)); }
Column RowVersion(std::string name) {
  Column c = Make(std::move(name), tds::kBigBinary, 8);
  c.nullable = false;
  c.user_type = 80;
  return c;
}
Column Date(std::string name) { return Make(std::move(name), tds::kDateN, 3); }
Column Time(std::string name, int scale) { return Make(std::move(name), tds::kTimeN, 5, 0, scale); }
Column DateTime(std::string name) { return Make(std::move(name), tds::kDateTimeN, 8); }
Column SmallDateTime(std::string name) { return Make(std::move(name), tds::kDateTimeN, 4); }
Column DateTime2(std::string name, int scale) { return Make(std::move(name), tds::kDateTime2N, 8, 0, scale); }
Column DateTimeOffset(std::string name, int scale) {
  return Make(std::move(name), tds::kDateTimeOffsetN, 10, 0, scale);
}
Column UniqueIdentifier(std::string name) { return Make(std::move(name), tds::kGuid, 16); }
Column Text(std::string name) { return Make(std::move(name), tds::kText, 0x7FFFFFFF); }
Column NText(std::string name) { return Make(std::move(name), tds::kNText, 0x7FFFFFFF); }
Column Image(std::string name) { return Make(std::move(name), tds::kImage, 0x7FFFFFFF); }
Column Xml(std::string name) { return Make(std::move(name), tds::kXml, tds::kMax); }
Column SqlVariant(std::string name) { return Make(std::move(name), tds::kVariant, 8016); }
Column Udt(std::string name, std::string type_name) {
  Column c = Make(std::move(name), tds::kUdt, type_name == "hierarchyid" ? 892 : tds::kMax);
  c.udt_name = std::move(type_name);
  return c;
}
}  // namespace col

Cell Stored(const Column& column, const Cell& text) {
  if (!text) return text;
  std::string v = *text;
  switch (column.type) {
    case tds::kDateN: return v.substr(0, 10);
    case tds::kDateTime2N: case tds::kDateTimeN: case tds::kDateTime: case tds::kDateTime4:
    case tds::kDateTimeOffsetN: {
      if (v.size() > 10 && v[10] == 'T') v[10] = ' ';
      if (v.size() == 10) v += " 00:00:00";
      if (v.ends_with('Z')) v = v.substr(0, v.size() - 1) + (column.type == tds::kDateTimeOffsetN ? " +00:00" : "");
      // A DATETIMEOFFSET argument, as the client sends every instant, into
      // a column without an offset keeps its wall clock and loses the
      // offset, as the server converts it.
      const size_t n = v.size();
      if (column.type != tds::kDateTimeOffsetN && n > 16 && (v[n - 6] == '+' || v[n - 6] == '-') &&
          v[n - 3] == ':') {
        v.resize(n - 6);
        while (v.ends_with(' ')) v.pop_back();
      }
      break;
    }
    case tds::kFlt4: case tds::kFlt8: case tds::kFltN:
      // A FLOAT argument into a REAL column is rounded to the column's
      // width.
      break;
    case tds::kDecimalN: case tds::kNumericN: {
      // Rounded to the column's scale as the server does.
      const size_t dot = v.find('.');
      if (dot != std::string::npos && v.size() - dot - 1 > column.scale) {
        v = v.substr(0, dot + 1 + column.scale);
        if (v.ends_with('.')) v.pop_back();
      }
      break;
    }
    default: return v;
  }
  return DecodeData(column, EncodeData(column, v));
}

// ---- replies ----

Reply Reply::Done() { return Reply{}; }
Reply Reply::Rows(ResultSet rs) {
  Reply r;
  r.answers.push_back(Answer{std::move(rs), std::nullopt, std::nullopt});
  return r;
}
Reply Reply::Count(int64_t n) {
  Reply r;
  r.answers.push_back(Answer{std::nullopt, n, std::nullopt});
  return r;
}
Reply Reply::Fail(ServerError e) {
  Reply r;
  r.answers.push_back(Answer{std::nullopt, std::nullopt, std::move(e)});
  return r;
}

std::string Request::Text() const {
  if (kind == Kind::kRpc && (proc == "sp_executesql" || proc == "#10") && !params.empty() &&
      params[0].value) {
    return *params[0].value;
  }
  return sql;
}

Script& Script::On(std::string part, Reply reply) {
  rules_->push_back(Rule{std::move(part), [reply](const Request&) { return reply; }});
  return *this;
}
Script& Script::On(std::string part, std::function<Reply(const Request&)> fn) {
  rules_->push_back(Rule{std::move(part), std::move(fn)});
  return *this;
}
TdsServer::Handler Script::Handler() const {
  return [rules = rules_](const Request& r) {
    const std::string text = r.Text();
    for (const Rule& rule : *rules) {
      if (text.find(rule.part) != std::string::npos) return rule.fn(r);
    }
    return Reply::Done();
  };
}

// ---- the connection ----

struct TdsServer::Conn {
  int fd;
  int id;
  uint32_t packet_size = 4096;
  uint8_t packet_id = 1;

  struct Message {
    uint8_t type = 0;
    std::string payload;
  };

  bool ReadFull(char* p, size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, p, n, 0);
      if (got == 0) return false;
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // The next whole message; nullopt at the end of the stream.
  std::optional<Message> Read() {
    Message m;
    for (;;) {
      char h[8];
      if (!ReadFull(h, 8)) return std::nullopt;
      const auto status = static_cast<uint8_t>(h[1]);
      const size_t len = (static_cast<size_t>(static_cast<unsigned char>(h[2])) << 8) |
                         static_cast<unsigned char>(h[3]);
      if (len < 8) return std::nullopt;
      std::string body(len - 8, '\0');
      if (!ReadFull(body.data(), body.size())) return std::nullopt;
      m.type = static_cast<uint8_t>(h[0]);
      m.payload += body;
      if (status & kStatusEom) {
        if (status & kStatusIgnore) {
          m = Message{};
          continue;
        }
        return m;
      }
    }
  }

  bool Readable(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

  void SendPacket(std::string_view body, bool last) {
    std::string pkt(8, '\0');
    const size_t len = body.size() + 8;
    pkt[0] = static_cast<char>(kPacketReply);
    pkt[1] = static_cast<char>(last ? kStatusEom : 0);
    pkt[2] = static_cast<char>(len >> 8);
    pkt[3] = static_cast<char>(len & 0xFF);
    pkt[5] = static_cast<char>(50 + id);
    pkt[6] = static_cast<char>(packet_id++);
    pkt.append(body);
    size_t off = 0;
    while (off < pkt.size()) {
      const ssize_t n = ::send(fd, pkt.data() + off, pkt.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Bad("the client went away");
      off += static_cast<size_t>(n);
    }
  }

  // Sends `data` as packets; the last one ends the message unless `more`.
  void Send(std::string_view data, bool more = false) {
    const size_t room = packet_size - 8;
    do {
      const size_t n = std::min(room, data.size());
      SendPacket(data.substr(0, n), !more && n == data.size());
      data.remove_prefix(n);
    } while (!data.empty());
  }
};

TdsServer::TdsServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("the TDS test server cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TdsServer::~TdsServer() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.SignalAll();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    base::MutexLock lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string TdsServer::Dsn(std::string_view extra) const {
  return fmt::format("sqlserver://kelp:s3cr%21t@127.0.0.1:{}?database=shop&encrypt=false{}{}", port_,
                     extra.empty() ? "" : "&", extra);
}

void TdsServer::SetHandler(Handler handler) {
  base::MutexLock lock(mu_);
  handler_ = std::move(handler);
}
void TdsServer::RejectLogins(ServerError error) {
  base::MutexLock lock(mu_);
  login_error_ = std::move(error);
}
void TdsServer::StayMute() {
  base::MutexLock lock(mu_);
  mute_ = true;
}

void TdsServer::RequireStrictEncryption() {
  base::MutexLock lock(mu_);
  strict_ = true;
}

std::vector<Request> TdsServer::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}
std::vector<Login> TdsServer::Logins() const {
  base::MutexLock lock(mu_);
  return logins_;
}
std::vector<Request> TdsServer::RequestsWith(std::string_view part) const {
  std::vector<Request> out;
  for (auto& r : Requests()) {
    if (r.Text().find(part) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}
bool TdsServer::WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
                        std::chrono::milliseconds timeout) const {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() KO_REQUIRES(mu_) { return pred(requests_); });
}
void TdsServer::ClearRequests() {
  base::MutexLock lock(mu_);
  requests_.clear();
}

void TdsServer::Record(Request r) {
  {
    base::MutexLock lock(mu_);
    requests_.push_back(std::move(r));
  }
  cv_.SignalAll();
}

void TdsServer::AcceptLoop() {
  for (;;) {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    base::MutexLock lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      if (errno == EINTR && !stopping_) continue;
      return;
    }
    fds_.push_back(fd);
    const int id = ++next_conn_;
    workers_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

namespace {

struct Prelogin {
  uint8_t encryption = 0xFF;
};

Prelogin ParsePrelogin(std::string_view payload) {
  Prelogin p;
  In in(payload);
  while (in.More()) {
    const uint8_t token = in.U8();
    if (token == 0xFF) break;
    const size_t hi = in.U8(), lo = in.U8();
    const size_t off = (hi << 8) | lo;
    in.Bytes(2);
    if (token == 0x01 && off < payload.size()) p.encryption = static_cast<uint8_t>(payload[off]);
  }
  return p;
}

std::string PreloginReply() {
  // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS; offsets are big-endian.
  const std::vector<std::pair<uint8_t, std::string>> opts = {
      {0x00, std::string("\x10\x00\x07\xD0\x00\x00", 6)},
      {0x01, std::string("\x02", 1)},  // encryption not supported
      {0x02, std::string("\x00", 1)},
      {0x03, std::string()},
      {0x04, std::string("\x00", 1)},
  };
  std::string head, data;
  size_t off = opts.size() * 5 + 1;
  for (const auto& [tok, val] : opts) {
    head.push_back(static_cast<char>(tok));
    head.push_back(static_cast<char>((off + data.size()) >> 8));
    head.push_back(static_cast<char>((off + data.size()) & 0xFF));
    head.push_back(static_cast<char>(val.size() >> 8));
    head.push_back(static_cast<char>(val.size() & 0xFF));
    data += val;
  }
  head.push_back(static_cast<char>(0xFF));
  return head + data;
}

Login ParseLogin7(std::string_view payload) {
  In in(payload);
  Login l;
  in.U32();
  l.tds_version = in.U32();
  l.packet_size = in.U32();
  in.Bytes(12);
  const uint8_t flags1 = in.U8();
  // fDumpLoad set means bulk loads are off.
  l.bulk_copy = (flags1 & 0x10) == 0;
  in.Bytes(11);
  auto field = [&](bool password = false) {
    const uint16_t off = in.U16();
    const uint16_t chars = in.U16();
    if (size_t{off} + size_t{chars} * 2 > payload.size()) throw Malformed("login field out of range");
    std::string raw(payload.substr(off, size_t{chars} * 2));
    if (password) {
      for (char& c : raw) {
        auto b = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ 0xA5);
        c = static_cast<char>(static_cast<uint8_t>((b << 4) | (b >> 4)));
      }
    }
    return Utf8FromUtf16(raw);
  };
  l.host_name = field();
  l.user = field();
  l.password = field(true);
  l.app_name = field();
  l.server_name = field();
  field();  // extension
  l.library = field();
  l.language = field();
  l.database = field();
  return l;
}

std::string LoginReply(const Login& l, uint32_t packet_size) {
  Out o;
  const std::string db = l.database.empty() ? "master" : l.database;
  PutEnvChange(o, 1, BVarCharBytes(db), BVarCharBytes("master"));
  PutMessage(o, kTokInfo, ServerError{5701, 2, 0, fmt::format("Changed database context to '{}'.", db)});
  std::string coll(1, '\x05');
  coll.append(reinterpret_cast<const char*>(kCollation), 5);
  PutEnvChange(o, 7, coll, std::string(1, '\0'));
  PutEnvChange(o, 2, BVarCharBytes("us_english"), BVarCharBytes(""));
  PutMessage(o, kTokInfo, ServerError{5703, 1, 0, "Changed language setting to us_english."});
  Out ack;
  ack.U8(1);  // T-SQL
  ack.Raw(std::string("\x74\x00\x00\x04", 4));
  ack.BVarChar("Microsoft SQL Server");
  ack.Raw(std::string("\x10\x00\x07\xD0", 4));
  o.U8(kTokLoginAck);
  o.U16(static_cast<uint16_t>(ack.size()));
  o.Raw(ack.str());
  const std::string size = std::to_string(packet_size);
  PutEnvChange(o, 4, BVarCharBytes(size), BVarCharBytes("4096"));
  PutDone(o, kTokDone, 0, 0, 0);
  return std::move(o.str());
}

Request ParseRpc(std::string_view payload) {
  In in(payload);
  Request r;
  r.kind = Request::Kind::kRpc;
  ReadAllHeadersAndRest(in);
  const uint16_t name_len = in.U16();
  if (name_len == 0xFFFF) {
    r.proc = fmt::format("#{}", in.U16());
  } else {
    r.proc = Utf8FromUtf16(in.Bytes(size_t{name_len} * 2));
  }
  in.U16();  // option flags
  while (in.More()) {
    const uint8_t next = in.Peek();
    if (next == 0x80 || next == 0xFF) break;  // another call follows
    Param p;
    p.name = in.BVarChar();
    p.output = (in.U8() & 0x01) != 0;
    const Column c = ReadTypeInfo(in, false);
    p.type = c.type;
    p.length = c.length;
    p.precision = c.precision;
    p.scale = c.scale;
    p.value = ReadValue(in, c, false);
    r.params.push_back(std::move(p));
  }
  return r;
}

Request ParseBulk(std::string_view payload) {
  In in(payload);
  Request r;
  r.kind = Request::Kind::kBulkLoad;
  while (in.More()) {
    const uint8_t tok = in.U8();
    if (tok == kTokColMetadata) {
      const uint16_t n = in.U16();
      for (uint16_t i = 0; i < n; ++i) {
        in.U32();
        const uint16_t flags = in.U16();
        Column c = ReadTypeInfo(in, true);
        c.nullable = (flags & 0x0001) != 0;
        c.identity = (flags & 0x0010) != 0;
        c.name = in.BVarChar();
        r.bulk_columns.push_back(std::move(c));
      }
    } else if (tok == kTokRow) {
      Row row;
      for (const Column& c : r.bulk_columns) row.push_back(ReadValue(in, c, true));
      r.bulk_rows.push_back(std::move(row));
    } else if (tok == kTokNbcRow) {
      const std::string_view bitmap = in.Bytes((r.bulk_columns.size() + 7) / 8);
      Row row;
      for (size_t i = 0; i < r.bulk_columns.size(); ++i) {
        const bool null = (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8)) & 1;
        row.push_back(null ? std::nullopt : ReadValue(in, r.bulk_columns[i], true));
      }
      r.bulk_rows.push_back(std::move(row));
    } else if (tok == kTokDone) {
      break;
    } else {
      throw Malformed(fmt::format("token 0x{:02X} in a bulk load", tok));
    }
  }
  return r;
}

}  // namespace

void TdsServer::Serve(int fd, int id) {
  Conn c{fd, id};
  std::string last_payload;
  try {
    auto pre = c.Read();
    if (!pre || pre->type != kPacketPrelogin) throw Bad("no pre-login");
    const Prelogin prelogin = ParsePrelogin(pre->payload);
    bool mute, strict;
    {
      base::MutexLock lock(mu_);
      mute = mute_;
      strict = strict_;
    }
    if (strict) throw Bad("a pre-login in the clear");
    if (mute) {
      while (c.Read()) {
      }
      throw Bad("closed");
    }
    c.Send(PreloginReply());
    auto login_msg = c.Read();
    if (!login_msg || login_msg->type != kPacketLogin7) throw Bad("no login");
    Login login = ParseLogin7(login_msg->payload);
    login.connection = id;
    login.encryption = prelogin.encryption;
    std::optional<ServerError> reject;
    {
      base::MutexLock lock(mu_);
      logins_.push_back(login);
      reject = login_error_;
    }
    cv_.SignalAll();
    if (reject) {
      Out o;
      PutMessage(o, kTokError, *reject);
      PutDone(o, kTokDone, kDoneError, 0, 0);
      c.Send(o.str());
      throw Bad("login refused");
    }
    c.packet_size = login.packet_size >= 512 && login.packet_size <= 32767 ? login.packet_size : 4096;
    c.Send(LoginReply(login, c.packet_size));

    // Sends a reply; returns when it is sent or an attention cut it short.
    auto answer = [&](const Request& req, bool rpc) {
      Handler h;
      {
        base::MutexLock lock(mu_);
        h = handler_;
      }
      Reply reply = h ? h(req) : Reply::Done();
      if (req.kind == Request::Kind::kBulkLoad && reply.answers.empty()) {
        reply = Reply::Count(static_cast<int64_t>(req.bulk_rows.size()));
      }
      const uint8_t done_tok = rpc ? kTokDoneInProc : kTokDone;
      Out o;
      bool attention = false;
      // Between packets of a long reply the client may have sent an
      // attention: the rest of the reply is dropped and the attention
      // acknowledged. The buffer always ends at a token's end, and the
      // acknowledgement follows the token cut by the last packet, so that the
      // client reads a whole token stream up to it.
      auto flush = [&](bool wait_for_attention, bool deaf = false) {
        const size_t room = c.packet_size - 8;
        std::string_view data = o.str();
        while (data.size() >= room) {
          c.SendPacket(data.substr(0, room), false);
          data.remove_prefix(room);
          if (c.Readable(0)) {
            attention = true;
            break;
          }
        }
        if (!attention && wait_for_attention) {
          if (!data.empty()) c.SendPacket(data, false);
          data = {};
          for (;;) {
            {
              base::MutexLock lock(mu_);
              if (stopping_) throw Bad("stopping");
            }
            if (c.Readable(100)) break;
          }
          attention = true;
        }
        std::string rest(data);
        o.str().clear();
        if (!attention) {
          o.str() = std::move(rest);
          return;
        }
        auto m = c.Read();
        if (!m) throw Bad("closed");
        Request a;
        a.kind = Request::Kind::kAttention;
        a.connection = id;
        Record(std::move(a));
        while (deaf) {
          {
            base::MutexLock lock(mu_);
            if (stopping_) throw Bad("stopping");
          }
          if (c.Readable(100) && !c.Read()) throw Bad("closed");
        }
        Out ack;
        ack.Raw(rest);
        PutDone(ack, kTokDone, kDoneAttn, 0, 0);
        c.Send(ack.str());
      };
      bool failed = false;
      for (size_t i = 0; i < reply.answers.size() && !attention; ++i) {
        const Answer& a = reply.answers[i];
        const bool last = i + 1 == reply.answers.size();
        const uint16_t more = last && !rpc ? 0 : kDoneMore;
        if (a.error && !a.result) {
          failed = true;
          PutMessage(o, kTokError, *a.error);
          PutDone(o, done_tok, static_cast<uint16_t>(more | kDoneError), 0, 0);
        } else if (a.result) {
          PutColMetadata(o, a.result->columns);
          for (const Row& row : a.result->rows) {
            PutRow(o, *a.result, row);
            if (o.size() >= c.packet_size) flush(false);
            if (attention) break;
          }
          if (attention) break;
          if (a.result->stall) {
            flush(true, a.result->deaf);
            break;
          }
          if (a.error) {
            // The statement failed after some of its rows were sent.
            failed = true;
            PutMessage(o, kTokError, *a.error);
            PutDone(o, done_tok, static_cast<uint16_t>(more | kDoneError | kDoneCount), 0xC1,
                    a.result->rows.size());
            continue;
          }
          PutDone(o, done_tok, static_cast<uint16_t>(more | kDoneCount), 0xC1, a.result->rows.size());
        } else if (a.count) {
          PutDone(o, done_tok, static_cast<uint16_t>(more | kDoneCount), 0xC3,
                  static_cast<uint64_t>(*a.count));
        } else {
          PutDone(o, done_tok, more, 0, 0);
        }
      }
      if (attention) return;
      if (reply.answers.empty() && !rpc) PutDone(o, kTokDone, 0, 0, 0);
      if (rpc) {
        o.U8(kTokReturnStatus);
        o.U32(failed ? 1 : 0);
        PutDone(o, kTokDoneProc, failed ? kDoneError : 0, 0, 0);
      }
      flush(false);
      if (!attention) c.Send(o.str());
    };

    for (;;) {
      auto m = c.Read();
      if (!m) break;
      last_payload = m->payload;
      switch (m->type) {
        case kPacketBatch: {
          In in(m->payload);
          ReadAllHeadersAndRest(in);
          Request r;
          r.kind = Request::Kind::kBatch;
          r.connection = id;
          r.sql = Utf8FromUtf16(m->payload.substr(in.pos()));
          Record(r);
          answer(r, false);
          break;
        }
        case kPacketRpc: {
          Request r = ParseRpc(m->payload);
          r.connection = id;
          Record(r);
          answer(r, true);
          break;
        }
        case kPacketBulk: {
          Request r = ParseBulk(m->payload);
          r.connection = id;
          Record(r);
          answer(r, false);
          break;
        }
        case kPacketAttention: {
          Request a;
          a.kind = Request::Kind::kAttention;
          a.connection = id;
          Record(std::move(a));
          Out ack;
          PutDone(ack, kTokDone, kDoneAttn, 0, 0);
          c.Send(ack.str());
          break;
        }
        case kPacketTransaction: {
          Out o;
          PutDone(o, kTokDone, 0, 0, 0);
          c.Send(o.str());
          break;
        }
        default: throw Malformed(fmt::format("packet type 0x{:02X}", m->type));
      }
    }
  } catch (const Bad&) {
    // A client that went away, or a refused login, ends the connection.
  } catch (const std::exception& e) {
    // A request this server cannot read: the test that sent it fails on
    // the connection's end, and this says why.
    std::string hex;
    for (size_t i = 0; i < last_payload.size() && i < 512; ++i) {
      hex += fmt::format("{:02x}{}", static_cast<unsigned char>(last_payload[i]), i % 32 == 31 ? "\n" : " ");
    }
    std::fprintf(stderr, "TDS test server, connection %d: %s; the request began:\n%s\n", id, e.what(),
                 hex.c_str());
  }
  base::MutexLock lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  std::erase(fds_, fd);
}

}  // namespace kelpotter::datasource::sqlserver::testing
