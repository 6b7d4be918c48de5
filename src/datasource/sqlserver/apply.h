// The SQL Server form of a mutation batch. The rows of each kind are
// bulk-copied into a temporary table and applied to the target with one
// set-based statement per kind, all inside one transaction. The driver
// hands ApplyMutationsSQLServer to every client it builds, and
// SQLClient::ApplyMutations passes it each batch once it has checked it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "datasource/row.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource::sqlserver {

// The arguments have been validated by ApplyMutations; the batch is not
// empty.
Result<void> ApplyMutationsSQLServer(SQLClient& client, const Context& ctx,
                                     const std::string& table, const Strings& keys,
                                     const Strings& insert_columns,
                                     const Strings& update_columns,
                                     const Strings& replace_on_conflict,
                                     std::span<const Mutation> mutations,
                                     const MutationProgressFunc& progress,
                                     const BatchCheck& check);

// Lower-cased column name to the column's database type name.
using ColumnTypeMap = std::unordered_map<std::string, std::string>;

// What a batch needs to know of the target: its column types and its
// identity column (as named in the catalogue; empty when it has none).
struct TargetColumns {
  TargetColumns(ColumnTypeMap t = {}, std::string id = {})
      : types(std::move(t)), identity(std::move(id)) {}
  ColumnTypeMap types;
  std::string identity;
};

using ColumnTypeReader = std::function<Result<TargetColumns>()>;

// The staged apply with the column types read by read_types (which
// ApplyMutationsSQLServer answers through Schema and the generated columns
// of the target table).
Result<void> ApplyStaged(SQLClient& client, const Context& ctx, const std::string& table,
                         const Strings& keys, const Strings& insert_columns,
                         const Strings& update_columns, const Strings& replace_on_conflict,
                         std::span<const Mutation> mutations, const ColumnTypeReader& read_types,
                         const MutationProgressFunc& progress);

// "#ko_<kind>_<nanoseconds since 1970>".
std::string TempTableName(std::string_view kind);
// "[name]" with every "]" doubled.
std::string QuoteTempTable(std::string_view name);

// "target.[a] = stage.[a], ..." and "target.[a] = stage.[a] AND ...".
std::string UpdateAssignmentClause(const SQLClient& client, std::string_view target,
                                   std::string_view stage, const Strings& columns);
std::string JoinEqualityClause(const SQLClient& client, std::string_view target,
                               std::string_view stage, const Strings& columns);

// The condition by which a staged update or delete finds exactly the row
// the plan read: every key equal to the staged key, text and binary keys by
// their bytes as well, and every image column still holding its staged
// before-image (the column named by the same position in image_aliases),
// NULL-safe and by bytes where equality is not exact.
std::string StagedRowMatchClause(const SQLClient& client, const Strings& keys,
                                 const Strings& image, const Strings& image_aliases,
                                 const ColumnTypeMap& types);

// The value staged for a column of the given type.
Result<Value> CoerceBulkCopyArg(const Value& v, std::string_view database_type);
bool IsTemporalDatabaseType(std::string_view database_type);

// Names the staged column (from the server's "colid N") and the row.
Error DecorateBulkCopyError(const Error& err, const Strings& staged_columns, const Mutation& m);

}  // namespace kelpotter::datasource::sqlserver
