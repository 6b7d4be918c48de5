// The one JSON writer of the program: reports, event logs, mismatch and
// backup files and run files all go through it, so that every file has the
// same form: record members in the order they are added, map keys sorted by
// the caller (SortedObject), "<", ">" and "&" escaped, invalid UTF-8 written
// as \ufffd, floats in their shortest form. It never throws.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace kelpotter::base::json {

// Objects keep insertion order: records add their members in their own
// order; maps are added through SortedObject.
using Json = nlohmann::ordered_json;

// Two-space indentation, one member or element per line, empty lists and
// objects on one line; no final line break.
std::string DumpIndented(const Json& value);
// One line, no spaces, no final line break.
std::string DumpCompact(const Json& value);

// An object whose members are the map's entries in ascending byte order of
// their keys.
template <typename Map, typename F>
Json SortedObject(const Map& map, F&& value_of) {
  std::map<std::string, const typename Map::mapped_type*> sorted;
  for (const auto& [k, v] : map) sorted.emplace(std::string(k), &v);
  Json out = Json::object();
  for (const auto& [k, v] : sorted) out[k] = value_of(*v);
  return out;
}
template <typename Map>
Json SortedObject(const Map& map) {
  return SortedObject(map, [](const auto& v) { return Json(v); });
}

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string TimeText(const Instant& t);
// TimeText for a time that a reader must be able to parse back: RFC 3339
// has four year digits, so a UTC year outside 0 to 9999 is an error
// ("encode time: year 10000 outside of range [0,9999]").
Result<std::string> CheckedTimeText(const Instant& t);

// Go's shortest float text for JSON: plain decimal for 1e-6 <= |x| < 1e21,
// else exponent form ("1e-7", "1e+21").
std::string FloatText(double d);

// Parses a JSON document; integers keep their exact value (also unsigned
// 64-bit ones). A malformed document fails with the parser's words.
Result<Json> Parse(std::string_view text);

}  // namespace kelpotter::base::json
