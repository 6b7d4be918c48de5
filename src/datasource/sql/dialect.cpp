#include "datasource/sql/dialect.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <cmath>
#include <span>
#include <vector>

#include "base/strings.h"
#include "base/timefmt.h"
#include "config/identifiers.h"

namespace kelpotter::datasource {

using Id = Dialect::Id;

const Dialect& Dialect::Postgres() {
  static const Dialect d(Id::kPostgres, config::Name(Id::kPostgres), "PostgreSQL", '"', '"', 63,
                         "byte");
  return d;
}

const Dialect& Dialect::MySQL() {
  static const Dialect d(Id::kMySQL, config::Name(Id::kMySQL), "MySQL", '`', '`', 64, "character");
  return d;
}

const Dialect& Dialect::SQLServer() {
  static const Dialect d(Id::kSQLServer, config::Name(Id::kSQLServer), "SQL Server", '[', ']', 128,
                         "character");
  return d;
}

const Dialect& Dialect::ForDriver(config::Driver driver) {
  switch (driver) {
    case config::Driver::kPostgres: return Postgres();
    case config::Driver::kMySQL: return MySQL();
    case config::Driver::kSQLServer: return SQLServer();
  }
  return Postgres();  // not reached: the switch names every driver
}

// ---------------------------------------------------------------------------
// Names

Result<void> Dialect::CheckPartLengths(std::string_view name, std::string_view label) const {
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    if (dot - start > name_limit_) {
      return Fail(fmt::format("{} {} is longer than the {}-{} identifier limit of {}", label,
                              base::Quote(name.substr(start, dot - start)), name_limit_,
                              limit_unit_, name_));
    }
    start = dot + 1;
  }
  return {};
}

Result<void> Dialect::ValidateName(std::string_view name, std::string_view label) const {
  // A column's name comes from the table, not from an option the user can
  // find by its flag: a refusal names it.
  if (label == "column" && !base::TrimSpace(name).empty()) {
    const std::string named = fmt::format("column {}", base::Quote(base::TrimSpace(name)));
    KO_TRY(config::ValidateIdentifierPath(name, named));
    return CheckPartLengths(base::TrimSpace(name), label);
  }
  KO_TRY(config::ValidateIdentifierPath(name, label));
  return CheckPartLengths(base::TrimSpace(name), label);
}

std::string Dialect::QuoteIdentifierPath(std::string_view name) const {
  std::string out;
  out.reserve(name.size() + 4);
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    out += open_;
    out += name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out += close_;
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

Result<std::string> Dialect::QuoteCheckedIdentifierPath(std::string_view name) const {
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!config::IsIdentifierPart(part)) {
      return Fail(fmt::format("name {} is not a bare or dot-qualified identifier",
                              base::Quote(name)));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  KO_TRY(CheckPartLengths(name, "name"));
  return QuoteIdentifierPath(name);
}

// ---------------------------------------------------------------------------
// Statement pieces

std::string Dialect::Placeholder(int n) const {
  switch (id_) {
    case Id::kPostgres: return fmt::format("${}", n);
    case Id::kSQLServer: return fmt::format("@p{}", n);
    case Id::kMySQL: break;
  }
  return "?";
}

DatabaseRules::StoredFlag Dialect::FlagStorage(std::string_view normal_type,
                                               bool boolean_family) const {
  // MySQL's BOOLEAN is TINYINT(1), and its BIT(1) reads back as a byte.
  if (!boolean_family || id_ == Id::kMySQL) return StoredFlag::kInteger;
  if (id_ == Id::kPostgres && normal_type == "BIT") return StoredFlag::kBitText;
  return StoredFlag::kBoolean;
}

std::string_view Dialect::CountAll() const {
  return id_ == Id::kSQLServer ? "COUNT_BIG(*)" : "COUNT(*)";
}

std::string_view Dialect::InsertOverride() const {
  return id_ == Id::kPostgres ? "OVERRIDING SYSTEM VALUE " : "";
}

std::string Dialect::KeepingIdentity(std::string_view quoted_table, std::string_view insert) const {
  if (id_ != Id::kSQLServer) return std::string(insert);
  return fmt::format("SET IDENTITY_INSERT {0} ON; {1}; SET IDENTITY_INSERT {0} OFF", quoted_table,
                     insert);
}

bool Dialect::IsCollatedText(std::string_view type) const {
  static constexpr std::string_view kMySQL[] = {"CHAR",     "VARCHAR",    "TEXT",
                                                "TINYTEXT", "MEDIUMTEXT", "LONGTEXT",
                                                "ENUM",     "SET",        "JSON"};
  static constexpr std::string_view kPostgres[] = {"TEXT", "VARCHAR", "CITEXT", "NAME"};
  auto in = [&](std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), type) != list.end();
  };
  switch (id_) {
    case Id::kMySQL: return in(kMySQL);
    case Id::kPostgres: return in(kPostgres);
    case Id::kSQLServer: break;
  }
  return false;
}

