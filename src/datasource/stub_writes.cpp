// Placeholder definitions so that every package links while the row
// writers are written. Replaced when they land.
#include "datasource/client.h"

namespace kelpotter::datasource {

Result<void> SQLClient::InsertRow(const Context&, const std::string&, const Strings&, const Row&) { return Fail("not implemented"); }
Result<void> SQLClient::UpdateRow(const Context&, const std::string&, const Strings&, const Strings&, const Row&) { return Fail("not implemented"); }
Result<void> SQLClient::DeleteRow(const Context&, const std::string&, const Strings&, std::span<const Value>) { return Fail("not implemented"); }
Result<void> SQLClient::ApplyMutations(const Context&, const std::string&, const Strings&, const Strings&, const Strings&, const Strings&, std::span<const Mutation>, const MutationProgressFunc&) { return Fail("not implemented"); }
Result<int64_t> SQLClient::DeleteIdenticalDuplicates(const Context&, const std::string&, const Strings&, const std::string&) { return Fail("not implemented"); }

}  // namespace kelpotter::datasource
