// Exact number texts: decimal, binary, octal and hexadecimal mantissas with
// power-of-ten or power-of-two exponents, and integer fractions "a/b".
//
// Parsing is split from building: the scanner only records where the digits
// are and what the exponents add up to, so the size limits are checked
// before any large power is computed. Values that fit 64 bits are reduced
// with machine arithmetic; only the rest go through GMP.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <numeric>
#include <string>

#include "base/percent.h"
#include "base/strings.h"
#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

// Beyond these sizes the exact value would take megabytes to hold, so such
// texts are not numbers at all.
constexpr int64_t kMaxPowerOfTen = 1'000'000;
constexpr int64_t kMaxPowerOfTwo = 10'000'000;
// An exponent this large can never be brought back under the limits by the
// digits after the point of any text that fits in memory.
constexpr int64_t kExponentCap = 1'000'000'000'000;

// Past every base for anything that is no digit.
int DigitValue(char c) {
  int v = base::HexDigitValue(c);
  return v < 0 ? 99 : v;
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// One run of digits of a base, with single underscores between digits (or
// between a prefix and a digit) and, for a mantissa, at most one point.
struct Digits {
  int base = 10;
  std::string_view text;  // from the first character after any prefix
  int64_t count = 0;      // digits in all
  int64_t after_point = 0;
  uint64_t value = 0;
  bool overflow = false;  // value does not fit 64 bits
};

// Scans from s[*pos]; on success *pos is the first character that is not
// part of the run. `after_prefix` lets a leading underscore follow a prefix.
bool ScanDigits(std::string_view s, size_t* pos, int base, bool after_prefix, bool allow_point,
                Digits* out) {
  size_t i = *pos;
  const size_t start = i;
  bool prev_digit = after_prefix;  // may an underscore stand here?
  bool seen_point = false;
  out->base = base;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '_') {
      if (!prev_digit || i + 1 >= s.size() || DigitValue(s[i + 1]) >= base) return false;
      prev_digit = false;
      ++i;
      continue;
    }
    if (c == '.' && allow_point && !seen_point) {
      seen_point = true;
      prev_digit = false;
      ++i;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) break;
    if (!out->overflow) {
      uint64_t next;
      if (__builtin_mul_overflow(out->value, static_cast<uint64_t>(base), &next) ||
          __builtin_add_overflow(next, static_cast<uint64_t>(d), &next)) {
        out->overflow = true;
      } else {
        out->value = next;
      }
    }
    ++out->count;
    if (seen_point) ++out->after_point;
    prev_digit = true;
    ++i;
  }
  if (out->count == 0) return false;
  out->text = s.substr(start, i - start);
  *pos = i;
  return true;
}

// The prefix of a mantissa or an integer. In an integer of a fraction a
// leading "0" followed by more digits (or an underscore) means octal.
int ScanPrefix(std::string_view s, size_t* pos, bool zero_means_octal, bool* after_prefix) {
  *after_prefix = false;
  size_t i = *pos;
  if (i + 1 < s.size() && s[i] == '0') {
    switch (s[i + 1]) {
      case 'x': case 'X': *pos = i + 2; *after_prefix = true; return 16;
      case 'b': case 'B': *pos = i + 2; *after_prefix = true; return 2;
      case 'o': case 'O': *pos = i + 2; *after_prefix = true; return 8;
      default:
        if (zero_means_octal && (IsDecimalDigit(s[i + 1]) || s[i + 1] == '_')) {
          *pos = i + 1;
          *after_prefix = true;
          return 8;
        }
    }
  }
  return 10;
}

// Decimal exponent digits, single underscores between digits; saturates.
bool ScanExponent(std::string_view s, size_t* pos, int64_t* exp) {
  size_t i = *pos;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  int64_t v = 0;
  bool any = false;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!prev_digit || i + 1 >= s.size() || !IsDecimalDigit(s[i + 1])) return false;
      prev_digit = false;
      continue;
    }
    if (!IsDecimalDigit(c)) break;
    if (v < kExponentCap) v = v * 10 + (c - '0');
    any = prev_digit = true;
  }
  if (!any) return false;
  *exp = neg ? -v : v;
  *pos = i;
  return true;
}

