#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/strings.h"
#include "datasource/row.h"
#include "base/timefmt.h"
#include "normalize/normalize.h"
#include "restore/internal.h"

namespace kelpotter::restore::internal {
namespace {

using datasource::Value;

enum class Family { kNone, kInteger, kDecimal, kFloat, kBool, kDate, kMoment, kTime, kUuid, kJson };

Family FamilyOf(const datasource::ColumnType& t) {
  const std::string& b = t.Base;
  if (b == "int2" || b == "int4" || b == "int8" || b == "tinyint" || b == "smallint" ||
      b == "mediumint" || b == "int" || b == "integer" || b == "bigint") {
    return Family::kInteger;
  }
  if (b == "numeric" || b == "decimal") return Family::kDecimal;
  if (b == "float4" || b == "float8" || b == "float" || b == "double" || b == "real") {
    return Family::kFloat;
  }
  if (b == "bool") return Family::kBool;
  if (b == "date") return Family::kDate;
  if (b == "timestamp" || b == "timestamptz" || b == "datetime") return Family::kMoment;
  if (b == "time") return Family::kTime;
  if (b == "uuid") return Family::kUuid;
  if (b == "json" || b == "jsonb") return Family::kJson;
  return Family::kNone;
}

bool Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

size_t DigitRun(std::string_view s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && std::isdigit(static_cast<unsigned char>(s[at + n]))) ++n;
  return n;
}

// -?(0|[1-9][0-9]*): the digits a database prints for a whole number.
bool IntegerText(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.empty() || DigitRun(s, 0) != s.size()) return false;
  return s == "0" ? !negative : s[0] != '0';
}

// A decimal's text as a database prints it: an integer part without
// leading zeros, a fraction of at least one digit when there is a point,
// no sign but a minus, and no minus before zero; digits beyond the
// column's scale only as zeros, which it stores without change.
bool DecimalText(std::string_view s, const datasource::ColumnType& t) {
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  const size_t whole = DigitRun(s, 0);
  if (whole == 0 || (whole > 1 && s[0] == '0')) return false;
  std::string_view fraction;
  if (whole < s.size()) {
    if (s[whole] != '.') return false;
    fraction = s.substr(whole + 1);
    if (fraction.empty() || DigitRun(fraction, 0) != fraction.size()) return false;
  }
  if (negative && s.find_first_not_of("0.") == std::string_view::npos) return false;
  if (t.Scale && *t.Scale >= 0 && fraction.size() > static_cast<size_t>(*t.Scale)) {
    if (fraction.substr(*t.Scale).find_first_not_of('0') != std::string_view::npos) return false;
  }
  return true;
}

// YYYY-MM-DD with a month and a day of their ranges (MySQL's zero dates,
// 0000-00-00 and months or days of 00, among them).
// The length of the date that a text starts with: ten characters, or more
// for a year past 9999, which PostgreSQL writes with all its digits.
size_t DateLength(std::string_view s) { return std::max<size_t>(DigitRun(s, 0), 4) + 6; }

bool DateText(std::string_view s) {
  const size_t year = DigitRun(s, 0);
  if (year < 4 || year > 7) return false;
  s.remove_prefix(year - 4);
  if (s.size() != 10 || !Digits(s, 0, 4) || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' ||
      !Digits(s, 8, 2)) {
    return false;
  }
  const int month = (s[5] - '0') * 10 + (s[6] - '0');
  const int day = (s[8] - '0') * 10 + (s[9] - '0');
  return month <= 12 && day <= 31;
}

// HH:MM:SS and a fraction of 1 to 9 digits, of which those beyond the
// column's digits are zeros; MySQL's signed hour counts of up to three
// digits when `hours` allows them.
bool ClockText(std::string_view s, bool hours, const datasource::ColumnType& t) {
  if (hours && s.starts_with('-')) s.remove_prefix(1);
  const size_t h = DigitRun(s, 0);
  if (h < 2 || h > (hours ? 3u : 2u)) return false;
  if (s.size() < h + 6 || s[h] != ':' || !Digits(s, h + 1, 2) || s[h + 3] != ':' ||
      !Digits(s, h + 4, 2)) {
    return false;
  }
  if ((s[h + 1] - '0') * 10 + (s[h + 2] - '0') > 59) return false;
  if ((s[h + 4] - '0') * 10 + (s[h + 5] - '0') > 60) return false;
  std::string_view rest = s.substr(h + 6);
  if (rest.empty()) return true;
  if (rest[0] != '.') return false;
  const std::string_view fraction = rest.substr(1);
  if (fraction.empty() || fraction.size() > 9 || DigitRun(fraction, 0) != fraction.size()) {
    return false;
  }
  if (t.FractionDigits >= 0 && fraction.size() > static_cast<size_t>(t.FractionDigits)) {
    return fraction.substr(t.FractionDigits).find_first_not_of('0') == std::string_view::npos;
  }
  return true;
}

