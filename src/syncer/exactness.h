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

// The database a sync writes into, for the rules that depend on it rather
// than on the declared type alone.
enum class LeftDatabase { kOther, kMySQL, kPostgres, kSQLServer };
LeftDatabase LeftDatabaseOf(const datasource::DatabaseRules& rules);

// The modes of a MySQL or MariaDB session that refuse zero dates: MySQL
// 8's default sql_mode has both, MariaDB's neither.
struct ZeroDateModes {
  bool whole = false;  // NO_ZERO_DATE: '0000-00-00'
  bool parts = false;  // NO_ZERO_IN_DATE: a zero month or day in a year other than 0
  static ZeroDateModes OfSQLMode(std::string_view sql_mode);
};

// Why the left database would refuse the value or store another one,
// whatever bounds the type declares: a NaN or an infinity where it keeps
// none, a date beyond its years (PostgreSQL's infinity, BC, past 9999; a
// MariaDB TIMESTAMP's 1970 to 2038), a zero date or a TIME beyond a day
// where times of day are kept, NUL in a PostgreSQL text, a text that is not
// one of an ENUM's labels exactly as declared. nullopt where it stores it.
std::optional<std::string> DatabaseWhy(const datasource::Value& value,
                                       const datasource::ColumnType& type, LeftDatabase db,
                                       ZeroDateModes zero_dates = {});
// Whether DatabaseWhy may find anything for a column of this type.
bool DatabaseRulesApply(const datasource::ColumnType& type, LeftDatabase db);

// The check over the written columns of a row: the left names in row order
// and each one's declared type from the left catalogue. `db` is the
// left's; `statement_bytes` the most one statement may carry to it, -1
// when unbounded; `zero_dates` what its session refuses of zero dates.
class ExactWrites {
 public:
  ExactWrites(const std::vector<std::string>& left_names,
              const std::vector<datasource::CatalogueColumn>& catalogue,
              LeftDatabase db = LeftDatabase::kOther, int64_t statement_bytes = -1,
              ZeroDateModes zero_dates = {});
  // Every value of the row from place `first` on that its column would not
  // store as it is.
  std::vector<InexactValue> Check(const datasource::Row& row, size_t first = 0) const;
  // The row (inserted, or updated over `before`, whose first `before_cells`
  // cells an update also sends) when the one statement that writes it would
  // carry more than the left takes: named by its largest value.
  std::optional<InexactValue> CheckStatementSize(const datasource::Row& row,
                                                 const datasource::Row* before = nullptr,
                                                 size_t before_cells = 0) const;
  bool empty() const { return columns_.empty() && statement_bytes_ < 0; }

 private:
  struct Column {
    size_t place = 0;
    std::string name;
    datasource::ColumnType type;
    bool bounded = false;         // InexactWhy may find something
    bool database_rules = false;  // DatabaseWhy may
  };
  std::vector<Column> columns_;
  LeftDatabase db_ = LeftDatabase::kOther;
  ZeroDateModes zero_dates_;
  int64_t statement_bytes_ = -1;
  std::vector<std::string> names_;  // every written column, by place
  std::vector<std::string> types_;  // their declared types, where known
};

// The refusal of an apply run that met one: the value, the column, the row
// and why.
Error InexactError(const InexactValue& v);

}  // namespace kelpotter::syncer::internal