// A number as scanned: sign, numerator digits and either a denominator
// (fraction form) or the powers of two and five that scale the mantissa.
struct Scanned {
  bool neg = false;
  bool fraction = false;
  Digits num;
  Digits den;          // fraction form only
  int64_t exp2 = 0;    // decimal form: value = num * 2^exp2 * 5^exp5
  int64_t exp5 = 0;
};

bool ScanInteger(std::string_view s, size_t* pos, Digits* out) {
  bool after_prefix;
  const int base = ScanPrefix(s, pos, true, &after_prefix);
  return ScanDigits(s, pos, base, after_prefix, false, out);
}

bool Scan(std::string_view s, Scanned* out) {
  if (s.empty()) return false;
  size_t pos = 0;
  if (s[0] == '+' || s[0] == '-') {
    out->neg = s[0] == '-';
    pos = 1;
  }
  // Cheap rejection of words, dates with letters first, and the like.
  if (pos >= s.size() || !(IsDecimalDigit(s[pos]) || s[pos] == '.')) return false;

  if (const size_t slash = s.find('/'); slash != std::string_view::npos) {
    out->fraction = true;
    std::string_view left = s.substr(0, slash);
    std::string_view right = s.substr(slash + 1);
    if (!ScanInteger(left, &pos, &out->num) || pos != left.size()) return false;
    size_t rpos = 0;
    if (!ScanInteger(right, &rpos, &out->den) || rpos != right.size()) return false;
    return true;
  }

  bool after_prefix;
  const int base = ScanPrefix(s, &pos, false, &after_prefix);
  if (!ScanDigits(s, &pos, base, after_prefix, true, &out->num)) return false;
  const int64_t frac = out->num.after_point;
  switch (base) {
    case 10: out->exp5 = -frac; out->exp2 = -frac; break;
    case 2: out->exp2 = -frac; break;
    case 8: out->exp2 = -3 * frac; break;
    default: out->exp2 = -4 * frac; break;
  }
  if (pos < s.size()) {
    const char c = s[pos];
    int64_t exp = 0;
    // A hexadecimal mantissa has already taken any "e" as a digit.
    if (c == 'e' || c == 'E') {
      ++pos;
      if (!ScanExponent(s, &pos, &exp)) return false;
      out->exp5 += exp;
      out->exp2 += exp;
    } else if (c == 'p' || c == 'P') {
      ++pos;
      if (!ScanExponent(s, &pos, &exp)) return false;
      out->exp2 += exp;
    } else {
      return false;
    }
  }
  if (pos != s.size()) return false;
  return out->exp5 >= -kMaxPowerOfTen && out->exp5 <= kMaxPowerOfTen &&
         out->exp2 >= -kMaxPowerOfTwo && out->exp2 <= kMaxPowerOfTwo;
}

// A reduced fraction that fits machine words.
struct Small {
  bool neg = false;
  uint64_t num = 0;
  uint64_t den = 1;
};

bool Pow(uint64_t base, int64_t exp, uint64_t* out) {
  uint64_t r = 1;
  for (int64_t i = 0; i < exp; ++i) {
    if (__builtin_mul_overflow(r, base, &r)) return false;
  }
  *out = r;
  return true;
}

