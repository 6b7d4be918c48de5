/*
 * Supplies the current time with the local zone attached and parses RFC 3339 text into the same
 * type. Both keep seconds in UTC and carry the offset and zone name alongside, looked up by
 * LocalZoneAt for the moment in question, since daylight saving can change them.
 */
#include <time.h>

#include <chrono>

#include "base/strings.h"
#include "update/update.h"

namespace kelpotter::update {
namespace {

// 0001-01-01T00:00:00Z in seconds since the epoch.
constexpr int64_t kZeroTimeSeconds = -62135596800;

// The local zone's offset and abbreviation at one moment.
void LocalZoneAt(int64_t seconds, int32_t* offset, base::ZoneName* zone) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) {
    *offset = 0;
    *zone = "UTC";
    return;
  }
  *offset = static_cast<int32_t>(tm.tm_gmtoff);
  *zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
}

// Checks its own bounds, so callers may pass a position near or past the end. On failure *out is
// not written.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

base::Instant LocalNow() {
  base::Instant t = base::Now();
  LocalZoneAt(t.seconds, &t.offset, &t.zone);
  return t;
}

bool IsZeroTime(const base::Instant& t) { return t.seconds == kZeroTimeSeconds && t.nanos == 0; }

Result<base::Instant> ParseTime(std::string_view text) {
  auto bad = [&] { return Fail("parsing time " + base::Quote(text) + ": not an RFC 3339 time"); };
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm)
  int year, month, day, hour, minute, second;
  // The order matters: the length test precedes the direct indexing, so text[4] to text[16] exist
  // when they are read.
  if (!Digits(text, 0, 4, &year) || text.size() < 19 || text[4] != '-' ||
      !Digits(text, 5, 2, &month) || text[7] != '-' || !Digits(text, 8, 2, &day) ||
      text[10] != 'T' || !Digits(text, 11, 2, &hour) || text[13] != ':' ||
      !Digits(text, 14, 2, &minute) || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > base::DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".5" adds 5 * 100000000, half a second. After nine digits scale is 0, so further digits
      // are accepted but dropped.
      nanos += static_cast<int32_t>((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= text.size()) return bad();
  bool utc = false;
  int32_t offset = 0;
  if (text[pos] == 'Z') {
    utc = true;
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  base::Instant t;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  t.seconds = base::SecondsFromCivil(base::Civil{year, month, day, hour, minute, second}) - offset;
  t.nanos = nanos;
  if (utc) return t;
  int32_t local_offset;
  base::ZoneName local_zone;
  LocalZoneAt(t.seconds, &local_offset, &local_zone);
  // The text carries no zone name, so the local one is used only if the local offset at that
  // moment matches; otherwise the name stays empty.
  if (local_offset == offset) {
    t.offset = offset;
    t.zone = local_zone;
  } else {
    t.offset = offset;
    t.zone = "";
  }
  return t;
}

}  // namespace kelpotter::update
