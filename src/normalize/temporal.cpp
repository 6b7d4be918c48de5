// Date and datetime texts.
//
// The program reads eight layouts, tried in this order:
//   1  date "T" time with seconds, optional fraction, zone
//   2  date "T" time with seconds, zone
//   3  date
//   4  date spaces time with seconds
//   5  date spaces hours and minutes
//   6  date spaces time with seconds, optional fraction
//   7  date "T" time with seconds
//   8  date "T" hours and minutes
// Any seconds may carry a fraction, so 1 and 2 accept the same texts, as do
// 4 and 6; apart from those pairs no text fits two layouts. One scanner
// therefore finds the first accepting layout directly: the shape of the
// text (zone or not, separator, seconds or not) names it.
#include <string>

#include "base/strings.h"
#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

struct WallClock {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  bool zoned = false;
  bool utc_letter = false;  // zone written as "Z"
  int32_t offset = 0;       // seconds east of UTC, when zoned
};

bool Digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
int DigitAt(std::string_view s, size_t i) { return s[i] - '0'; }

// Exactly two digits at s[i].
bool Two(std::string_view s, size_t i, int* v) {
  if (!Digit(s, i) || !Digit(s, i + 1)) return false;
  *v = DigitAt(s, i) * 10 + DigitAt(s, i + 1);
  return true;
}

bool ScanWallClock(std::string_view s, WallClock* w) {
  // Date: YYYY-MM-DD.
  if (s.size() < 10) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!Digit(s, i)) return false;
  }
  w->year = DigitAt(s, 0) * 1000 + DigitAt(s, 1) * 100 + DigitAt(s, 2) * 10 + DigitAt(s, 3);
  if (s[4] != '-' || !Two(s, 5, &w->month) || s[7] != '-' || !Two(s, 8, &w->day)) return false;
  if (w->month < 1 || w->month > 12) return false;
  if (w->day < 1 || w->day > base::DaysInMonth(w->year, w->month)) return false;
  size_t i = 10;
  if (i == s.size()) return true;  // layout 3

  bool t_sep;
  if (s[i] == 'T') {
    t_sep = true;
    ++i;
  } else if (s[i] == ' ') {
    t_sep = false;
    while (i < s.size() && s[i] == ' ') ++i;
  } else {
    return false;
  }

  // Hours of one or two digits, then exactly two digits of minutes.
  if (!Digit(s, i)) return false;
  w->hour = DigitAt(s, i++);
  if (Digit(s, i)) w->hour = w->hour * 10 + DigitAt(s, i++);
  if (w->hour > 23) return false;
  if (i >= s.size() || s[i] != ':' || !Two(s, i + 1, &w->minute) || w->minute > 59) return false;
  i += 3;
  if (i == s.size()) return true;  // layouts 5 and 8
  if (s[i] != ':') return false;   // neither a fraction nor a zone without seconds

  if (!Two(s, i + 1, &w->second) || w->second > 59) return false;
  i += 3;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    if (!Digit(s, i + 1)) return false;
    ++i;
    int32_t nanos = 0;
    int taken = 0;
    // Nine digits give the nanoseconds; further ones are cut, not rounded.
    for (; Digit(s, i); ++i) {
      if (taken < 9) {
        nanos = nanos * 10 + DigitAt(s, i);
        ++taken;
      }
    }
    for (; taken < 9; ++taken) nanos *= 10;
    w->nanos = nanos;
  }
  if (i == s.size()) return true;  // layouts 4, 6 and 7
  if (!t_sep) return false;        // a zone only after "T"

  // Zone: "Z" or ±hh:mm.
  if (s[i] == 'Z') {
    if (i + 1 != s.size()) return false;
    w->zoned = w->utc_letter = true;
    return true;
  }
  if (s[i] != '+' && s[i] != '-') return false;
  int oh, om;
  if (s.size() - i != 6 || !Two(s, i + 1, &oh) || s[i + 3] != ':' || !Two(s, i + 4, &om)) {
    return false;
  }
  if (oh > 24 || om > 60) return false;
  w->zoned = true;
  w->offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  return true;
}

int64_t WallSeconds(const WallClock& w) {
  return base::DaysFromCivil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 +
         w.second;
}

// The instant of a scanned text; zoneless texts read in zone (UTC if null).
base::Instant ToInstant(const WallClock& w, const Location* zone) {
  const int64_t wall = WallSeconds(w);
  if (w.zoned) {
    return base::Instant{wall - w.offset, w.nanos, w.offset, w.utc_letter ? "UTC" : ""};
  }
  if (zone == nullptr) return base::Instant{wall, w.nanos, 0, "UTC"};
  return zone->FromWallClock(wall, w.nanos);
}

// Four-digit years; a year that an offset pushed outside 0000..9999 is
// written with its sign and all its digits ("-0001", "10000").
char* PutYear(char* p, int64_t y) {
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  int width = 4;
  for (int64_t t = y / 10000; t > 0; t /= 10) ++width;
  return base::PutDigits(p, y, width);
}

struct UtcFields {
  int64_t year;
  int month, day, hour, minute, second;
};

