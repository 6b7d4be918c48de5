// Placeholder definitions so that every package links while the core of
// the datasource layer is written. Replaced piece by piece.
#include "datasource/access.h"
#include "datasource/client.h"
#include "datasource/row.h"

namespace kelpotter::datasource {
namespace {
// The unexpected value converts to a Result of whatever type, so one helper serves the definitions
// below.
std::unexpected<Error> NotYet() { return Fail("not implemented"); }
}  // namespace

// The failure comes back as an error, not as an empty list. Where this definition is the one
// called, ApplyMutationsSQLServer stops while reading the column types, before it begins a
// transaction.
Result<std::vector<ColumnInfo>> SQLClient::Schema(const Context&, const std::string&) { return NotYet(); }
Result<int64_t> SQLClient::RowCount(const Context&, const std::string&, const std::string&) { return NotYet(); }
Result<int64_t> SQLClient::CountRowsForKey(const Context&, const std::string&, const Strings&, std::span<const Value>, const std::string&) { return NotYet(); }
// The callback is not invoked.
Result<void> SQLClient::StreamRows(const Context&, const std::string&, const Strings&, const std::string&, const RowCallback&) { return NotYet(); }
Result<std::vector<Row>> SQLClient::FetchRows(const Context&, const std::string&, const Strings&, const Strings&, const std::string&, std::span<const Value>, int) { return NotYet(); }
// The return type is qualified because the member function of the same name hides it inside the
// class.
Result<datasource::DuplicateKeyStats> SQLClient::DuplicateKeyStats(const Context&, const std::string&, const Strings&, const std::string&, int) { return NotYet(); }
Result<Strings> SQLClient::TriggerNames(const Context&, const std::string&) { return NotYet(); }
Result<std::vector<IndexInfo>> SQLClient::Indexes(const Context&, const std::string&) { return NotYet(); }

}  // namespace kelpotter::datasource
