// Internal to the datasource package: pieces of the reads that the writes,
// the duplicate removal and the staged apply share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "datasource/access/access.h"
#include "datasource/sql/sql_client.h"

namespace kelpotter::datasource {

// A row filter that is empty after trimming adds nothing to a statement.
bool IsBlankFilter(std::string_view where);
// The row filter as one parenthesised condition. The filter is trusted SQL
// and may end in a line comment ("v = 1 -- recent rows"): the closing
// parenthesis on a line of its own keeps such a comment from swallowing
// the rest of the statement.
std::string FilterGroup(std::string_view where);

// A text or byte key value with its ASCII letters lower-cased, as a folded
// key part is compared; any other value as it is.
Value FoldedKeyValue(const Value& v);

// A single result value read as a 64-bit integer: integers, integral floats
// and integer texts (MySQL and PostgreSQL return sums as DECIMAL/NUMERIC).
// NULL fails.
Result<int64_t> ReadInt64(const Value& v);
// The same, NULL reading as 0.
Result<int64_t> ReadNullableInt64(const Value& v);
Result<std::string> ReadText(const Value& v);
Result<bool> ReadBool(const Value& v);

// The first row of a result, which is then closed; "sql: no rows in result
// set" when there is none.
Result<std::vector<Value>> QueryOneRow(std::unique_ptr<Rows> rows);

// "SELECT COUNT(*) FROM <table>[ WHERE (<filter>)]".
std::string CountStatement(const std::string& quoted_table, const std::string& where,
                           std::string_view count = "COUNT(*)");
// The row count under the filter inside an open transaction; the table
// comes quoted and is not validated.
Result<int64_t> CountRowsTx(const Context& ctx, Tx& tx, const std::string& quoted_table,
                            const std::string& where);

// The grouped statement of the duplicate-key figures: key groups with more
// than one row, optionally ordered largest first and limited.
std::string DuplicateKeyGroupQuery(const SQLClient& client, const std::string& table,
                                   const Strings& keys, const std::string& where, int limit,
                                   bool ordered);

// The statements of MariaDB's removal from a table without a row identity,
// in the order they run on one transaction; PlanMySQLCopyForm reads the
// table's columns through that transaction to build them.
struct MySQLCopyForm {
  std::string stage_keys;  // the keys that more than one row holds; empty without keys
  std::string copy;        // every row in scope, numbered, with its digest
  std::string rank;        // the rows of the groups, ranked within their group
  std::string groups;      // one digest per group, keyed by the digest
  std::string count;       // surplus rows, groups, rows in the groups
  std::string hand_over;   // the surplus rows, in key order
  std::string remove;      // deletes every row of the groups
  std::string restore;     // puts each group's first row back
  Strings temps;           // the temporary tables, dropped on every way out
};
Result<MySQLCopyForm> PlanMySQLCopyForm(SQLClient& client, const Context& ctx, Tx& tx,
                                        const std::string& table, const Strings& columns,
                                        const std::string& where,
                                        const DuplicateRemoval& removal);

}  // namespace kelpotter::datasource