bool BuildSmall(const Scanned& sc, Small* out) {
  out->neg = sc.neg;
  if (sc.num.overflow) return false;
  uint64_t n = sc.num.value;
  if (sc.fraction) {
    if (sc.den.overflow) return false;
    uint64_t d = sc.den.value;
    const uint64_t g = std::gcd(n, d);
    out->num = n / g;
    out->den = d / g;
  } else if (n == 0) {
    out->num = 0;
    out->den = 1;
  } else {
    int64_t e2 = sc.exp2;
    int64_t e5 = sc.exp5;
    if (e2 < 0) {
      const int64_t t = std::min<int64_t>(__builtin_ctzll(n), -e2);
      n >>= t;
      e2 += t;
    }
    while (e5 < 0 && n % 5 == 0) {
      n /= 5;
      ++e5;
    }
    // 5^27 is the largest power of five below 2^64.
    if (e2 >= 64 || e2 <= -64 || e5 > 27 || e5 < -27) return false;
    uint64_t p2_num = 1, p5_num = 1, p2_den = 1, p5_den = 1;
    if (e2 > 0) p2_num = uint64_t{1} << e2;
    if (e2 < 0) p2_den = uint64_t{1} << -e2;
    if (e5 > 0 && !Pow(5, e5, &p5_num)) return false;
    if (e5 < 0 && !Pow(5, -e5, &p5_den)) return false;
    uint64_t num, den;
    if (__builtin_mul_overflow(n, p2_num, &num) || __builtin_mul_overflow(num, p5_num, &num) ||
        __builtin_mul_overflow(p2_den, p5_den, &den)) {
      return false;
    }
    out->num = num;
    out->den = den;
  }
  if (out->den == 0) return false;
  if (out->num == 0) out->neg = false;
  return true;
}

// The digits of a run without its underscores and point, for mpz_set_str.
void SetDigits(mpz_ptr z, const Digits& d) {
  std::string buf;
  buf.reserve(d.text.size() + 1);
  for (char c : d.text) {
    if (c != '_' && c != '.') buf.push_back(c);
  }
  mpz_set_str(z, buf.c_str(), d.base);
}

void SetU64(mpz_ptr z, uint64_t v) {
  static_assert(sizeof(unsigned long) == sizeof(uint64_t));
  mpz_set_ui(z, static_cast<unsigned long>(v));
}

// Fails only for a zero denominator.
bool BuildBig(const Scanned& sc, mpq_class* q) {
  mpz_ptr num = q->get_num_mpz_t();
  mpz_ptr den = q->get_den_mpz_t();
  if (sc.num.overflow) {
    SetDigits(num, sc.num);
  } else {
    SetU64(num, sc.num.value);
  }
  if (sc.fraction) {
    if (sc.den.overflow) {
      SetDigits(den, sc.den);
    } else {
      SetU64(den, sc.den.value);
    }
    if (mpz_sgn(den) == 0) return false;
    mpq_canonicalize(q->get_mpq_t());
  } else if (mpz_sgn(num) == 0) {
    mpz_set_ui(den, 1);
  } else {
    // Cancel the factors of two and five that the mantissa shares with the
    // denominator first, so no gcd of huge numbers is ever needed.
    int64_t e2 = sc.exp2;
    int64_t e5 = sc.exp5;
    if (e2 < 0) {
      const int64_t t = std::min<int64_t>(static_cast<int64_t>(mpz_scan1(num, 0)), -e2);
      mpz_tdiv_q_2exp(num, num, static_cast<mp_bitcnt_t>(t));
      e2 += t;
    }
    if (e5 < 0) {
      mpz_class five(5);
      const int64_t removed = static_cast<int64_t>(mpz_remove(num, num, five.get_mpz_t()));
      const int64_t keep = removed + e5;  // fives the denominator cannot take
      if (keep > 0) {
        mpz_class back;
        mpz_ui_pow_ui(back.get_mpz_t(), 5, static_cast<unsigned long>(keep));
        mpz_mul(num, num, back.get_mpz_t());
        e5 = 0;
      } else {
        e5 += removed;
      }
    }
    mpz_set_ui(den, 1);
    if (e5 != 0) {
      mpz_class p;
      mpz_ui_pow_ui(p.get_mpz_t(), 5, static_cast<unsigned long>(e5 > 0 ? e5 : -e5));
      mpz_mul(e5 > 0 ? num : den, e5 > 0 ? num : den, p.get_mpz_t());
    }
    if (e2 > 0) mpz_mul_2exp(num, num, static_cast<mp_bitcnt_t>(e2));
    if (e2 < 0) mpz_mul_2exp(den, den, static_cast<mp_bitcnt_t>(-e2));
  }
  if (sc.neg) mpz_neg(num, num);
  return true;
}

