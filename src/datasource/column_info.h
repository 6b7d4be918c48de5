// One column of a table description. Kept apart from the rest of the
// datasource package because the column type rules of the configuration
// layer read it, and that layer sits below the datasource layer.
#pragma once

#include <string>

namespace kelpotter::datasource {

struct ColumnInfo {
  std::string Name;          // as the database reports it
  std::string DatabaseType;  // the database's type name, trimmed and upper-cased
  bool Nullable = false;

  bool operator==(const ColumnInfo&) const = default;
};

}  // namespace kelpotter::datasource
