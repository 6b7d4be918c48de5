// What the left database cannot store whatever the column's declared
// bounds: values of the right database's own range (PostgreSQL's infinite
// and BC dates, numeric NaN, MariaDB's zero dates and TIME spans beyond a
// day), texts the left type refuses (NUL in PostgreSQL text), and labels an
// ENUM does not declare.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "base/timefmt.h"
#include "datasource/row.h"
#include "normalize/normalize.h"
#include "syncer/exactness.h"

namespace kelpotter::syncer::internal {

using datasource::ColumnType;
using datasource::Value;

namespace {

bool IsText(const Value& v) {
  return v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes;
}

bool OneOf(const std::string& base, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (base == n) return true;
  }
  return false;
}

bool ExactNumberColumn(const ColumnType& t) {
  return t.FloatBits <= 0 &&
         (t.Precision >= 0 || t.Scale ||
          OneOf(t.Base, {"numeric", "decimal", "tinyint", "smallint", "mediumint", "int",
                         "integer", "bigint", "int2", "int4", "int8"}));
}

// The date and moment types of each database by their base names.
bool DateColumn(const ColumnType& t, LeftDatabase db) {
  switch (db) {
    case LeftDatabase::kMySQL: return OneOf(t.Base, {"date", "datetime", "timestamp"});
    case LeftDatabase::kPostgres: return OneOf(t.Base, {"date", "timestamp", "timestamptz"});
    case LeftDatabase::kSQLServer:
      return OneOf(t.Base, {"date", "datetime", "datetime2", "smalldatetime", "datetimeoffset"});
    case LeftDatabase::kOther: break;
  }
  return false;
}

// PostgreSQL's text types, which refuse a NUL character. A flag or a byte
// string that holds a 0 byte (MariaDB's BIT(1) 0) is written into a
// boolean or bytea as what it stands for.
bool PostgresTextColumn(const ColumnType& t) {
  return OneOf(t.Base, {"text", "varchar", "bpchar", "name", "citext", "json", "jsonb", "xml"});
}

bool TimeColumn(const ColumnType& t, LeftDatabase db) {
  if (db == LeftDatabase::kPostgres) return OneOf(t.Base, {"time", "timetz"});
  return db == LeftDatabase::kSQLServer && t.Base == "time";
}

// NaN as 0, +infinity as 1, -infinity as -1: a float's own, or the text
// that PostgreSQL's numeric and float types spell them with.
std::optional<int> NonFinite(const Value& v) {
  double d = 0;
  if (v.kind() == Value::Kind::kFloat64) {
    d = v.as_float64();
  } else if (v.kind() == Value::Kind::kFloat32) {
    d = v.as_float32();
  } else if (IsText(v)) {
    const std::string t = base::ToLower(base::TrimSpace(v.as_text()));
    if (t == "nan") return 0;
    if (t == "infinity" || t == "+infinity" || t == "inf" || t == "+inf") return 1;
    if (t == "-infinity" || t == "-inf") return -1;
    return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (std::isnan(d)) return 0;
  if (std::isinf(d)) return d > 0 ? 1 : -1;
  return std::nullopt;
}

std::optional<std::string> NonFiniteWhy(int which, const ColumnType& t, LeftDatabase db) {
  if (t.FloatBits > 0) {
    if (db == LeftDatabase::kPostgres) return std::nullopt;
    return std::string("this database stores no NaN or infinity in a float column");
  }
  if (db == LeftDatabase::kPostgres && OneOf(t.Base, {"numeric", "decimal"})) {
    // A numeric keeps NaN, and infinity only without a precision.
    if (which == 0 || t.Precision < 0) return std::nullopt;
    return fmt::format("a numeric of precision {} holds no infinity", t.Precision);
  }
  return std::string("the column holds no NaN or infinity");
}

// A date text's year, month and day as written ("0000-00-00",
// "10000-01-01", "2024-00-10 12:00:00"), before any reading that would
// refuse or move them.
struct WrittenDate {
  int64_t year = 0;
  int month = 0;
  int day = 0;
  bool bc = false;
};

std::optional<WrittenDate> WrittenDateOf(std::string_view s) {
  s = base::TrimSpace(s);
  WrittenDate d;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 12; ++i) {
    d.year = d.year * 10 + (s[i] - '0');
  }
  if (i < 4 || i >= s.size() || s[i] != '-') return std::nullopt;
  auto two = [&](size_t at, int* out) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') {
      return false;
    }
    *out = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
  };
  if (!two(i + 1, &d.month) || i + 3 >= s.size() || s[i + 3] != '-' || !two(i + 4, &d.day)) {
    return std::nullopt;
  }
  d.bc = s.ends_with(" BC");
  return d;
}