void AppendU64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendMpz(std::string& out, mpz_srcptr z) {
  const size_t at = out.size();
  out.resize(at + mpz_sizeinbase(z, 10) + 2);
  mpz_get_str(out.data() + at, 10, z);
  out.resize(at + std::strlen(out.data() + at));
}

// Plain decimal integers of up to 18 digits, the common key and count form,
// need neither the scanner nor GMP.
bool PlainInteger(std::string_view s, bool* neg, uint64_t* value) {
  size_t i = 0;
  *neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    *neg = s[0] == '-';
    i = 1;
  }
  const size_t digits = s.size() - i;
  if (digits == 0 || digits > 18) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (!IsDecimalDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  if (v == 0) *neg = false;
  return true;
}

// False for texts whose first byte rules out a number even before trimming:
// most key texts that reach the numeric comparison are words.
bool MayBeNumber(std::string_view s) {
  if (s.empty()) return false;
  const auto c = static_cast<unsigned char>(s[0]);
  return IsDecimalDigit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.' || c == ' ' ||
         (c >= '\t' && c <= '\r') || c >= 0x80;
}

}  // namespace

std::optional<mpq_class> ParseExactNumber(std::string_view text) {
  if (!MayBeNumber(text)) return std::nullopt;
  try {
    const std::string_view s = base::TrimSpace(text);
    bool neg;
    uint64_t v;
    if (PlainInteger(s, &neg, &v)) {
      const auto iv = static_cast<long>(v);
      return mpq_class(neg ? -iv : iv);
    }
    Scanned sc;
    if (!Scan(s, &sc)) return std::nullopt;
    if (sc.fraction && !sc.den.overflow && sc.den.value == 0) return std::nullopt;
    Small small;
    mpq_class q;
    if (BuildSmall(sc, &small)) {
      SetU64(q.get_num_mpz_t(), small.num);
      SetU64(q.get_den_mpz_t(), small.den);
      if (small.neg) mpz_neg(q.get_num_mpz_t(), q.get_num_mpz_t());
      return q;
    }
    if (!BuildBig(sc, &q)) return std::nullopt;
    return q;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> NumericCanonical(std::string_view text) {
  if (!MayBeNumber(text)) return std::nullopt;
  try {
    const std::string_view s = base::TrimSpace(text);
    bool neg;
    uint64_t v;
    std::string out;
    if (PlainInteger(s, &neg, &v)) {
      out.reserve(24);
      out.append(neg ? "n:-" : "n:");
      AppendU64(out, v);
      return out;
    }
    Scanned sc;
    if (!Scan(s, &sc)) return std::nullopt;
    if (sc.fraction && !sc.den.overflow && sc.den.value == 0) return std::nullopt;
    Small small;
    if (BuildSmall(sc, &small)) {
      out.reserve(48);
      out.append(small.neg ? "n:-" : "n:");
      AppendU64(out, small.num);
      if (small.den != 1) {
        out.push_back('/');
        AppendU64(out, small.den);
      }
      return out;
    }
    mpq_class q;
    if (!BuildBig(sc, &q)) return std::nullopt;
    return RationalCanonical(q);
  } catch (...) {
    return std::nullopt;
  }
}

std::string RationalCanonical(const mpq_class& q) {
  std::string out = "n:";
  AppendMpz(out, q.get_num_mpz_t());
  if (mpz_cmp_ui(q.get_den_mpz_t(), 1) != 0) {
    out.push_back('/');
    AppendMpz(out, q.get_den_mpz_t());
  }
  return out;
}

}  // namespace kelpotter::normalize
