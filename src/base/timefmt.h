// An instant with the zone it was read in, and the fixed time texts that
// reports, JSON and the event log use.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelpotter::base {

// A zone's abbreviation as an instant carries it. Every instant a page
// reads carries one, and a process meets only a few ("UTC", none, the
// local zone's, those of the zones its rules name): each is kept once for
// the life of the process, so that an instant stays small and copies
// without an allocation.
class ZoneName {
 public:
  ZoneName() = default;  // no abbreviation
  ZoneName(std::string_view text) {
    if (text.empty()) return;
    if (text == "UTC") {
      data_ = "UTC";
      size_ = 3;
      return;
    }
    *this = Kept(text);
  }
  ZoneName(const char* text) : ZoneName(std::string_view(text)) {}
  ZoneName(const std::string& text) : ZoneName(std::string_view(text)) {}

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  friend bool operator==(const ZoneName& a, const ZoneName& b) { return a.view() == b.view(); }
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  friend bool operator==(const ZoneName& a, const T& b) {
    return a.view() == std::string_view(b);
  }

 private:
  // The name's one copy, made on its first use.
  static ZoneName Kept(std::string_view text);
  const char* data_ = "";
  size_t size_ = 0;
};

struct Instant {
  int64_t seconds = 0;      // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;        // 0 .. 999'999'999
  int32_t offset = 0;       // seconds east of UTC of the zone it carries
  ZoneName zone = "UTC";    // the zone's abbreviation; empty when it has none

  bool operator==(const Instant&) const = default;
  // Same moment, UTC.
  Instant UTC() const { return Instant{seconds, nanos, 0, "UTC"}; }
  bool SameMoment(const Instant& o) const { return seconds == o.seconds && nanos == o.nanos; }
  // -1, 0, +1 by moment; zones do not count.
  int CompareMoment(const Instant& o) const;
};

struct Civil {
  int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour, minute, second;
};

// Howard Hinnant's days_from_civil, on 64-bit years. Inline, with the two
// below: every datetime text a page reads comes through them.
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
void CivilFromDays(int64_t days, int64_t* y, int* m, int* d);
constexpr bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeapYear(y)) return 29;
  return kDays[m - 1];
}
// The wall clock of the instant in its own offset.
Civil ToCivil(const Instant& t);
// Seconds since the epoch of a wall clock read as UTC.
int64_t SecondsFromCivil(const Civil& c);

// ".25" for 250 ms, "" for a whole second: up to nine digits, trailing
// zeros dropped.
std::string FractionText(int32_t nanos);

// RFC 3339 with up to nine fraction digits, in the instant's own offset
// ("Z" for a zero offset).
std::string FormatRFC3339Nano(const Instant& t);
// "2024-03-01 12:00:00Z" / "2024-03-01 14:00:00+02:00": the time form of
// the text and Markdown reports.
std::string FormatReportTime(const Instant& t);

Instant Now();

}  // namespace kelpotter::base