// The moment a date value stands for, in UTC: an instant's own, or a
// text's read as a zoneless wall clock in UTC.
std::optional<base::Instant> MomentOf(const Value& v) {
  if (v.kind() == Value::Kind::kInstant) return v.as_instant();
  if (IsText(v)) return normalize::ParseTemporalValue(base::TrimSpace(v.as_text()));
  return std::nullopt;
}

std::optional<std::string> DateWhy(const Value& v, const ColumnType& t, LeftDatabase db,
                                   ZeroDateModes zero_dates) {
  if (IsText(v)) {
    const std::string lower = base::ToLower(base::TrimSpace(v.as_text()));
    if (lower == "infinity" || lower == "-infinity" || lower == "+infinity") {
      if (db == LeftDatabase::kPostgres) return std::nullopt;
      return std::string("the column holds no infinite date");
    }
    if (auto d = WrittenDateOf(v.as_text())) {
      if (db != LeftDatabase::kMySQL && (d->year == 0 || d->month == 0 || d->day == 0)) {
        return std::string("the column holds no zero date (a year, month or day of 0)");
      }
      // MySQL and MariaDB keep zero dates unless the session's mode
      // refuses them.
      if (db == LeftDatabase::kMySQL && zero_dates.whole && d->year == 0 && d->month == 0 &&
          d->day == 0) {
        return std::string("the server's sql_mode (NO_ZERO_DATE) refuses the zero date");
      }
      if (db == LeftDatabase::kMySQL && zero_dates.parts && d->year != 0 &&
          (d->month == 0 || d->day == 0)) {
        return std::string(
            "the server's sql_mode (NO_ZERO_IN_DATE) refuses a date with a month or day of 0");
      }
      if (db != LeftDatabase::kPostgres && (d->bc || d->year > 9999)) {
        return std::string("the column holds the years 1 to 9999");
      }
    }
  }
  if (db == LeftDatabase::kPostgres) return std::nullopt;
  auto moment = MomentOf(v);
  if (!moment) return std::nullopt;
  base::Instant utc = *moment;
  utc.offset = 0;
  const int64_t year = base::ToCivil(utc).year;
  const int64_t s = moment->seconds;
  if (db == LeftDatabase::kMySQL && t.Base == "timestamp") {
    // 0 is the zero date of a TIMESTAMP, and its seconds are 32 bits.
    if (s < 1 || s > 2147483647) {
      return std::string(
          "a TIMESTAMP holds 1970-01-01 00:00:01 to 2038-01-19 03:14:07 UTC");
    }
    return std::nullopt;
  }
  if (db == LeftDatabase::kSQLServer && t.Base == "datetime" && s < -6847804800) {
    return std::string("a datetime holds the years 1753 to 9999");
  }
  if (db == LeftDatabase::kSQLServer && t.Base == "smalldatetime" &&
      (s < -2208988800 || s >= 3453321600)) {
    return std::string("a smalldatetime holds 1900-01-01 to 2079-06-06");
  }
  if (year < 1 || year > 9999) return std::string("the column holds the years 1 to 9999");
  return std::nullopt;
}