bool Dialect::ComparesAsText(std::string_view type) const {
  static constexpr std::string_view kTypes[] = {"JSON", "XML",  "POINT",   "LINE",  "LSEG",
                                                "BOX",  "PATH", "POLYGON", "CIRCLE"};
  return id_ == Id::kPostgres && std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

std::string Dialect::KeyCondition(std::string_view column, std::string_view type,
                                  const std::function<std::string()>& value) const {
  // MySQL compares BIT with a byte string as a number, which strict mode
  // refuses: its bytes are compared instead.
  if (id_ == Id::kMySQL && type == "BIT") {
    return fmt::format("CAST({} AS BINARY) = {}", column, value());
  }
  // The plain equality stays first, for the key's index.
  std::string out = fmt::format("{} = {}", column, value());
  if (!IsCollatedText(type)) return out;
  if (id_ == Id::kMySQL) {
    out += fmt::format(" AND CAST(CONVERT({} USING utf8mb4) AS BINARY) = CAST({} AS BINARY)",
                       column, value());
  } else {
    out += fmt::format(" AND {}::text COLLATE \"C\" = {}::text", column, value());
  }
  return out;
}

std::string Dialect::ImageCondition(std::string_view column, std::string_view type,
                                    const std::function<std::string()>& value) const {
  switch (id_) {
    case Id::kMySQL:
      if (IsCollatedText(type)) {
        return fmt::format("CAST(CONVERT({} USING utf8mb4) AS BINARY) <=> CAST({} AS BINARY)",
                           column, value());
      }
      if (type == "BIT") return fmt::format("CAST({} AS BINARY) <=> {}", column, value());
      return fmt::format("{} <=> {}", column, value());
    case Id::kPostgres:
      if (IsCollatedText(type)) {
        return fmt::format("{}::text COLLATE \"C\" IS NOT DISTINCT FROM {}::text", column,
                           value());
      }
      if (ComparesAsText(type)) {
        return fmt::format("{}::text IS NOT DISTINCT FROM {}::text", column, value());
      }
      return fmt::format("{} IS NOT DISTINCT FROM {}", column, value());
    case Id::kSQLServer:
      break;
  }
  const std::string a = value(), b = value();
  return fmt::format("({} = {} OR ({} IS NULL AND {} IS NULL))", column, a, column, b);
}

namespace {

// SQL Server refuses "=" on text, ntext and image (Msg 402) and on xml
// (Msg 305), and its "=" on the other texts follows the column's
// collation (case, accents) and ignores trailing blanks. A text is
// therefore compared in UTF-16 under a binary collation, its length in
// bytes as well, and an image by its bytes; the plain equality stays first
// where the column's index can answer it. db-lib names an xml column TEXT.
// A CHAR or NCHAR holds its pad blanks, which its value as read drops.
// Empty for the other types.
std::string SQLServerValueCondition(std::string_view column, std::string_view type,
                                    const std::function<std::string()>& value) {
  const auto is = [&](std::initializer_list<std::string_view> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  if (is({"TEXT", "NTEXT", "XML"})) {
    const std::string a = value(), b = value();
    return fmt::format("CAST({0} AS NVARCHAR(MAX)) = {1} COLLATE Latin1_General_100_BIN2 AND "
                       "DATALENGTH(CAST({0} AS NVARCHAR(MAX))) = DATALENGTH({2})",
                       column, a, b);
  }
  if (is({"CHAR", "NCHAR"})) {
    const std::string a = value(), b = value();
    return fmt::format("{0} = {1} AND {0} = {2} COLLATE Latin1_General_100_BIN2", column, a, b);
  }
  if (is({"VARCHAR", "NVARCHAR", "SYSNAME"})) {
    const std::string a = value(), b = value(), c = value();
    return fmt::format("{0} = {1} AND {0} = {2} COLLATE Latin1_General_100_BIN2 AND "
                       "DATALENGTH(CAST({0} AS NVARCHAR(MAX))) = DATALENGTH({3})",
                       column, a, b, c);
  }
  if (type == "IMAGE") {
    const std::string a = value(), b = value();
    return fmt::format("CAST({0} AS VARBINARY(MAX)) = {1} AND DATALENGTH({0}) = DATALENGTH({2})",
                       column, a, b);
  }
  // A shorter binary string equals a longer one that only adds zero bytes.
  if (is({"BINARY", "VARBINARY"})) {
    const std::string a = value(), b = value();
    return fmt::format("{0} = {1} AND DATALENGTH({0}) = DATALENGTH({2})", column, a, b);
  }
  return std::string();
}

}  // namespace

std::string Dialect::ValueCondition(std::string_view column, std::string_view type,
                                    bool is_null,
                                    const std::function<std::string()>& value) const {
  if (id_ == Id::kSQLServer) {
    if (is_null) return fmt::format("{} IS NULL", column);
    std::string exact = SQLServerValueCondition(column, type, value);
    if (!exact.empty()) return exact;
    return ImageCondition(column, type, value);
  }
  if (is_null) return fmt::format("{} IS NULL", column);
  switch (id_) {
    case Id::kMySQL:
      if (type == "BIT") return fmt::format("CAST({} AS BINARY) = {}", column, value());
      // MySQL compares a JSON column with a text as a JSON scalar.
      if (IsCollatedText(type) && type != "JSON") {
        const std::string a = value(), b = value();
        return fmt::format("{0} = {1} AND CAST(CONVERT({0} USING utf8mb4) AS BINARY) = CAST({2} "
                           "AS BINARY)",
                           column, a, b);
      }
      if (type == "JSON") {
        return fmt::format("CAST(CONVERT({} USING utf8mb4) AS BINARY) = CAST({} AS BINARY)",
                           column, value());
      }
      return fmt::format("{} = {}", column, value());
    case Id::kPostgres:
      if (IsCollatedText(type)) {
        const std::string a = value(), b = value();
        return fmt::format("{0} = {1} AND {0}::text COLLATE \"C\" = {2}::text", column, a, b);
      }
      if (ComparesAsText(type)) return fmt::format("{}::text = {}::text", column, value());
      return fmt::format("{} = {}", column, value());
    case Id::kSQLServer:
      break;
  }
  return ImageCondition(column, type, value);
}

std::string Dialect::DeleteOneRowStatement(std::string_view quoted_table,
                                           std::string_view where) const {
  switch (id_) {
    case Id::kMySQL: return fmt::format("DELETE FROM {} WHERE {} LIMIT 1;", quoted_table, where);
    case Id::kSQLServer: return fmt::format("DELETE TOP (1) FROM {} WHERE {};", quoted_table, where);
    case Id::kPostgres: break;
  }
  // A row id alone is not unique across the partitions of a table.
  return fmt::format(
      "DELETE FROM {0} WHERE (tableoid, ctid) = (SELECT tableoid, ctid FROM {0} WHERE {1} "
      "LIMIT 1);",
      quoted_table, where);
}

namespace {

// One mode of the session's own, kept when the session has it.
#define KO_KEEP_MODE(m) "CASE WHEN FIND_IN_SET('" m "', @@SESSION.sql_mode) > 0 THEN '" m "' END, "
#define KO_MYSQL_SESSION_MODE                                                                    \
  "CONCAT_WS(',', " KO_KEEP_MODE("STRICT_TRANS_TABLES") KO_KEEP_MODE("NO_ZERO_IN_DATE")          \
      KO_KEEP_MODE("NO_ZERO_DATE") KO_KEEP_MODE("ALLOW_INVALID_DATES")                           \
          KO_KEEP_MODE("ERROR_FOR_DIVISION_BY_ZERO") KO_KEEP_MODE("NO_ENGINE_SUBSTITUTION")      \
              KO_KEEP_MODE("NO_AUTO_CREATE_USER") "'STRICT_ALL_TABLES', 'NO_AUTO_VALUE_ON_ZERO')"

constexpr std::string_view kMySQLSessionMode = KO_MYSQL_SESSION_MODE;

constexpr std::string_view kMySQLSession[] = {
    "SET NAMES utf8mb4, time_zone = '+00:00', sql_mode = " KO_MYSQL_SESSION_MODE ";"};

#undef KO_MYSQL_SESSION_MODE
#undef KO_KEEP_MODE

// What the scripts of earlier builds began with.
constexpr std::string_view kEarlierMySQLSession =
    "SET NAMES utf8mb4, time_zone = '+00:00', "
    "sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');";

// Each setting the PostgreSQL literals read by: the text's encoding,
// backslashes as plain characters outside E'' strings, zoneless instants
// in UTC, dates year first, intervals in their own style, XML as content,
// and NULL in an array's text as a null element.
constexpr std::string_view kPostgresSession[] = {
    "SET client_encoding = 'UTF8';",       "SET standard_conforming_strings = on;",
    "SET TimeZone = 'UTC';",               "SET DateStyle = 'ISO, MDY';",
    "SET IntervalStyle = 'postgres';",     "SET xmloption = content;",
    "SET array_nulls = on;"};

}  // namespace

std::string_view Dialect::MySQLSessionMode() { return kMySQLSessionMode; }

std::span<const std::string_view> Dialect::SessionStatements() const {
  switch (id_) {
    case Id::kMySQL: return kMySQLSession;
    case Id::kPostgres: return kPostgresSession;
    case Id::kSQLServer: break;
  }
  return {};
}

const Dialect* Dialect::SessionDialectOf(std::string_view line) {
  if (line == kEarlierMySQLSession) return &MySQL();
  for (const Dialect* d : {&MySQL(), &Postgres()}) {
    for (std::string_view s : d->SessionStatements()) {
      if (line == s) return d;
    }
  }
  return nullptr;
}

bool Dialect::IsSessionStatement(std::string_view line) {
  return SessionDialectOf(line) != nullptr;
}

// ---------------------------------------------------------------------------
// Literals

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// A standard string where it is plain; otherwise E'...', whose escapes read
// the same whatever standard_conforming_strings is set to.
std::string PostgresText(std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c == '\\' || IsControl(c)) {
      plain = false;
      break;
    }
  }
  std::string out;
  out.reserve(s.size() + 4);
  if (!plain) out.push_back('E');
  out.push_back('\'');
  for (unsigned char c : s) {
    switch (c) {
      case '\'': out += "''"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (IsControl(c)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('\'');
  return out;
}

// Quotes are doubled (read the same with and without NO_BACKSLASH_ESCAPES)
// and every backslash is escaped, so no stored text can end its literal.
std::string MySQLText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    switch (c) {
      case '\'': out += "''"; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\x1a': out += "\\Z"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// N'...' has no escapes: control characters are joined in as NCHAR(n).
// Joined pieces of a long text are widened to NVARCHAR(MAX) first, or the
// concatenation would stop at 4000 characters.
std::string SQLServerText(std::string_view s) {
  std::vector<std::string> pieces;
  std::string run;  // the text of the N'...' piece being gathered
  bool in_run = false;
  for (unsigned char c : s) {
    if (IsControl(c) && c != '\t') {
      if (in_run) pieces.push_back("N'" + run + "'");
      run.clear();
      in_run = false;
      pieces.push_back(fmt::format("NCHAR({})", static_cast<int>(c)));
      continue;
    }
    in_run = true;
    if (c == '\'') run.push_back('\'');
    run.push_back(static_cast<char>(c));
  }
  if (in_run || pieces.empty()) pieces.push_back("N'" + run + "'");
  if (pieces.size() == 1) return pieces[0];
  std::string out;
  if (s.size() > 4000) out = "CONVERT(NVARCHAR(MAX), N'') + ";
  out += base::Join(pieces, " + ");
  return out;
}

std::string BytesLiteral(Id d, std::string_view bytes) {
  switch (d) {
    case Id::kMySQL: return "X'" + Hex(bytes) + "'";
    case Id::kSQLServer: return "0x" + Hex(bytes);
    case Id::kPostgres: break;
  }
  return "E'\\\\x" + Hex(bytes) + "'";
}

// The row model carries the contents of binary columns as text. Bytes that
// are not UTF-8 (and, on PostgreSQL, a NUL, which no text column can hold)
// can only have come from such a column, and a string literal would change
// them on the way through the session's character set: they are written as
// the dialect's byte-string literal, which a binary column reads exactly.
std::string TextLiteral(Id d, std::string_view s) {
  if (!base::ValidUTF8(s) || (d == Id::kPostgres && s.find('\0') != std::string_view::npos)) {
    return BytesLiteral(d, s);
  }
  switch (d) {
    case Id::kMySQL: return MySQLText(s);
    case Id::kSQLServer: return SQLServerText(s);
    case Id::kPostgres: break;
  }
  return PostgresText(s);
}

Result<std::string> FloatLiteral(Id d, std::string_view driver, const Value& v) {
  bool single = v.kind() == Value::Kind::kFloat32;
  if (d == Id::kPostgres) {
    // Quoted, so the column's own type reads the digits: an unquoted
    // number is numeric and would compare with a real column as float8.
    double x = single ? base::WidenFloat(v.as_float32()) : v.as_float64();
    if (std::isnan(x)) return std::string("'NaN'");
    if (std::isinf(x)) return std::string(x > 0 ? "'Infinity'" : "'-Infinity'");
    return "'" + base::ShortestDouble(x) + "'";
  }
  // The exact double of the value in exponent form: a double literal, not
  // a decimal one, so that a FLOAT or REAL column compares equal with it
  // (both sides widen to double) and a decimal's digit limit never applies.
  double x = single ? static_cast<double>(v.as_float32()) : v.as_float64();
  if (!std::isfinite(x)) {
    return Fail(fmt::format("{} has no literal for the floating-point value {}", driver,
                            std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf")));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

std::string InstantLiteral(Id d, const base::Instant& t) {
  base::Instant utc = t.UTC();
  base::Civil c = base::ToCivil(utc);
  std::string frac = base::FractionText(utc.nanos);
  if (d == Id::kPostgres) {
    // PostgreSQL counts no year 0: year 0 is 1 BC.
    bool bc = c.year < 1;
    return fmt::format("'{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}+00{}'",
                       bc ? 1 - c.year : c.year, c.month, c.day, c.hour, c.minute, c.second,
                       frac, bc ? " BC" : "");
  }
  // SQL Server reads "YYYY-MM-DD hh:mm:ss" as a datetime by the session's
  // date format (month and day swap under some languages); with "T" the
  // form is ISO 8601 and read the same everywhere.
  char sep = d == Id::kSQLServer ? 'T' : ' ';
  return fmt::format("'{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}'", c.year, c.month, c.day, sep,
                     c.hour, c.minute, c.second, frac);
}

// An instant rounded, half up, to what a column keeps: `ticks_per_minute`
// ticks (SQL Server's datetime 18000, smalldatetime 1), else
// `fraction_digits` digits of a second. The nanoseconds after rounding to
// 1/300 s are those of the three-digit text that reads back to the tick.
base::Instant RoundedFor(base::Instant t, const ColumnType& c) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t nanos = t.nanos;
  if (c.TicksPerMinute == 1) {
    const int64_t of_minute = ((t.seconds % 60) + 60) % 60;
    t.seconds -= of_minute;
    // 29.998 s or less goes down, 29.999 s or more up.
    if (of_minute * kNanosPerSecond + nanos >= 29'999'000'000) t.seconds += 60;
    nanos = 0;
  } else if (c.TicksPerMinute == 18000) {
    const int64_t ticks = (nanos * 300 + kNanosPerSecond / 2) / kNanosPerSecond;
    nanos = (ticks * 10 + 1) / 3 * 1'000'000;
  } else if (c.FractionDigits >= 0 && c.FractionDigits < 9) {
    int64_t step = 1;
    for (int i = c.FractionDigits; i < 9; ++i) step *= 10;
    nanos = (nanos + step / 2) / step * step;
  }
  if (nanos >= kNanosPerSecond) {
    t.seconds += nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
  }
  t.nanos = static_cast<int32_t>(nanos);
  return t;
}

}  // namespace

Result<std::string> Dialect::Literal(const Value& v, const ColumnType* column) const {
  if (id_ != Id::kSQLServer || column == nullptr || v.kind() != Value::Kind::kInstant) {
    return Literal(v);
  }
  return InstantLiteral(id_, RoundedFor(v.as_instant(), *column));
}

Result<std::string> Dialect::Literal(const Value& v) const {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string("NULL");
    case Value::Kind::kBool:
      if (id_ == Id::kSQLServer) return std::string(v.as_bool() ? "1" : "0");
      return std::string(v.as_bool() ? "TRUE" : "FALSE");
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64:
      return FloatLiteral(id_, driver_, v);
    case Value::Kind::kText:
      return TextLiteral(id_, v.as_text());
    case Value::Kind::kOther:
      return TextLiteral(id_, v.as_other());
    case Value::Kind::kBytes:
      return BytesLiteral(id_, v.as_bytes());
    case Value::Kind::kInstant:
      return InstantLiteral(id_, v.as_instant());
  }
  return Fail("value of an unknown kind");
}

// ---------------------------------------------------------------------------
// Statement splitting

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

size_t QuotedEnd(std::string_view s, size_t open, char close, bool backslash) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (backslash && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] != close) continue;
    if (i + 1 < s.size() && s[i + 1] == close) {
      ++i;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

namespace {

// The end of a block comment opened at `open`; PostgreSQL and SQL Server
// nest them, MySQL does not.
size_t BlockCommentEnd(std::string_view s, size_t open, bool nested) {
  int depth = 0;
  for (size_t i = open; i + 1 < s.size(); ++i) {
    if (s[i] == '/' && s[i + 1] == '*' && (nested || depth == 0)) {
      ++depth;
      ++i;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      ++i;
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// PostgreSQL's $tag$ at i: the length of the tag with both "$", or 0.
size_t DollarTag(std::string_view s, size_t i) {
  if (i > 0 && IsWordChar(s[i - 1])) return 0;  // $ inside a name, or $1
  size_t j = i + 1;
  if (j < s.size() && s[j] >= '0' && s[j] <= '9') return 0;
  while (j < s.size() && IsWordChar(s[j])) ++j;
  if (j < s.size() && s[j] == '$') return j - i + 1;
  return 0;
}

}  // namespace

bool Dialect::IsWholeStatement(std::string_view s) const {
  const Id d = id_;
  const size_t npos = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    size_t end = i;
    switch (s[i]) {
      case ';':
        return i + 1 == s.size();
      case '-':
        if (i + 1 < s.size() && s[i + 1] == '-') return false;
        continue;
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '*') return false;
        continue;
      case '#':
        if (d == Id::kMySQL) return false;
        continue;
      case '\'':
        end = QuotedEnd(s, i, '\'', d == Id::kMySQL ||
                                        (d == Id::kPostgres && i > 0 &&
                                         (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                                         (i < 2 || !IsWordChar(s[i - 2]))));
        break;
      case '"':
        end = QuotedEnd(s, i, '"', d == Id::kMySQL);
        break;
      case '`':
        if (d == Id::kMySQL) end = QuotedEnd(s, i, '`', false);
        break;
      case '[':
        if (d == Id::kSQLServer) end = QuotedEnd(s, i, ']', false);
        break;
      case '$':
        if (d == Id::kPostgres) {
          if (size_t tag = DollarTag(s, i); tag > 0) {
            size_t close = s.find(s.substr(i, tag), i + tag);
            end = close == npos ? npos : close + tag - 1;
          }
        }
        break;
      default:
        continue;
    }
    if (end == npos) return false;
    i = end;
  }
  return false;
}

bool Dialect::IsSingleStatement(std::string_view s) const {
  const Id d = id_;
  const size_t npos = std::string_view::npos;
  bool ended = false;  // a ";" was seen outside quotes and comments
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    size_t end = npos;
    bool skipped = true;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-' &&
        (d != Id::kMySQL || i + 2 >= s.size() || s[i + 2] == ' ' || s[i + 2] == '\t')) {
      return true;  // the rest of the line is a comment
    }
    if (c == '#' && d == Id::kMySQL) return true;
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      end = BlockCommentEnd(s, i, d != Id::kMySQL);
      if (end == npos) return !ended;
      i = end;
      continue;
    }
    if (ended) return false;  // something after the statement's end
    switch (c) {
      case ';':
        ended = true;
        continue;
      case '\'': {
        // PostgreSQL reads backslash escapes only in E'' strings.
        bool escapes = d == Id::kMySQL ||
                       (d == Id::kPostgres && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                        (i < 2 || !IsWordChar(s[i - 2])));
        end = QuotedEnd(s, i, '\'', escapes);
        break;
      }
      case '"':
        end = QuotedEnd(s, i, '"', d == Id::kMySQL);
        break;
      case '`':
        end = d == Id::kMySQL ? QuotedEnd(s, i, '`', false) : i;
        break;
      case '[':
        end = d == Id::kSQLServer ? QuotedEnd(s, i, ']', false) : i;
        break;
      case '$':
        if (d == Id::kPostgres) {
          if (size_t tag = DollarTag(s, i); tag > 0) {
            size_t close = s.find(s.substr(i, tag), i + tag);
            end = close == npos ? npos : close + tag - 1;
            break;
          }
        }
        end = i;
        break;
      default:
        skipped = false;
    }
    if (!skipped) continue;
    // An open quote runs to the end of the line: no statement ends there.
    if (end == npos) return true;
    i = end;
  }
  return true;
}

}  // namespace kelpotter::datasource
