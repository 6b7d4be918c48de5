// The rules every table and column name obeys before it may stand in SQL
// text, and the parsing of the comma-separated column lists operators write.
// Each message begins with a label: the option's flag name without dashes,
// "column" for a single name checked by the datasource layer, or a run-file
// path such as "jobs[2].key". Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelpotter::config {

// True when s is one identifier part: an ASCII letter or "_", then ASCII
// letters, digits and "_".
bool IsIdentifierPart(std::string_view s);

// Accepts a name whose trimmed form is one identifier part or several joined
// by ".". Returns no cleaned name: a caller that needs it trims the name.
//   "<label> is required"
//   "<label> must be a bare identifier or dot-qualified identifier"
Result<void> ValidateIdentifierPath(std::string_view name, std::string_view label);

// The entries of a comma-separated list, each trimmed, in the order and
// case written; never empty on success. Entries equal after lower-casing
// are duplicates.
Result<std::vector<std::string>> ParseIdentifierList(std::string_view list,
                                                     std::string_view label);

struct TableNames {
  std::string Left;
  std::string Right;
};

// The left and right table names from the shared and the per-side options:
// a per-side name wins over the shared one. Both results are trimmed and
// not empty; their syntax is checked later by the option record.
Result<TableNames> ResolveTableNames(std::string_view table, std::string_view left_table,
                                     std::string_view right_table);

}  // namespace kelpotter::config
