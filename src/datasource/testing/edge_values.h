// Test support: a seeded generator of the values that writes most easily
// get wrong (spaces at either end, control and quoting characters, NBSP,
// emoji and combining marks, NUL and 0xFF bytes, texts over 64 KiB, the
// scale and precision edges of decimals, -0.0 and denormal floats, every
// precision of fractional seconds, the values of one server's range that
// the other lacks: infinite, BC and five-digit dates, NaN and infinite
// numbers, TIME spans beyond a day, NUL in a text), and the tables of
// columns that hold them on each live server, each with the native
// expression that shows what the server stored.
//
// A test runs the seeds of EdgeSeeds: the fixed ones it names, or those of
// KELPOTTER_EDGE_SEEDS (a comma-separated list) when that is set, so that
// a failing seed, which the test prints, can be run again by hand.
#pragma once

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "datasource/row.h"
#include "datasource/value.h"

namespace kelpotter::datasource::testing {

// The seeds of a seeded test: those of the comma-separated list in the
// environment variable `variable` when it is set, else the fixed ones.
inline std::vector<uint64_t> SeedsFrom(const char* variable, std::vector<uint64_t> fixed) {
  const char* env = std::getenv(variable);
  if (env == nullptr || *env == '\0') return fixed;
  std::vector<uint64_t> out;
  std::string_view rest = env;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string part(rest.substr(0, comma));
    if (!part.empty()) out.push_back(std::strtoull(part.c_str(), nullptr, 10));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

inline std::vector<uint64_t> EdgeSeeds(std::vector<uint64_t> fixed) {
  return SeedsFrom("KELPOTTER_EDGE_SEEDS", std::move(fixed));
}

inline std::string EdgeSeedNote(uint64_t seed) {
  return fmt::format("seed {} (run again with KELPOTTER_EDGE_SEEDS={})", seed, seed);
}

inline std::string HexOf(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Code points of a UTF-8 text.
inline size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// One generated cell: the value a writer is handed and the text the
// column's native dump expression gives for it; no text for NULL. A float
// whose dump text the server words its own way is checked by reading the
// value back (`by_read`) instead.
struct EdgeSample {
  Value value;
  std::optional<std::string> dump;
  bool by_read = false;
  // The other server's column of this kind cannot hold the value (a
  // PostgreSQL infinite date in a MariaDB DATE, a MariaDB TIME of 25 hours
  // in a PostgreSQL time): a sync onto it must name the value and refuse.
  bool beyond_other = false;
};

class EdgeValues {
 public:
  explicit EdgeValues(uint64_t seed) : rng_(seed) {}

  bool OneIn(uint32_t n) { return Below(n) == 0; }
  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  // A valid UTF-8 text of at most max_chars code points, without NUL;
  // long (over 64 KiB) now and then when `long_ok`. No trailing space when
  // `no_trailing_space` (a column that pads with spaces cannot keep them).
  std::string Text(size_t max_chars, bool long_ok = false, bool no_trailing_space = false) {
    static const char* const kWhole[] = {"", " ", "   ", "x ", " x", "\t", "a\tb ", "\r\n",
                                         "\\", "'", "\"", "--", "%", "_", "\xC2\xA0",
                                         "e\xCC\x81", "\xF0\x9F\x98\x80", "NULL", "0"};
    static const char* const kParts[] = {
        " ",  "  ", "\t", "\r", "\n", "\r\n", "\xC2\xA0", "\\", "\\\\", "'", "''", "\"", "--",
        "/*", "%", "_", "a",  "Z",  "q", "7", "\xC3\xA9", "e\xCC\x81", "\xCC\x81",
        "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xC3\x9F", "\xE2\x80\x8B",
        "\xEF\xBB\xBF", "\xE4\xB8\xAD", ";", "?", "$1", "\x7F", "\x01"};
    std::string out;
    if (long_ok && OneIn(6)) {
      // Over 64 KiB, so that no 16-bit length holds it, ending in spaces.
      const size_t target = 65536 + Below(4096);
      while (out.size() < target) out += kParts[Below(std::size(kParts))];
      out += "  ";
    } else if (OneIn(4)) {
      out = kWhole[Below(std::size(kWhole))];
    } else {
      const size_t parts = Below(12) + 1;
      for (size_t i = 0; i < parts; ++i) out += kParts[Below(std::size(kParts))];
    }
    while (CodePoints(out) > max_chars) {
      // Cut at a code point's start.
      size_t cut = out.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
    }
    if (no_trailing_space) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    return out;
  }

  // Bytes of any value, NUL and 0xFF among them, and bytes that are no
  // UTF-8; over 64 KiB now and then when `long_ok`.
  std::string Bytes(size_t max_bytes, bool long_ok = false) {
    static const std::string kWhole[] = {std::string(), std::string(1, '\0'),
                                         std::string("\xFF"), std::string(" "),
                                         std::string("a\0", 2), std::string("\0\0\0", 3),
                                         std::string("\xC3\x28"), std::string("\x80\xBF")};
    std::string out;
    if (long_ok && OneIn(6)) {
      out.resize(65536 + Below(4096));
      for (auto& c : out) c = static_cast<char>(Below(256));
    } else if (OneIn(4)) {
      out = kWhole[Below(std::size(kWhole))];
    } else {
      out.resize(Below(24) + 1);
      for (auto& c : out) {
        const uint64_t pick = Below(8);
        c = pick == 0 ? '\0' : pick == 1 ? '\xFF' : pick == 2 ? ' ' : static_cast<char>(Below(256));
      }
    }
    if (out.size() > max_bytes) out.resize(max_bytes);
    return out;
  }

  // A decimal text with `whole` digits at most before the point and
  // exactly `scale` after it, as the server writes it back: the extremes,
  // the smallest step either side of zero, and random digits.
  std::string Decimal(int whole, int scale) {
    auto digits = [&](int n, bool lead) {
      std::string out;
      for (int i = 0; i < n; ++i) {
        out += static_cast<char>('0' + (i == 0 && lead ? 1 + Below(9) : Below(10)));
      }
      return out;
    };
    const std::string nines_whole(static_cast<size_t>(whole), '9');
    const std::string nines_scale(static_cast<size_t>(scale), '9');
    const std::string zeros(static_cast<size_t>(scale), '0');
    const std::string tiny = scale > 0 ? std::string(static_cast<size_t>(scale - 1), '0') + "1" : "";
    auto join = [&](const std::string& w, const std::string& f) {
      return scale > 0 ? w + "." + f : w;
    };
    switch (Below(8)) {
      case 0: return join(nines_whole, nines_scale);
      case 1: return "-" + join(nines_whole, nines_scale);
      case 2: return join("0", zeros);
      case 3: return scale > 0 ? join("0", tiny) : "1";
      case 4: return scale > 0 ? "-" + join("0", tiny) : "-1";
      default: {
        const int n = static_cast<int>(Below(static_cast<uint64_t>(whole))) + 1;
        std::string w = digits(n, true);
        const std::string f = digits(scale, false);
        return (OneIn(3) ? "-" : "") + join(w, f);
      }
    }
  }

  // A decimal text of any scale that a NUMERIC without a modifier keeps as
  // written: more digits than a double holds, trailing zeros kept.
  std::string FreeDecimal() {
    static const char* const kWhole[] = {"1.00000000000000000001", "9007199254740993",
                                         "-0.000001", "1.50", "0.0", "0",
                                         "123456789012345678901234567890.123456789012345",
                                         "-99999999999999999999999999999999999999"};
    if (OneIn(2)) return kWhole[Below(std::size(kWhole))];
    const int scale = static_cast<int>(Below(25));
    return Decimal(static_cast<int>(Below(30)) + 1, scale);
  }

  // `negative_zero` false for a server that stores -0.0 as 0 whatever
  // writes it.
  double Double(bool negative_zero = true) {
    const double kEdges[] = {negative_zero ? -0.0 : -1.0,
                             0.0,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min(),
                             std::bit_cast<double>(uint64_t{0x000FFFFFFFFFFFFF}),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::max(),
                             0.1,
                             1.0 / 3.0,
                             9007199254740992.0,
                             -1e-300};
    if (OneIn(2)) return kEdges[Below(std::size(kEdges))];
    while (true) {
      const double d = std::bit_cast<double>(static_cast<uint64_t>(rng_()));
      if (std::isfinite(d)) return d;
    }
  }

  float Float(bool negative_zero = true) {
    const float kEdges[] = {negative_zero ? -0.0f : -1.0f,
                            0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            0.1f,
                            16777217.0f};
    if (OneIn(2)) return kEdges[Below(std::size(kEdges))];
    while (true) {
      const float f = std::bit_cast<float>(static_cast<uint32_t>(rng_()));
      if (std::isfinite(f)) return f;
    }
  }

  // "YYYY-MM-DD" from 1000 to 9999, the extremes and a leap day among them.
  std::string Date() {
    switch (Below(6)) {
      case 0: return "1000-01-01";
      case 1: return "9999-12-31";
      case 2: return "2024-02-29";
      default:
        return fmt::format("{:04}-{:02}-{:02}", 1000 + Below(9000), 1 + Below(12), 1 + Below(28));
    }
  }

  // A fraction of `digits` digits (the column's precision), the extremes
  // among them. `trim` drops trailing zeros and then an empty fraction's
  // point, as PostgreSQL writes fractional seconds.
  std::string Fraction(int digits, bool trim) {
    if (digits == 0) return "";
    std::string f;
    switch (Below(4)) {
      case 0: f.assign(static_cast<size_t>(digits), '0'); break;
      case 1: f.assign(static_cast<size_t>(digits), '9'); break;
      case 2: f = std::string(static_cast<size_t>(digits - 1), '0') + "1"; break;
      default:
        for (int i = 0; i < digits; ++i) f += static_cast<char>('0' + Below(10));
    }
    if (trim) {
      while (!f.empty() && f.back() == '0') f.pop_back();
    }
    return f.empty() ? "" : "." + f;
  }

  // A date that PostgreSQL keeps and MariaDB does not, as PostgreSQL
  // writes it: the infinities, a BC date, a year past 9999.
  std::string PostgresOnlyDate() {
    static const char* const kDates[] = {"infinity", "-infinity", "0044-03-15 BC",
                                         "0001-12-31 BC", "10000-01-01", "12345-06-07"};
    return kDates[Below(std::size(kDates))];
  }

  // NaN or an infinity of a float.
  double NonFiniteDouble() {
    switch (Below(3)) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return std::numeric_limits<double>::infinity();
      default: return -std::numeric_limits<double>::infinity();
    }
  }

  // A text with NUL characters inside and at either end, which a MariaDB
  // text keeps and a PostgreSQL one refuses.
  std::string TextWithNul(size_t max_chars) {
    std::string t = Text(max_chars > 2 ? max_chars - 2 : 0);
    const size_t at = t.empty() ? 0 : Below(t.size() + 1);
    // Inside a character's bytes would leave no valid UTF-8.
    size_t cut = at;
    while (cut > 0 && cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t.insert(cut, 1, '\0');
    if (OneIn(3)) t.insert(0, 1, '\0');
    return t;
  }

  std::string Clock(int digits, bool trim) {
    if (OneIn(5)) return "23:59:59" + Fraction(digits, trim);
    if (OneIn(5)) return "00:00:00" + Fraction(digits, trim);
    return fmt::format("{:02}:{:02}:{:02}", Below(24), Below(60), Below(60)) +
           Fraction(digits, trim);
  }

  std::string DateTime(int digits, bool trim) { return Date() + " " + Clock(digits, trim); }

  // A MySQL TIME of `digits` fraction digits: signed, hours up to 838.
  std::string MySQLTime(int digits) {
    if (OneIn(6)) return "838:59:59" + Fraction(digits, false);
    if (OneIn(6)) return "-838:59:59" + Fraction(digits, false);
    // Minus zero hours would read back without its sign.
    const uint64_t hours = Below(839);
    return fmt::format("{}{:02}:{:02}:{:02}", hours > 0 && OneIn(4) ? "-" : "", hours,
                       Below(60), Below(60)) +
           Fraction(digits, false);
  }

  // A UUID in its canonical lower-case form that both PostgreSQL and
  // MariaDB take: nil, all ones, or random digits whose version and
  // variant digits are drawn from the edges of MariaDB's order (versions 1
  // to 5 of the RFC 4122 variant are stored with their segments reversed,
  // every other form as it is; a version byte of 0x00 or 0x01 and 0x5f or
  // 0x60 sit on either side of that line).
  std::string Uuid() {
    if (OneIn(12)) return "00000000-0000-0000-0000-000000000000";
    if (OneIn(12)) return "ffffffff-ffff-ffff-ffff-ffffffffffff";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out += kHex[Below(16)];
    static constexpr const char* kVersionBytes[] = {"00", "01", "10", "4a", "5f", "60", "7c", "8e", "f0"};
    const std::string version = kVersionBytes[Below(std::size(kVersionBytes))];
    out.replace(12, 2, version);
    // MariaDB refuses a version of 8 or more outside the RFC 4122 variant.
    static constexpr char kVariants[] = "078bcf";
    char variant = kVariants[Below(std::size(kVariants) - 1)];
    if (version[0] >= '8' && variant < '8') variant = '8';
    out[16] = variant;
    return out.substr(0, 8) + "-" + out.substr(8, 4) + "-" + out.substr(12, 4) + "-" +
           out.substr(16, 4) + "-" + out.substr(20);
  }

  int64_t Int64() {
    const int64_t kEdges[] = {std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), 0, -1,
                              int64_t{9007199254740993}};
    if (OneIn(2)) return kEdges[Below(std::size(kEdges))];
    return static_cast<int64_t>(rng_());
  }

 private:
  std::mt19937_64 rng_;
};

// A column of an edge table: its name, its type on the server, the native
// expression ("{c}" for the column) whose text shows what it stores, and
// the maker of its cells.
struct EdgeColumn {
  std::string name;
  std::string type;
  std::string dump;
  std::function<EdgeSample(EdgeValues&)> make;
};

namespace edge_internal {

inline EdgeSample Null() { return {Value(), std::nullopt}; }

template <typename F>
std::function<EdgeSample(EdgeValues&)> Nullable(F f) {
  return [f](EdgeValues& g) { return g.OneIn(10) ? Null() : f(g); };
}

inline std::string PostgresFloatHex(uint64_t bits, int width) {
  return fmt::format("{:0{}x}", bits, width);
}

}  // namespace edge_internal

// The columns of the MariaDB edge table, the key "id" (INT) left out.
inline std::vector<EdgeColumn> MySQLEdgeColumns() {
  using edge_internal::Nullable;
  auto text = [](size_t max, bool long_ok, bool no_trailing) {
    return Nullable([=](EdgeValues& g) {
      std::string t = g.Text(max, long_ok, no_trailing);
      return EdgeSample{Value::Text(t), HexOf(t, true)};
    });
  };
  auto bytes = [](size_t max, bool long_ok) {
    return Nullable([=](EdgeValues& g) {
      std::string b = g.Bytes(max, long_ok);
      return EdgeSample{Value::FromBytes(b), HexOf(b, true)};
    });
  };
  auto as_text = [](std::function<std::string(EdgeValues&)> f) {
    return Nullable([f](EdgeValues& g) {
      std::string t = f(g);
      return EdgeSample{Value::Text(t), t};
    });
  };
  // A float's text is the server's own, of the double it widens to (a
  // FLOAT's own text has six digits); its sign at zero is shown apart.
  const std::string float_dump =
      "CONCAT(CAST({c} + 0e0 AS CHAR), IF({c} = 0 AND ATAN2({c}, -1) < 0, ' negative', ''))";
  return {
      {"v", "VARCHAR(200)", "HEX({c})", text(200, false, false)},
      {"vb", "VARCHAR(200) COLLATE utf8mb4_bin", "HEX({c})", text(200, false, false)},
      {"vn", "VARCHAR(200) COLLATE utf8mb4_nopad_bin", "HEX({c})", text(200, false, false)},
      {"tx", "TEXT", "HEX({c})", text(10000, false, false)},
      {"lt", "MEDIUMTEXT", "HEX({c})", text(1 << 20, true, false)},
      {"ch", "CHAR(12)", "HEX({c})", text(12, false, true)},
      {"vbin", "VARBINARY(200)", "HEX({c})", bytes(200, false)},
      {"blb", "MEDIUMBLOB", "HEX({c})", bytes(1 << 20, true)},
      {"amount", "DECIMAL(30,10)", "CAST({c} AS CHAR)",
       as_text([](EdgeValues& g) { return g.Decimal(20, 10); })},
      {"whole", "DECIMAL(18,0)", "CAST({c} AS CHAR)",
       as_text([](EdgeValues& g) { return g.Decimal(18, 0); })},
      {"big", "BIGINT", "CAST({c} AS CHAR)", Nullable([](EdgeValues& g) {
         const int64_t i = g.Int64();
         return EdgeSample{Value::Int(i), std::to_string(i)};
       })},
      // MariaDB stores -0.0 as 0, in every form of write.
      {"dbl", "DOUBLE", float_dump, Nullable([](EdgeValues& g) {
         return EdgeSample{Value::Float64(g.Double(false)), {}, true};
       })},
      {"flt", "FLOAT", float_dump, Nullable([](EdgeValues& g) {
         return EdgeSample{Value::Float32(g.Float(false)), {}, true};
       })},
      {"dt6", "DATETIME(6)", "CAST({c} AS CHAR)",
       as_text([](EdgeValues& g) { return g.DateTime(6, false); })},
      {"dt3", "DATETIME(3)", "CAST({c} AS CHAR)",
       as_text([](EdgeValues& g) { return g.DateTime(3, false); })},
      {"dt0", "DATETIME", "CAST({c} AS CHAR)",
       as_text([](EdgeValues& g) { return g.DateTime(0, false); })},
      {"tm6", "TIME(6)", "CAST({c} AS CHAR)", as_text([](EdgeValues& g) { return g.MySQLTime(6); })},
      {"tm1", "TIME(1)", "CAST({c} AS CHAR)", as_text([](EdgeValues& g) { return g.MySQLTime(1); })},
      {"d", "DATE", "CAST({c} AS CHAR)", as_text([](EdgeValues& g) { return g.Date(); })},
  };
}

// The columns of the PostgreSQL edge table, the key "id" (INT) left out.
// Text takes no NUL byte and no invalid UTF-8 there; bytea takes both.
inline std::vector<EdgeColumn> PostgresEdgeColumns() {
  using edge_internal::Nullable;
  auto text = [](size_t max, bool long_ok) {
    return Nullable([=](EdgeValues& g) {
      std::string t = g.Text(max, long_ok, false);
      return EdgeSample{Value::Text(t), HexOf(t, false)};
    });
  };
  auto as_text = [](std::function<std::string(EdgeValues&)> f) {
    return Nullable([f](EdgeValues& g) {
      std::string t = f(g);
      return EdgeSample{Value::Text(t), t};
    });
  };
  const std::string text_dump = "encode(convert_to({c}, 'UTF8'), 'hex')";
  return {
      {"v", "VARCHAR(200)", text_dump, text(200, false)},
      {"tx", "TEXT", text_dump, text(10000, false)},
      {"tc", "TEXT COLLATE \"C\"", text_dump, text(10000, false)},
      {"lt", "TEXT", text_dump, text(1 << 20, true)},
      // char(n) stores its value padded with spaces to n characters.
      {"ch", "CHAR(12)", "encode(bpcharsend({c}), 'hex')", Nullable([](EdgeValues& g) {
         std::string t = g.Text(12, false, false);
         std::string padded = t + std::string(12 - CodePoints(t), ' ');
         return EdgeSample{Value::Text(t), HexOf(padded, false)};
       })},
      {"by", "BYTEA", "encode({c}, 'hex')", Nullable([](EdgeValues& g) {
         std::string b = g.Bytes(1 << 20, true);
         return EdgeSample{Value::FromBytes(b), HexOf(b, false)};
       })},
      {"num", "NUMERIC(30,10)", "{c}::text",
       as_text([](EdgeValues& g) { return g.Decimal(20, 10); })},
      {"numu", "NUMERIC", "{c}::text", as_text([](EdgeValues& g) {
         static const char* const kSpecial[] = {"NaN", "Infinity", "-Infinity"};
         return g.OneIn(8) ? std::string(kSpecial[g.Below(3)]) : g.FreeDecimal();
       })},
      {"big", "BIGINT", "{c}::text", Nullable([](EdgeValues& g) {
         const int64_t i = g.Int64();
         return EdgeSample{Value::Int(i), std::to_string(i)};
       })},
      {"f8", "DOUBLE PRECISION", "encode(float8send({c}), 'hex')", Nullable([](EdgeValues& g) {
         const double d = g.OneIn(8) ? g.NonFiniteDouble() : g.Double();
         return EdgeSample{Value::Float64(d),
                           edge_internal::PostgresFloatHex(std::bit_cast<uint64_t>(d), 16)};
       })},
      {"f4", "REAL", "encode(float4send({c}), 'hex')", Nullable([](EdgeValues& g) {
         const float f = g.Float();
         return EdgeSample{Value::Float32(f),
                           edge_internal::PostgresFloatHex(std::bit_cast<uint32_t>(f), 8)};
       })},
      {"ts6", "TIMESTAMP(6)", "{c}::text",
       as_text([](EdgeValues& g) { return g.DateTime(6, true); })},
      {"ts3", "TIMESTAMP(3)", "{c}::text",
       as_text([](EdgeValues& g) { return g.DateTime(3, true); })},
      {"ts0", "TIMESTAMP(0)", "{c}::text",
       as_text([](EdgeValues& g) { return g.DateTime(0, true); })},
      {"tz", "TIMESTAMPTZ", "({c} AT TIME ZONE 'UTC')::text", Nullable([](EdgeValues& g) {
         const std::string t = g.DateTime(6, true);
         return EdgeSample{Value::Text(t + "+00"), t};
       })},
      {"tm", "TIME(6)", "{c}::text", as_text([](EdgeValues& g) { return g.Clock(6, true); })},
      {"d", "DATE", "{c}::text",
       as_text([](EdgeValues& g) { return g.OneIn(6) ? g.PostgresOnlyDate() : g.Date(); })},
  };
}

// The generated rows of a table, by key: each column's cell in order.
using EdgeRows = std::map<int, std::vector<EdgeSample>>;

// Random tables for one seed: the left rows before (keys 1..48, some
// missing) and the right rows that the left must come to hold: some keys
// of the left gone, new ones added, others with one or several cells made
// anew (`changed`, which may by chance hold the old value again), the
// rest the same.
struct EdgeTables {
  EdgeRows before, after;
  std::set<int> changed;
};

inline EdgeTables GenerateEdgeTables(EdgeValues& g, const std::vector<EdgeColumn>& columns) {
  EdgeTables out;
  auto row = [&] {
    std::vector<EdgeSample> cells;
    for (const auto& c : columns) cells.push_back(c.make(g));
    return cells;
  };
  for (int id = 1; id <= 48; ++id) {
    const bool left = !g.OneIn(5);
    const uint64_t fate = g.Below(8);  // 0, 1: gone; 2, 3: the same; else changed
    if (!left) {
      if (!g.OneIn(3)) out.after[id] = row();
      continue;
    }
    out.before[id] = row();
    if (fate < 2) continue;
    out.after[id] = out.before[id];
    if (fate < 4) continue;
    out.changed.insert(id);
    const size_t changes = g.OneIn(2) ? 1 : 1 + g.Below(columns.size());
    for (size_t i = 0; i < changes; ++i) {
      const size_t c = g.Below(columns.size());
      out.after[id][c] = columns[c].make(g);
    }
  }
  return out;
}

// A value of a by_read column as it was given and as it came back: the
// same kind and, for a float, the same bits.
inline bool SameFloat(const Value& given, const Value* read) {
  if (read == nullptr) return false;
  if (given.kind() == Value::Kind::kNull) return read->kind() == Value::Kind::kNull;
  if (given.kind() == Value::Kind::kFloat64 && read->kind() == Value::Kind::kFloat64) {
    return std::bit_cast<uint64_t>(given.as_float64()) ==
           std::bit_cast<uint64_t>(read->as_float64());
  }
  if (given.kind() == Value::Kind::kFloat32 && read->kind() == Value::Kind::kFloat32) {
    return std::bit_cast<uint32_t>(given.as_float32()) ==
           std::bit_cast<uint32_t>(read->as_float32());
  }
  // MariaDB reads a FLOAT as the double it widens to.
  if (given.kind() == Value::Kind::kFloat32 && read->kind() == Value::Kind::kFloat64) {
    return std::bit_cast<uint64_t>(static_cast<double>(given.as_float32())) ==
           std::bit_cast<uint64_t>(read->as_float64());
  }
  return false;
}

// What a keyed sync plans to make the left rows (as read, keyed by "id")
// into the right rows, in key order: inserts, updates of the rows that
// differ in an update column, deletes, with the left rows as before-images.
inline std::vector<Mutation> PlanEdgeSync(const std::vector<Row>& left, const std::vector<Row>& right,
                                         const std::vector<std::string>& update_columns) {
  // By the key's text, which is the number whatever the key's type.
  std::map<int64_t, const Row*> l, r;
  for (const auto& row : left) l[std::stoll(row.Key)] = &row;
  for (const auto& row : right) r[std::stoll(row.Key)] = &row;
  std::set<int64_t> keys;
  for (const auto& [k, row] : l) keys.insert(k);
  for (const auto& [k, row] : r) keys.insert(k);
  std::vector<Mutation> out;
  for (int64_t k : keys) {
    auto li = l.find(k);
    auto ri = r.find(k);
    Mutation m;
    if (li == l.end()) {
      m.Kind = MutationKind::kInsert;
      m.Row = *ri->second;
    } else if (ri == r.end()) {
      m.Kind = MutationKind::kDelete;
      m.Before = *li->second;
      m.KeyValue = m.Before.KeyRaw;
    } else {
      bool same = true;
      for (const auto& c : update_columns) {
        const Value* a = li->second->RawValue(c);
        const Value* b = ri->second->RawValue(c);
        const bool floats = a != nullptr && (a->kind() == Value::Kind::kFloat64 ||
                                             a->kind() == Value::Kind::kFloat32);
        same = same && a != nullptr && b != nullptr &&
               (floats ? SameFloat(*a, b) : *a == *b);
      }
      if (same) continue;
      m.Kind = MutationKind::kUpdate;
      m.Before = *li->second;
      m.Row = *ri->second;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kelpotter::datasource::testing
