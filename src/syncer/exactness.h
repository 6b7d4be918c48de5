// Whether the left column stores a written value as it is. A column of
// narrower type than the value (a DECIMAL of smaller scale, a float, a
// DATETIME without fractions, a VARCHAR shorter than the text) rounds,
// cuts or clips it, some databases without a word, and the compare then
// sees the stored value differ from the right one on every later run. A
// sync names such values in its plan and never writes one.
//
// Exact means the stored value reads back with the value's meaning: a
// number of the same exact value, trailing zeros aside (1.50 into a scale
// of 1 is 1.5); a float whose shortest decimal form is the number itself
// (0.1 into a DOUBLE is exact, 2^53+1 is not); a moment with every digit of
// its fraction; a text with every character. A CHAR column's trailing
// spaces are padding, not part of the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datasource/client.h"
#include "datasource/row.h"
#include "datasource/value.h"
#include "syncer/syncer.h"

namespace kelpotter::syncer::internal {

// Why a column of this type would store the value as another one; nullopt
// when it stores it exactly, or when the type declares no bound the value
// could break. NULL is always exact. `shown` is the value's display text,
// which gives a float its meaning (a 32-bit float travels widened to 64
// bits); empty: the value's own shortest text.
std::optional<std::string> InexactWhy(const datasource::Value& value,
                                      const datasource::ColumnType& type,
                                      std::string_view shown = {});

// The check over the written columns of a row: the left names in row order
// and each one's declared type from the left catalogue.
class ExactWrites {
 public:
  ExactWrites(const std::vector<std::string>& left_names,
              const std::vector<datasource::CatalogueColumn>& catalogue);
  // Every value of the row from place `first` on that its column would not
  // store as it is.
  std::vector<InexactValue> Check(const datasource::Row& row, size_t first = 0) const;
  bool empty() const { return columns_.empty(); }

 private:
  struct Column {
    size_t place = 0;
    std::string name;
    datasource::ColumnType type;
  };
  std::vector<Column> columns_;
};

// The refusal of an apply run that met one: the value, the column, the row
// and why.
Error InexactError(const InexactValue& v);

}  // namespace kelpotter::syncer::internal
