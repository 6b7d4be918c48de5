// Placeholder definitions so that every package links while the core of
// the datasource layer is written. Replaced piece by piece.
#include "datasource/access.h"
#include "datasource/client.h"
#include "datasource/row.h"

namespace kelpotter::datasource {
namespace {
std::unexpected<Error> NotYet() { return Fail("not implemented"); }
}  // namespace

SQLClient::SQLClient(std::string driver, std::shared_ptr<Pool> pool, PlaceholderStyle style,
                     LimitStyle limit_style)
    : driver_(std::move(driver)), pool_(std::move(pool)), style_(style), limit_style_(limit_style) {}
SQLClient::~SQLClient() = default;
std::unique_ptr<SQLClient> NewSQLClient(std::string driver, std::shared_ptr<Pool> pool,
                                        PlaceholderStyle style, LimitStyle limit_style) {
  return std::make_unique<SQLClient>(std::move(driver), std::move(pool), style, limit_style);
}
Result<void> SQLClient::Close() { return {}; }
Result<void> SQLClient::ExecStatement(const Context&, const std::string&) { return NotYet(); }
Result<void> SQLClient::RunInTransaction(const Context&, const TxCallback&) { return NotYet(); }
Result<std::vector<ColumnInfo>> SQLClient::Schema(const Context&, const std::string&) { return NotYet(); }
Result<int64_t> SQLClient::RowCount(const Context&, const std::string&, const std::string&) { return NotYet(); }
Result<int64_t> SQLClient::CountRowsForKey(const Context&, const std::string&, const Strings&, std::span<const Value>, const std::string&) { return NotYet(); }
Result<void> SQLClient::StreamRows(const Context&, const std::string&, const Strings&, const std::string&, const RowCallback&) { return NotYet(); }
Result<std::vector<Row>> SQLClient::FetchRows(const Context&, const std::string&, const Strings&, const Strings&, const std::string&, std::span<const Value>, int) { return NotYet(); }
Result<datasource::DuplicateKeyStats> SQLClient::DuplicateKeyStats(const Context&, const std::string&, const Strings&, const std::string&, int) { return NotYet(); }
Result<Strings> SQLClient::TriggerNames(const Context&, const std::string&) { return NotYet(); }
Result<std::vector<IndexInfo>> SQLClient::Indexes(const Context&, const std::string&) { return NotYet(); }

}  // namespace kelpotter::datasource