// A moment as this program writes it: RFC 3339 in the zone it carries,
// exactly as the instant formats again; or a database's own wall-clock
// text "YYYY-MM-DD HH:MM:SS[.f]" with PostgreSQL's "+HH[:MM]" zone.
bool MomentText(std::string_view s, const datasource::ColumnType& t) {
  if (s.size() > 10 && s[10] == 'T') {
    auto instant = normalize::ParseTemporalValue(s);
    if (!instant || base::FormatRFC3339Nano(*instant) != s) return false;
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || t.FractionDigits < 0) return true;
    const size_t digits = DigitRun(s, dot + 1);
    return digits <= static_cast<size_t>(t.FractionDigits);
  }
  if (s.ends_with(" BC")) s.remove_suffix(3);
  const size_t date = DateLength(s);
  if (s.size() < date + 9 || !DateText(s.substr(0, date)) || s[date] != ' ') return false;
  std::string_view clock = s.substr(date + 1);
  if (size_t zone = clock.find_first_of("+-"); zone != std::string_view::npos) {
    std::string_view offset = clock.substr(zone + 1);
    const bool ok = (offset.size() == 2 && Digits(offset, 0, 2)) ||
                    (offset.size() == 5 && Digits(offset, 0, 2) && offset[2] == ':' &&
                     Digits(offset, 3, 2));
    if (!ok) return false;
    clock = clock.substr(0, zone);
  }
  return ClockText(clock, false, t);
}

// A float's digits as a literal quotes them: a plain decimal or exponent
// form, no blanks, no hexadecimal.
bool FloatText(std::string_view s) {
  if (s == "NaN" || s == "Infinity" || s == "-Infinity") return true;
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  const std::string text(s);
  char* stop = nullptr;
  (void)std::strtod(text.c_str(), &stop);
  return stop != nullptr && *stop == '\0' && std::isdigit(static_cast<unsigned char>(text.back()));
}

bool UuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool PostgresInfinity(std::string_view s) { return s == "infinity" || s == "-infinity"; }

}  // namespace

std::optional<std::string> NotCanonicalWhy(const Value& v, const datasource::ColumnType& type) {
  const Family family = FamilyOf(type);
  if (family == Family::kNone || v.is_null()) return std::nullopt;
  const std::string what = type.Text.empty() ? type.Base : type.Text;
  const bool text = v.kind() == Value::Kind::kText;
  const std::string& s = text ? v.as_text() : std::string();
  const bool number = v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint;
  const bool is_float = v.kind() == Value::Kind::kFloat64 || v.kind() == Value::Kind::kFloat32;
  bool ok = false;
  switch (family) {
    case Family::kNone: return std::nullopt;
    case Family::kInteger:
      ok = number || v.kind() == Value::Kind::kBool || (text && IntegerText(s));
      break;
    case Family::kDecimal:
      ok = number || (text && (DecimalText(s, type) || (type.Base == "numeric" &&
                                                        (s == "NaN" || s == "Infinity" ||
                                                         s == "-Infinity"))));
      if (is_float) {
        // An older reader's decimals as floats: only one that the column
        // keeps as it is.
        const double d = v.kind() == Value::Kind::kFloat64 ? v.as_float64()
                                                           : base::WidenFloat(v.as_float32());
        std::string shown = fmt::format("{}", d);
        ok = shown.find_first_of("eEn") == std::string::npos && DecimalText(shown, type);
      }
      break;
    case Family::kFloat:
      ok = number || is_float || (text && FloatText(s));
      break;
    case Family::kBool:
      ok = v.kind() == Value::Kind::kBool ||
           (v.kind() == Value::Kind::kInt && (v.as_int() == 0 || v.as_int() == 1));
      break;
    case Family::kDate:
      ok = text && (DateText(s) || PostgresInfinity(s) ||
                    (s.ends_with(" BC") && DateText(s.substr(0, s.size() - 3))) ||
                    MomentText(s, type));
      break;
    case Family::kMoment:
      ok = text && (MomentText(s, type) || PostgresInfinity(s));
      break;
    case Family::kTime:
      ok = text && ClockText(s, true, type);
      break;
    case Family::kUuid: ok = text && UuidText(s); break;
    case Family::kJson: ok = !text || normalize::JsonCanonical(s).has_value(); break;
  }
  if (ok) return std::nullopt;
  std::string shown = text ? base::Quote(s) : std::string(datasource::FormatQueryValue(v));
  if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
  return fmt::format("{} is not a value as this program writes one for a column of type {}",
                     shown, what);
}

}  // namespace kelpotter::restore::internal
