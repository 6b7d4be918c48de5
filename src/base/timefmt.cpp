#include "base/timefmt.h"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kelpotter::base {

namespace {

// Every zone name kept so far, never destroyed: instants may outlive every
// static in the process.
struct KeptNames {
  Mutex mu;
  std::unordered_set<std::string> names KO_GUARDED_BY(mu);
};

}  // namespace

ZoneName ZoneName::Kept(std::string_view text) {
  // One thread mostly meets one name over and over: the last one it kept
  // is looked at before the lock is taken.
  thread_local ZoneName last;
  if (!last.empty() && last.view() == text) return last;
  static auto* kept = new KeptNames();
  MutexLock lock(kept->mu);
  const std::string& name = *kept->names.emplace(text).first;
  last.data_ = name.data();
  last.size_ = name.size();
  return last;
}

int Instant::CompareMoment(const Instant& o) const {
  if (seconds != o.seconds) return seconds < o.seconds ? -1 : 1;
  if (nanos != o.nanos) return nanos < o.nanos ? -1 : 1;
  return 0;
}

// Howard Hinnant's civil_from_days, on 64-bit years.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

Civil ToCivil(const Instant& t) {
  int64_t local = t.seconds + t.offset;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t sod = local - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod % 3600 / 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

int64_t SecondsFromCivil(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::string FractionText(int32_t nanos) {
  if (nanos <= 0) return "";
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

namespace {
std::string OffsetText(int32_t offset, bool z_for_utc) {
  if (offset == 0 && z_for_utc) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a % 3600 / 60);
}

std::string YearText(int64_t y) {
  if (y >= 0) return fmt::format("{:04d}", y);
  return fmt::format("-{:04d}", -y);
}
}  // namespace

std::string FormatRFC3339Nano(const Instant& t) {
  Civil c = ToCivil(t);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}", YearText(c.year), c.month,
                     c.day, c.hour, c.minute, c.second, FractionText(t.nanos),
                     OffsetText(t.offset, true));
}

std::string FormatReportTime(const Instant& t) {
  Civil c = ToCivil(t);
  return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}", YearText(c.year), c.month, c.day,
                     c.hour, c.minute, c.second, OffsetText(t.offset, true));
}

Instant Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Instant t;
  t.seconds = ns / 1'000'000'000;
  t.nanos = static_cast<int32_t>(ns % 1'000'000'000);
  return t;
}

}  // namespace kelpotter::base
