// The two small rule languages of compare and sync: in which zone the
// zoneless datetime texts of a column are read, and which different values
// of a column count as equal. Both parse one operator text into a map keyed
// by the column's trimmed, lower-cased name; a blank text gives no map.
// The returned maps are only read afterwards, so threads may share them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "normalize/normalize.h"

namespace kelpotter::config {

// Column key -> zone of its zoneless texts. Columns not in the map, or no
// map at all, mean UTC.
using DateTimeTimezoneMap = std::map<std::string, normalize::Location, std::less<>>;

// Canonical value text -> group identifier ("status:group#2").
using EquivalentValueGroups = std::unordered_map<std::string, std::string>;
// Column key -> its groups. Every column of one rule has the same texts and
// group numbers, each with its own column key in the identifiers.
using EquivalentValueMap = std::map<std::string, EquivalentValueGroups, std::less<>>;

// "col[,col]=zone; ..." where a zone is "utc", "local" (any case), a fixed
// offset ("+05:30", "-0800") or an IANA zone name ("Europe/Berlin").
Result<std::optional<DateTimeTimezoneMap>> ParseDateTimeTimezoneSpec(std::string_view text);

// "col[,col]:a=b=c|d=e; ..." Values are expanded into every canonical text
// they could appear as (text, NULL, boolean, number, date, instant), so that
// a literal matches a cell of any kind that holds it.
Result<std::optional<EquivalentValueMap>> ParseEquivalentValueSpec(std::string_view text);

// The map's column keys in ascending byte order; empty for no map.
std::vector<std::string> EquivalentValueColumns(const EquivalentValueMap* map);
std::vector<std::string> EquivalentValueColumns(const std::optional<EquivalentValueMap>& map);

}  // namespace kelpotter::config