// A span of time as a MariaDB TIME writes it ("-838:59:59", "25:00:00.5"):
// whether it lies outside a time of day, 00:00:00 to 24:00:00 where
// `through_24` (PostgreSQL), else to 23:59:59.999...
bool BeyondTimeOfDay(std::string_view s, bool through_24) {
  s = base::TrimSpace(s);
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  int64_t hours = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 12; ++i) hours = hours * 10 + (s[i] - '0');
  if (i == 0 || i >= s.size() || s[i] != ':') return false;
  const bool rest_zero = s.substr(i).find_first_not_of(":.0") == std::string_view::npos;
  if (negative) return hours > 0 || !rest_zero;
  if (hours > 24) return true;
  if (hours == 24) return !(through_24 && rest_zero);
  return false;
}

std::optional<std::string> EnumWhy(const Value& v, const ColumnType& t) {
  auto refuse = [&] {
    std::string labels;
    for (const auto& l : t.Labels) {
      if (!labels.empty()) labels += ", ";
      labels += "'" + l + "'";
    }
    return fmt::format("the column holds only the labels {}, exactly as declared", labels);
  };
  if (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint) {
    return std::string("an ENUM takes a number as the position of a label");
  }
  const std::string text = IsText(v) ? v.as_text() : datasource::FormatQueryValue(v);
  for (const auto& l : t.Labels) {
    if (l == text) return std::nullopt;
  }
  return refuse();
}

}  // namespace

LeftDatabase LeftDatabaseOf(const datasource::DatabaseRules& rules) {
  switch (rules.Which()) {
    case datasource::DatabaseRules::Database::kMySQL:
      return LeftDatabase::kMySQL;
    case datasource::DatabaseRules::Database::kPostgres:
      return LeftDatabase::kPostgres;
    case datasource::DatabaseRules::Database::kSQLServer:
      return LeftDatabase::kSQLServer;
  }
  return LeftDatabase::kOther;
}

bool DatabaseRulesApply(const ColumnType& t, LeftDatabase db) {
  switch (db) {
    case LeftDatabase::kPostgres:
      return PostgresTextColumn(t) || DateColumn(t, db) || TimeColumn(t, db) ||
             t.FloatBits > 0 || ExactNumberColumn(t);
    case LeftDatabase::kMySQL:
      return !t.Labels.empty() || DateColumn(t, db) || t.FloatBits > 0 || ExactNumberColumn(t);
    case LeftDatabase::kSQLServer:
      return DateColumn(t, db) || TimeColumn(t, db) || t.FloatBits > 0 || ExactNumberColumn(t);
    case LeftDatabase::kOther: break;
  }
  return false;
}

ZeroDateModes ZeroDateModes::OfSQLMode(std::string_view sql_mode) {
  ZeroDateModes m;
  for (std::string_view rest = sql_mode; !rest.empty();) {
    const size_t comma = rest.find(',');
    const std::string mode = base::ToUpper(base::TrimSpace(rest.substr(0, comma)));
    if (mode == "NO_ZERO_DATE") m.whole = true;
    if (mode == "NO_ZERO_IN_DATE") m.parts = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return m;
}

std::optional<std::string> DatabaseWhy(const Value& v, const ColumnType& t, LeftDatabase db,
                                       ZeroDateModes zero_dates) {
  if (v.is_null() || db == LeftDatabase::kOther) return std::nullopt;
  if (db == LeftDatabase::kPostgres && IsText(v) && PostgresTextColumn(t) &&
      std::memchr(v.as_text().data(), '\0', v.as_text().size()) != nullptr) {
    return std::string("PostgreSQL stores no NUL character in a text");
  }
  if (db == LeftDatabase::kMySQL && !t.Labels.empty()) return EnumWhy(v, t);
  if (t.FloatBits > 0 || ExactNumberColumn(t)) {
    if (auto which = NonFinite(v)) return NonFiniteWhy(*which, t, db);
    return std::nullopt;
  }
  if (DateColumn(t, db)) return DateWhy(v, t, db, zero_dates);
  if (TimeColumn(t, db) && IsText(v) &&
      BeyondTimeOfDay(v.as_text(), db == LeftDatabase::kPostgres)) {
    return db == LeftDatabase::kPostgres
               ? std::string("the column holds times of day from 00:00:00 to 24:00:00")
               : std::string("the column holds times of day from 00:00:00 to 23:59:59.9999999");
  }
  return std::nullopt;
}

}  // namespace kelpotter::syncer::internal
