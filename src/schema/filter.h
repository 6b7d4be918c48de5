// The one rule by which column names are matched everywhere: option lists,
// both schemas, rows and rule maps all meet in the normal form.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelpotter::schema {

// Trimmed (Unicode White_Space), then lower-cased.
std::string NormalizeName(std::string_view name);

using NameSet = std::set<std::string, std::less<>>;

// The normal forms of names; empty for an empty list.
NameSet IgnoreSet(const std::vector<std::string>& names);

}  // namespace kelpotter::schema
