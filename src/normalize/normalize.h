// Canonical value texts: the one normal form of a number, a calendar date,
// an instant or a text, so that two cells compare equal exactly when their
// canonical texts are byte-equal. Pure functions; no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "base/timefmt.h"

namespace date {
class time_zone;
}

namespace kelpotter::normalize {

// A zone in which zoneless wall-clock texts are read.
class Location {
 public:
  static Location UTC();
  static Location Local();
  // Seconds east of UTC; name as the rule wrote it (for messages).
  static Location Fixed(int32_t offset_seconds, std::string name);
  static Location Named(const date::time_zone* zone, std::string name);

  // The instant of a wall clock in this zone (seconds since the epoch of the
  // wall clock read as UTC), with the offset in force then.
  base::Instant FromWallClock(int64_t wall_seconds, int32_t nanos) const;
  // Seconds east of UTC in force at an instant (seconds since the epoch).
  int32_t OffsetAt(int64_t utc_seconds) const;
  const std::string& name() const { return name_; }

 private:
  enum class Kind { kUTC, kLocal, kFixed, kNamed };
  Kind kind_ = Kind::kUTC;
  int32_t offset_ = 0;
  const date::time_zone* zone_ = nullptr;
  std::string name_ = "UTC";
};

// "n:" and the reduced rational ("n:3/2", "n:-7", "n:0") when the trimmed
// text reads as an exact number; nullopt otherwise.
std::optional<std::string> NumericCanonical(std::string_view text);
// The exact value of a trimmed or untrimmed number text, as NumericCanonical
// reads it; nullopt when it is no number.
std::optional<mpq_class> ParseExactNumber(std::string_view text);
// The canonical "n:" form of an exact rational.
std::string RationalCanonical(const mpq_class& q);

// "d:YYYY-MM-DD", the UTC calendar date.
std::optional<std::string> DateOnlyCanonical(std::string_view text);
// The same for an instant: its calendar date in UTC.
std::string DateOnlyCanonicalOf(const base::Instant& t);
// "t:...Z": zoned texts keep their zone; zoneless ones are read in zone
// (UTC when zone is null).
std::optional<std::string> DateTimeCanonicalInLocation(std::string_view text, const Location* zone);
std::optional<std::string> DateTimeCanonical(std::string_view text);
// The instant of the first accepting layout, carrying the offset written in
// the text (UTC when none or "Z"); wall-clock fields are kept.
std::optional<base::Instant> ParseTemporalValue(std::string_view text);
// The instant that DateTimeCanonicalInLocation reads from a text: zoned
// texts in their own zone, zoneless ones in zone (UTC when null).
std::optional<base::Instant> ParseDateTimeInLocation(std::string_view text, const Location* zone);
// The moment of a text in the one layout that MariaDB's dates and datetimes
// arrive in ("2024-01-31" or "2024-01-31 23:59:59", up to nine fraction
// digits), read in UTC: exactly what ParseDateTimeInLocation(text, nullptr)
// gives such a text, without its general scan. False for any other text,
// which the caller then reads in full.
bool ParsePlainDateTimeUTC(std::string_view text, int64_t* seconds, int32_t* nanos);
// "t:" form of an instant: UTC, fraction trimmed, "Z".
std::string InstantCanonical(const base::Instant& t);

// The canonical form of a text, without the "s:" tag; never fails.
std::string TextCanonical(std::string_view text);

// "s:" and a JSON document in one spelling (no white space, members in byte
// order of their keys, the last of a repeated key kept, strings escaped one
// way, numbers by exact value); nullopt when the text is no JSON document.
std::optional<std::string> JsonCanonical(std::string_view text);
// "s:" and a UUID in lower case with its four hyphens, from that form in any
// case, without hyphens or in braces; nullopt for any other text.
std::optional<std::string> UuidCanonical(std::string_view text);
// "s:" and a time of day (or MySQL's signed hour count) with at least two
// hour digits and no trailing zeros in its fraction: 15:10:10 and
// 15:10:10.000000 are one time; nullopt for any other text.
std::optional<std::string> TimeCanonical(std::string_view text);

}  // namespace kelpotter::normalize
