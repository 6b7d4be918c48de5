// What the engines must know of the database behind a client beyond the
// rows it hands out: how its columns store the values a sync writes. Each
// database's rules are those of its dialect (datasource/sql/dialect.h), so
// that a database's rule changes there and nowhere else; an engine asks
// its client (Client::Rules) instead of comparing driver names.
//
// The objects are constants: any number of threads may use them.
#pragma once

#include <string_view>

#include "config/kinds.h"

namespace kelpotter::datasource {

class DatabaseRules {
 public:
  // How a column that the operator marks as holding a flag stores it.
  enum class StoredFlag {
    kInteger,  // 0 and 1
    kBoolean,  // the database's boolean
    kBitText,  // the text "0" or "1" of a one-bit string (PostgreSQL BIT)
  };

  // The database whose rules these are, for the limits of stored values
  // that a sync checks before it writes (syncer/left_database.cpp holds
  // them by database, beside the declared-type bounds they extend): the
  // driver that the configuration read, so that a new driver is one enum.
  using Database = config::Driver;

  virtual ~DatabaseRules() = default;

  virtual Database Which() const = 0;
  // The driver name: "postgres", "mysql", "sqlserver".
  virtual std::string_view Driver() const = 0;

  // The flag form of a column of `normal_type` (trimmed, upper-cased, no
  // bounds: "BIT", "TINYINT"); `boolean_family` tells whether the type is
  // one of the boolean family.
  virtual StoredFlag FlagStorage(std::string_view normal_type, bool boolean_family) const = 0;
  // Floating-point columns hold NaN and the infinities.
  virtual bool StoresNonFiniteFloats() const = 0;
  // Date-time columns keep no offset: an instant is stored, and read
  // back, as a wall-clock time.
  virtual bool DateTimesKeepNoOffset() const = 0;
  // A DATE or DATETIME column is matched by "=" only against its own text
  // of a value: an instant's text with its "T" and "Z" finds no row.
  virtual bool MatchesDatesByColumnText() const = 0;
};

}  // namespace kelpotter::datasource
