// Helpers for writing result records as JSON members: the omission rules
// ("left out when empty") and the list and map forms every report shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelpotter::output::internal {

using base::json::Json;

// A list of names; a list with no entry is written as null, the way a list
// that was never filled reads.
inline Json NameList(const std::vector<std::string>& names) {
  if (names.empty()) return Json(nullptr);
  return Json(names);
}

// A map from column name to text, keys in ascending byte order.
template <typename Map>
Json TextMap(const Map& map) {
  return base::json::SortedObject(map);
}

// Members left out when empty.
inline void PutText(Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}
inline void PutFlag(Json& obj, const char* key, bool value) {
  if (value) obj[key] = true;
}
inline void PutCount(Json& obj, const char* key, int64_t value) {
  if (value != 0) obj[key] = value;
}
inline void PutNames(Json& obj, const char* key, const std::vector<std::string>& names) {
  if (!names.empty()) obj[key] = names;
}

// The indented document with its final line feed.
inline std::string Document(const Json& value) { return base::json::DumpIndented(value) + "\n"; }

}  // namespace kelpotter::output::internal