UtcFields SplitUTC(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t sod = seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  UtcFields f{};
  base::CivilFromDays(days, &f.year, &f.month, &f.day);
  f.hour = static_cast<int>(sod / 3600);
  f.minute = static_cast<int>(sod % 3600 / 60);
  f.second = static_cast<int>(sod % 60);
  return f;
}

std::string DateCanonical(int64_t seconds) {
  const UtcFields f = SplitUTC(seconds);
  char buf[40];
  char* p = buf;
  *p++ = 'd';
  *p++ = ':';
  p = PutYear(p, f.year);
  *p++ = '-';
  p = base::PutDigits(p, f.month, 2);
  *p++ = '-';
  p = base::PutDigits(p, f.day, 2);
  return std::string(buf, p);
}

}  // namespace

std::string InstantCanonical(const base::Instant& t) {
  const UtcFields f = SplitUTC(t.seconds);
  char buf[64];
  char* p = buf;
  *p++ = 't';
  *p++ = ':';
  p = PutYear(p, f.year);
  *p++ = '-';
  p = base::PutDigits(p, f.month, 2);
  *p++ = '-';
  p = base::PutDigits(p, f.day, 2);
  *p++ = 'T';
  p = base::PutDigits(p, f.hour, 2);
  *p++ = ':';
  p = base::PutDigits(p, f.minute, 2);
  *p++ = ':';
  p = base::PutDigits(p, f.second, 2);
  if (t.nanos > 0) {
    *p++ = '.';
    int32_t n = t.nanos;
    int width = 9;
    while (n % 10 == 0) {
      n /= 10;
      --width;
    }
    p = base::PutDigits(p, n, width);
  }
  *p++ = 'Z';
  return std::string(buf, p);
}

std::string DateOnlyCanonicalOf(const base::Instant& t) { return DateCanonical(t.seconds); }

std::optional<std::string> DateOnlyCanonical(std::string_view text) {
  WallClock w;
  if (!ScanWallClock(base::TrimSpace(text), &w)) return std::nullopt;
  return DateCanonical(ToInstant(w, nullptr).seconds);
}

std::optional<std::string> DateTimeCanonicalInLocation(std::string_view text,
                                                       const Location* zone) {
  WallClock w;
  if (!ScanWallClock(base::TrimSpace(text), &w)) return std::nullopt;
  return InstantCanonical(ToInstant(w, zone));
}

std::optional<std::string> DateTimeCanonical(std::string_view text) {
  return DateTimeCanonicalInLocation(text, nullptr);
}

std::optional<base::Instant> ParseDateTimeInLocation(std::string_view text,
                                                     const Location* zone) {
  WallClock w;
  if (!ScanWallClock(base::TrimSpace(text), &w)) return std::nullopt;
  return ToInstant(w, zone);
}

bool ParsePlainDateTimeUTC(std::string_view s, int64_t* seconds, int32_t* nanos) {
  const size_t n = s.size();
  if (n != 10 && (n < 19 || n > 29 || n == 20)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // A byte less '0' is below ten only for a digit; the tests of a field are
  // or-ed together rather than branched on one by one.
  auto d = [p](size_t i) { return static_cast<unsigned>(p[i]) - '0'; };
  const unsigned y0 = d(0), y1 = d(1), y2 = d(2), y3 = d(3), m0 = d(5), m1 = d(6), d0 = d(8),
                 d1 = d(9);
  if ((y0 > 9) | (y1 > 9) | (y2 > 9) | (y3 > 9) | (m0 > 9) | (m1 > 9) | (d0 > 9) | (d1 > 9) |
      (p[4] != '-') | (p[7] != '-')) {
    return false;
  }
  const int64_t year = y0 * 1000 + y1 * 100 + y2 * 10 + y3;
  const int month = static_cast<int>(m0 * 10 + m1), day = static_cast<int>(d0 * 10 + d1);
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month)) return false;
  int64_t wall = base::DaysFromCivil(year, month, day) * 86400;
  int32_t fraction = 0;
  if (n > 10) {
    const unsigned h0 = d(11), h1 = d(12), i0 = d(14), i1 = d(15), s0 = d(17), s1 = d(18);
    if ((h0 > 9) | (h1 > 9) | (i0 > 9) | (i1 > 9) | (s0 > 9) | (s1 > 9) | (p[10] != ' ') |
        (p[13] != ':') | (p[16] != ':')) {
      return false;
    }
    const unsigned hour = h0 * 10 + h1, minute = i0 * 10 + i1, second = s0 * 10 + s1;
    if ((hour > 23) | (minute > 59) | (second > 59)) return false;
    if (n > 19) {
      // "." and one to nine digits, nothing after them.
      if (p[19] != '.') return false;
      for (size_t i = 20; i < n; ++i) {
        const unsigned f = d(i);
        if (f > 9) return false;
        fraction = fraction * 10 + static_cast<int32_t>(f);
      }
      static constexpr int32_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000,
                                           100000000};
      fraction *= kScale[29 - n];
    }
    wall += hour * 3600 + minute * 60 + second;
  }
  *seconds = wall;
  *nanos = fraction;
  return true;
}

std::optional<base::Instant> ParseTemporalValue(std::string_view text) {
  WallClock w;
  if (!ScanWallClock(base::TrimSpace(text), &w)) return std::nullopt;
  return ToInstant(w, nullptr);
}

}  // namespace kelpotter::normalize
