// Whether the left column stores a written value as it is: each bound of
// the declared type against the value's exact meaning.
#include "syncer/exactness.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "normalize/normalize.h"
#include "schema/filter.h"

namespace kelpotter::syncer::internal {

using datasource::ColumnType;
using datasource::Value;

namespace {

struct Number {
  mpq_class q;       // the value's meaning
  std::string text;  // decimal, as read or as the float's shown text
  std::optional<double> raw;  // a float as it is written
};

// A float's meaning is its shown text (a 32-bit float is carried widened,
// and shown at its own precision), while it is written as it is carried.
std::optional<Number> NumberOf(const Value& v, std::string_view shown) {
  std::string text;
  std::optional<double> raw;
  switch (v.kind()) {
    case Value::Kind::kInt: text = fmt::format("{}", v.as_int()); break;
    case Value::Kind::kUint: text = fmt::format("{}", v.as_uint()); break;
    case Value::Kind::kFloat64:
    case Value::Kind::kFloat32:
      raw = v.kind() == Value::Kind::kFloat64 ? v.as_float64() : v.as_float32();
      if (!std::isfinite(*raw)) return std::nullopt;
      text = shown.empty() ? fmt::format("{}", *raw) : std::string(base::TrimSpace(shown));
      break;
    case Value::Kind::kText:
    case Value::Kind::kBytes: text = std::string(base::TrimSpace(v.as_text())); break;
    case Value::Kind::kOther: text = std::string(base::TrimSpace(v.as_other())); break;
    default: return std::nullopt;
  }
  auto q = normalize::ParseExactNumber(text);
  if (!q) return std::nullopt;
  return Number{std::move(*q), std::move(text), raw};
}

mpz_class Pow10(unsigned long n) {
  mpz_class p;
  mpz_ui_pow_ui(p.get_mpz_t(), 10, n);
  return p;
}

// The value rounded half away from zero to `scale` digits after the point,
// as a decimal text ("0.123457", "-2", "1200").
std::string RoundedText(const mpq_class& q, int scale) {
  const mpz_class p = Pow10(static_cast<unsigned long>(std::abs(scale)));
  mpq_class x = scale >= 0 ? mpq_class(q * p) : mpq_class(q / p);
  const bool negative = x < 0;
  if (negative) x = -x;
  mpq_class half = x + mpq_class(1, 2);
  mpz_class r = half.get_num() / half.get_den();
  if (scale < 0) return (negative && r != 0 ? "-" : "") + mpz_class(r * p).get_str();
  std::string digits = r.get_str();
  const size_t s = static_cast<size_t>(scale);
  if (s > 0) {
    if (digits.size() <= s) digits.insert(0, s + 1 - digits.size(), '0');
    digits.insert(digits.size() - s, ".");
  }
  return (negative && r != 0 ? "-" : "") + digits;
}

bool FitsScale(const mpq_class& q, int scale) {
  const mpz_class p = Pow10(static_cast<unsigned long>(std::abs(scale)));
  const mpq_class x = scale >= 0 ? mpq_class(q * p) : mpq_class(q / p);
  return x.get_den() == 1;
}

std::optional<std::string> FloatWhy(const Number& n, int bits) {
  const char* begin = n.text.c_str();
  char* end = nullptr;
  errno = 0;
  std::string back;
  bool finite = true;
  if (bits <= 24) {
    float f = n.raw ? static_cast<float>(*n.raw) : std::strtof(begin, &end);
    if (!n.raw && end != begin + n.text.size()) f = static_cast<float>(n.q.get_d());
    finite = std::isfinite(f);
    back = fmt::format("{}", f);
  } else {
    double d = n.raw ? *n.raw : std::strtod(begin, &end);
    if (!n.raw && end != begin + n.text.size()) d = n.q.get_d();
    finite = std::isfinite(d);
    back = fmt::format("{}", d);
  }
  const char* width = bits <= 24 ? "32-bit" : "64-bit";
  if (!finite) return fmt::format("it is beyond the range of a {} float", width);
  auto stored = normalize::ParseExactNumber(back);
  if (stored && *stored == n.q) return std::nullopt;
  return fmt::format("the nearest {} float reads back as {}", width, back);
}

// The width of an integer column by its base name; 0 for any other.
int IntegerBits(const ColumnType& t) {
  const std::string& b = t.Base;
  if (b == "tinyint") return 8;
  if (b == "smallint" || b == "int2") return 16;
  if (b == "mediumint") return 24;
  if (b == "int" || b == "integer" || b == "int4") return 32;
  if (b == "bigint" || b == "int8") return 64;
  return 0;
}

// The range of an integer column by its base name; nullopt for any other.
struct IntRange {
  mpz_class low, high;
};
std::optional<IntRange> IntegerRange(const ColumnType& t) {
  const int bits = IntegerBits(t);
  if (bits == 0) return std::nullopt;
  mpz_class span;
  mpz_ui_pow_ui(span.get_mpz_t(), 2, static_cast<unsigned long>(bits));
  if (t.Unsigned) return IntRange{0, span - 1};
  const mpz_class half = span / 2;
  return IntRange{-half, half - 1};
}

std::optional<std::string> NumberWhy(const Number& n, const ColumnType& t) {
  if (auto range = IntegerRange(t)) {
    if (n.q.get_den() != 1) {
      return fmt::format("the column holds whole numbers: it would store {}",
                         RoundedText(n.q, 0));
    }
    if (n.q.get_num() < range->low || n.q.get_num() > range->high) {
      return fmt::format("the column holds {} to {}", range->low.get_str(),
                         range->high.get_str());
    }
    return std::nullopt;
  }
  auto scale_why = [&](int scale) -> std::optional<std::string> {
    if (FitsScale(n.q, scale)) return std::nullopt;
    if (scale < 0) {
      return fmt::format("the column keeps multiples of 1{}: it would store {}",
                         std::string(static_cast<size_t>(-scale), '0'), RoundedText(n.q, scale));
    }
    return fmt::format("the column keeps {} digits after the point: it would store {}", scale,
                       RoundedText(n.q, scale));
  };
  if (t.FloatBits > 0) {
    if (t.Scale) {
      if (auto why = scale_why(*t.Scale)) return why;
    }
    return FloatWhy(n, t.FloatBits);
  }
  if (!t.Scale && t.Precision < 0) return std::nullopt;
  const int scale = t.Scale.value_or(0);
  if (t.Scale) {
    if (auto why = scale_why(scale)) return why;
  }
  if (t.Precision > 0 && t.Precision >= scale) {
    const mpz_class limit = Pow10(static_cast<unsigned long>(t.Precision - scale));
    mpq_class a = abs(n.q);
    if (a >= mpq_class(limit)) {
      return fmt::format("the column holds at most {} digits before the point",
                         t.Precision - scale);
    }
  }
  return std::nullopt;
}

// A number as its decimal digits: whether it is negative, the digits of
// its whole part without leading zeros, those of its fraction without
// trailing zeros, and the whole part's value when it has 19 digits or less.
struct Digits {
  bool negative = false;
  int whole = 0;
  int fraction = 0;
  std::optional<uint64_t> magnitude;
};

int DecimalDigits(uint64_t v) {
  int n = 0;
  for (; v != 0; v /= 10) ++n;
  return n;
}

// The digits of an integer, or of a text in plain decimal form (a sign,
// digits, a point and digits, nothing else); nullopt for any other value,
// whose meaning only the exact reading gives.
std::optional<Digits> PlainDigits(const Value& v) {
  Digits d;
  switch (v.kind()) {
    case Value::Kind::kInt: {
      const int64_t i = v.as_int();
      d.negative = i < 0;
      d.magnitude = i < 0 ? static_cast<uint64_t>(-(i + 1)) + 1 : static_cast<uint64_t>(i);
      d.whole = DecimalDigits(*d.magnitude);
      return d;
    }
    case Value::Kind::kUint:
      d.magnitude = v.as_uint();
      d.whole = DecimalDigits(*d.magnitude);
      return d;
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kOther: break;
    default: return std::nullopt;
  }
  std::string_view s =
      base::TrimSpace(v.kind() == Value::Kind::kOther ? v.as_other() : v.as_text());
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    d.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const size_t point = s.find('.');
  std::string_view whole = s.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{} : s.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  auto all_digits = [](std::string_view t) {
    return std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  d.whole = static_cast<int>(whole.size());
  d.fraction = static_cast<int>(fraction.size());
  if (d.whole <= 19) {
    uint64_t m = 0;
    for (char c : whole) m = m * 10 + static_cast<uint64_t>(c - '0');
    d.magnitude = m;
  }
  return d;
}

// True when the column surely stores the number as it is, decided from its
// digits alone; false leaves the answer, and its reason, to the exact
// reading. Most written numbers are plain decimals or integers well inside
// their column, and reading each one into a fraction of big integers cost
// a sync more than the rest of its checks together.
bool SurelyExactNumber(const Value& v, const ColumnType& t) {
  if (t.FloatBits > 0) return false;
  auto d = PlainDigits(v);
  if (!d) return false;
  if (const int bits = IntegerBits(t)) {
    if (d->fraction > 0 || !d->magnitude) return false;
    const uint64_t m = *d->magnitude;
    if (m == 0) return true;
    if (t.Unsigned) return !d->negative && (bits == 64 || m < (uint64_t{1} << bits));
    const uint64_t half = uint64_t{1} << (bits - 1);
    return d->negative ? m <= half : m < half;
  }
  if (!t.Scale && t.Precision < 0) return true;
  const int scale = t.Scale.value_or(0);
  if (t.Scale && (scale < 0 || d->fraction > scale)) return false;
  if (t.Precision > 0 && t.Precision >= scale && d->whole > t.Precision - scale) return false;
  return true;
}

bool IsTemporal(const ColumnType& t) { return t.FractionDigits >= 0 || t.TicksPerMinute > 0; }

struct Moment {
  int64_t second_of_minute = 0;  // of the wall clock the column keeps
  int32_t nanos = 0;
};

// The fraction digits of a time of day's text ("23:59:59.1234567"): the
// first nine give the nanoseconds.
std::optional<int32_t> TimeTextNanos(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const size_t point = text.find_first_of(".,", colon);
  if (point == std::string_view::npos) return 0;
  int32_t nanos = 0;
  int digits = 0;
  for (size_t i = point + 1; i < text.size() && digits < 9; ++i, ++digits) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    nanos = nanos * 10 + (text[i] - '0');
  }
  for (; digits < 9; ++digits) nanos *= 10;
  return nanos;
}

std::optional<Moment> MomentOf(const Value& v) {
  auto of = [](const base::Instant& t) {
    const int64_t wall = t.seconds + t.offset;
    return Moment{((wall % 60) + 60) % 60, t.nanos};
  };
  switch (v.kind()) {
    case Value::Kind::kInstant: return of(v.as_instant());
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      const std::string_view text = base::TrimSpace(v.as_text());
      if (auto t = normalize::ParseTemporalValue(text)) return of(*t);
      if (!normalize::TimeCanonical(text)) return std::nullopt;
      auto nanos = TimeTextNanos(text);
      if (!nanos) return std::nullopt;
      // Only the fraction matters for a time: a TIME column keeps seconds.
      return Moment{0, *nanos};
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> MomentWhy(const Moment& m, const ColumnType& t) {
  if (t.TicksPerMinute > 0) {
    // The column counts a minute in ticks and reads a tick back rounded to
    // 100 ns, as SQL Server's datetime (1/300 s) and smalldatetime (whole
    // minutes) do.
    const __int128 total = static_cast<__int128>(m.second_of_minute) * 1'000'000'000 + m.nanos;
    const __int128 per = t.TicksPerMinute;
    const __int128 ticks = (total * per + 30'000'000'000) / 60'000'000'000;
    const __int128 back = (ticks * 600'000'000 + per / 2) / per * 100;
    if (back == total) return std::nullopt;
    if (t.TicksPerMinute == 1) return std::string("the column keeps whole minutes");
    return fmt::format("the column keeps a second in steps of 1/{} s",
                       t.TicksPerMinute / 60);
  }
  if (t.FractionDigits >= 9) return std::nullopt;
  int32_t step = 1;
  for (int i = t.FractionDigits; i < 9; ++i) step *= 10;
  if (m.nanos % step == 0) return std::nullopt;
  if (t.FractionDigits == 0) return std::string("the column keeps whole seconds");
  return fmt::format("the column keeps {} digit{} of a second's fraction", t.FractionDigits,
                     t.FractionDigits == 1 ? "" : "s");
}

int64_t Characters(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::optional<std::string> TextWhy(std::string_view text, const ColumnType& t) {
  const std::string& b = t.Base;
  if (b == "char" || b == "bpchar" || b == "nchar") {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  }
  if (t.Length >= 0 && Characters(text) > t.Length) {
    return fmt::format("the column holds at most {} characters", t.Length);
  }
  if (t.ByteLength >= 0 && static_cast<int64_t>(text.size()) > t.ByteLength) {
    return fmt::format("the column holds at most {} bytes", t.ByteLength);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> InexactWhy(const Value& value, const ColumnType& type,
                                      std::string_view shown) {
  if (value.is_null()) return std::nullopt;
  if (IsTemporal(type)) {
    auto m = MomentOf(value);
    return m ? MomentWhy(*m, type) : std::nullopt;
  }
  if (type.Length >= 0 || type.ByteLength >= 0) {
    if (value.kind() != Value::Kind::kText && value.kind() != Value::Kind::kBytes) {
      return std::nullopt;
    }
    return TextWhy(value.as_text(), type);
  }
  if (type.Precision >= 0 || type.Scale || type.FloatBits > 0 || IntegerRange(type)) {
    if (value.kind() == Value::Kind::kBool) return std::nullopt;
    if (SurelyExactNumber(value, type)) return std::nullopt;
    auto n = NumberOf(value, shown);
    return n ? NumberWhy(*n, type) : std::nullopt;
  }
  return std::nullopt;
}

ExactWrites::ExactWrites(const std::vector<std::string>& left_names,
                         const std::vector<datasource::CatalogueColumn>& catalogue,
                         LeftDatabase db, int64_t statement_bytes,
                         ZeroDateModes zero_dates)
    : db_(db), zero_dates_(zero_dates), statement_bytes_(statement_bytes), names_(left_names) {
  types_.resize(left_names.size());
  for (size_t i = 0; i < left_names.size(); ++i) {
    const std::string normal = schema::NormalizeName(left_names[i]);
    for (const auto& c : catalogue) {
      if (schema::NormalizeName(c.Name) != normal) continue;
      const ColumnType& t = c.Type;
      types_[i] = t.Text.empty() ? t.Base : t.Text;
      const bool bounded = t.Precision >= 0 || t.Scale || t.FloatBits > 0 || IntegerRange(t) ||
                           IsTemporal(t) || t.Length >= 0 || t.ByteLength >= 0;
      const bool database_rules = DatabaseRulesApply(t, db_);
      if (bounded || database_rules) {
        columns_.push_back(Column{i, left_names[i], t, bounded, database_rules});
      }
      break;
    }
  }
}

std::vector<InexactValue> ExactWrites::Check(const datasource::Row& row, size_t first) const {
  std::vector<InexactValue> out;
  for (const Column& col : columns_) {
    if (col.place < first || col.place >= row.size()) continue;
    const Value& v = row.RawAt(col.place);
    // Only a float's meaning depends on its shown text; the rest need it
    // for the report alone.
    const bool is_float = v.kind() == Value::Kind::kFloat64 || v.kind() == Value::Kind::kFloat32;
    std::string shown = is_float ? row.DisplayAt(col.place) : std::string();
    std::optional<std::string> why;
    if (col.bounded) why = InexactWhy(v, col.type, shown);
    if (!why && col.database_rules) why = DatabaseWhy(v, col.type, db_, zero_dates_);
    if (!why) continue;
    if (!is_float) shown = row.DisplayAt(col.place);
    out.push_back(InexactValue{row.Key, col.name, std::move(shown),
                               col.type.Text.empty() ? col.type.Base : col.type.Text,
                               std::move(*why)});
  }
  return out;
}

namespace {

// The bytes a value takes in a statement's packet, near enough: its text,
// or a fixed width, with its length and type.
size_t PacketBytes(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kBytes: return v.as_text().size() + 9;
    case Value::Kind::kOther: return v.as_other().size() + 9;
    default: return 16;
  }
}

// The statement's own text and header.
constexpr size_t kStatementOverhead = 4096;

}  // namespace

std::optional<InexactValue> ExactWrites::CheckStatementSize(const datasource::Row& row,
                                                            const datasource::Row* before,
                                                            size_t before_cells) const {
  if (statement_bytes_ < 0) return std::nullopt;
  size_t total = kStatementOverhead, largest = 0, largest_bytes = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    const size_t bytes = PacketBytes(row.RawAt(i));
    total += bytes;
    if (bytes > largest_bytes) largest = i, largest_bytes = bytes;
  }
  if (before != nullptr) {
    for (size_t i = 0; i < before_cells && i < before->size(); ++i) {
      total += PacketBytes(before->RawAt(i));
    }
  }
  if (total <= static_cast<size_t>(statement_bytes_)) return std::nullopt;
  const Value& v = row.RawAt(largest);
  const size_t value_bytes = v.kind() == Value::Kind::kOther ? v.as_other().size()
                             : v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes
                                 ? v.as_text().size()
                                 : 0;
  return InexactValue{
      row.Key, largest < names_.size() ? names_[largest] : std::string(),
      fmt::format("({} bytes)", value_bytes), largest < types_.size() ? types_[largest] : "",
      fmt::format("the statement that writes its row {}carries about {} bytes, more than the "
                  "server's max_allowed_packet of {} bytes",
                  before != nullptr ? "(an update sends the new and the old values together) "
                                    : "",
                  total, statement_bytes_)};
}

Error InexactError(const InexactValue& v) {
  return Error(fmt::format("cannot write {} into column {} ({}) for key {} exactly: {}; the write "
                           "batch that holds it was not written",
                           base::Quote(v.Value), base::Quote(v.Column), v.Type, base::Quote(v.Key),
                           v.Why));
}

}  // namespace kelpotter::syncer::internal
