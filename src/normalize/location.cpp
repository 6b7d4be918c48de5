// Zones in which zoneless wall-clock texts are read.
//
// A wall clock that a daylight-saving change skips or repeats is read with
// the offset in force just before the change: a skipped time lands after
// the gap, shifted forward by the gap's length (02:30 on a spring-forward
// night of New York is 03:30 EDT), and a repeated time is its first, earlier
// occurrence. One rule for both keeps the result deterministic.
#include <chrono>

#include <date/tz.h>

#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

const date::time_zone* HostZone() {
  static const date::time_zone* const zone = []() -> const date::time_zone* {
    try {
      return date::current_zone();
    } catch (...) {
      return nullptr;  // no readable local zone: read as UTC
    }
  }();
  return zone;
}

}  // namespace

Location Location::UTC() { return Location(); }

Location Location::Local() {
  Location l;
  l.kind_ = Kind::kLocal;
  l.zone_ = HostZone();
  l.name_ = "Local";
  return l;
}

Location Location::Fixed(int32_t offset_seconds, std::string name) {
  Location l;
  l.kind_ = Kind::kFixed;
  l.offset_ = offset_seconds;
  l.name_ = std::move(name);
  return l;
}

Location Location::Named(const date::time_zone* zone, std::string name) {
  Location l;
  l.kind_ = Kind::kNamed;
  l.zone_ = zone;
  l.name_ = std::move(name);
  return l;
}

base::Instant Location::FromWallClock(int64_t wall_seconds, int32_t nanos) const {
  switch (kind_) {
    case Kind::kUTC:
      return base::Instant{wall_seconds, nanos, 0, "UTC"};
    case Kind::kFixed:
      return base::Instant{wall_seconds - offset_, nanos, offset_, name_};
    case Kind::kLocal:
    case Kind::kNamed:
      break;
  }
  if (zone_ == nullptr) return base::Instant{wall_seconds, nanos, 0, "UTC"};
  try {
    using std::chrono::seconds;
    const date::local_info li = zone_->get_info(date::local_seconds{seconds{wall_seconds}});
    const auto first_offset = static_cast<int32_t>(li.first.offset.count());
    const int64_t at = wall_seconds - first_offset;
    if (li.result == date::local_info::unique) {
      return base::Instant{at, nanos, first_offset, li.first.abbrev};
    }
    // Skipped or repeated: the moment is fixed by the earlier offset; the
    // zone carried is the one in force at that moment.
    const date::sys_info si = zone_->get_info(date::sys_seconds{seconds{at}});
    return base::Instant{at, nanos, static_cast<int32_t>(si.offset.count()), si.abbrev};
  } catch (...) {
    return base::Instant{wall_seconds, nanos, 0, "UTC"};
  }
}

int32_t Location::OffsetAt(int64_t utc_seconds) const {
  switch (kind_) {
    case Kind::kUTC: return 0;
    case Kind::kFixed: return offset_;
    case Kind::kLocal:
    case Kind::kNamed: break;
  }
  if (zone_ == nullptr) return 0;
  try {
    using std::chrono::seconds;
    return static_cast<int32_t>(zone_->get_info(date::sys_seconds{seconds{utc_seconds}}).offset.count());
  } catch (...) {
    return 0;
  }
}

}  // namespace kelpotter::normalize
