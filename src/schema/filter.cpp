/*
 * Brings column names to one form; look-ups in a set from IgnoreSet must use NormalizeName too.
 */
#include "schema/filter.h"

#include "base/strings.h"

namespace kelpotter::schema {

std::string NormalizeName(std::string_view name) { return base::TrimLower(name); }

NameSet IgnoreSet(const std::vector<std::string>& names) {
  NameSet out;
  for (const auto& n : names) out.insert(NormalizeName(n));
  return out;
}

}  // namespace kelpotter::schema
