// The foreign keys that reference a table, and the rows of their child
// tables that a delete or key update of referenced rows would reach.
#include <algorithm>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/strings.h"
#include "datasource/sql/catalogue_sql.h"
#include "datasource/sql/sql_client.h"
#include "datasource/sql/sql_client_internal.h"

namespace kelpotter::datasource {

namespace {

// One row per column pair of each key: the constraint, the child's schema
// and table, the child column, the referenced column, the delete action and
// the update action, in key order.
constexpr const char* kMySQLKeysHead =
    "SELECT k.CONSTRAINT_NAME, k.TABLE_SCHEMA, k.TABLE_NAME, k.COLUMN_NAME, "
    "k.REFERENCED_COLUMN_NAME, r.DELETE_RULE, r.UPDATE_RULE FROM "
    "information_schema.KEY_COLUMN_USAGE k JOIN information_schema.REFERENTIAL_CONSTRAINTS r ON "
    "r.CONSTRAINT_SCHEMA = k.CONSTRAINT_SCHEMA AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME AND "
    "r.TABLE_NAME = k.TABLE_NAME WHERE ";
// Kept apart from the head because KeysQuery puts the schema and table condition between the two.
// The sort keeps the rows of one key next to each other, which ReferencingKeys relies on, and
// ORDINAL_POSITION keeps its columns in the key's own order.
constexpr const char* kMySQLKeysOrder =
    " ORDER BY k.TABLE_SCHEMA, k.TABLE_NAME, k.CONSTRAINT_NAME, k.ORDINAL_POSITION";
// The referenced table is the quoted path, resolved as the statements that
// use the table resolve it; a key of a partition repeats its parent's.
constexpr const char* kPostgresKeys =
    "SELECT c.conname, cn.nspname, cl.relname, ca.attname, pa.attname, c.confdeltype::text, "
    "c.confupdtype::text FROM pg_constraint c JOIN pg_class cl ON cl.oid = c.conrelid JOIN "
    "pg_namespace cn ON cn.oid = cl.relnamespace JOIN unnest(c.conkey, c.confkey) WITH "
    "ORDINALITY AS k(child_att, parent_att, pos) ON true JOIN pg_attribute ca ON ca.attrelid = "
    "c.conrelid AND ca.attnum = k.child_att JOIN pg_attribute pa ON pa.attrelid = c.confrelid "
    "AND pa.attnum = k.parent_att WHERE c.contype = 'f' AND c.conparentid = 0 AND c.confrelid = "
    "$1::regclass ORDER BY cn.nspname, cl.relname, c.conname, k.pos";
// In SQL Server's catalogue the "parent" of a foreign key is the table that declares it, so
// parent_object_id leads to the child here. OBJECT_ID gives NULL for a name it cannot resolve,
// which yields no rows, where PostgreSQL's regclass cast raises an error.
constexpr const char* kSQLServerKeys =
    "SELECT fk.name, cs.name, ct.name, cc.name, pc.name, fk.delete_referential_action_desc, "
    "fk.update_referential_action_desc FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc "
    "ON fkc.constraint_object_id = fk.object_id JOIN sys.tables ct ON ct.object_id = "
    "fk.parent_object_id JOIN sys.schemas cs ON cs.schema_id = ct.schema_id JOIN sys.columns cc "
    "ON cc.object_id = fkc.parent_object_id AND cc.column_id = fkc.parent_column_id JOIN "
    "sys.columns pc ON pc.object_id = fkc.referenced_object_id AND pc.column_id = "
    "fkc.referenced_column_id WHERE fk.referenced_object_id = OBJECT_ID(@p1) ORDER BY cs.name, "
    "ct.name, fk.name, fkc.constraint_column_id";

// The three queries return the same seven columns in the same positions, so ReferencingKeys can
// read them without knowing the dialect.
CatalogueQuery KeysQuery(const Dialect& dialect, const std::string& table) {
  switch (dialect.id()) {
    case Dialect::Id::kMySQL: {
      const IdentifierPath p = SplitIdentifierPath(table);
      if (p.has_schema) {
        return {fmt::format("{}k.REFERENCED_TABLE_SCHEMA = ? AND k.REFERENCED_TABLE_NAME = ?{}",
                            kMySQLKeysHead, kMySQLKeysOrder),
                {Value::Text(p.schema), Value::Text(p.table)}};
      }
      // Without a schema in the path, the connection's current database stands in. DATABASE() is
      // NULL when none is selected, and the query then finds no keys.
      return {fmt::format("{}k.REFERENCED_TABLE_SCHEMA = DATABASE() AND "
                          "k.REFERENCED_TABLE_NAME = ?{}",
                          kMySQLKeysHead, kMySQLKeysOrder),
              {Value::Text(p.table)}};
    }
    case Dialect::Id::kSQLServer:
      return {kSQLServerKeys, {Value::Text(dialect.QuoteIdentifierPath(table))}};
    case Dialect::Id::kPostgres:
      break;
  }
  // The path is bound as text but parsed as an identifier by the regclass cast, which lower-cases
  // unquoted letters. Quoting keeps a name such as Orders from being looked up as orders.
  return {kPostgresKeys, {Value::Text(dialect.QuoteIdentifierPath(table))}};
}

// The catalogue's spelling of an action in the form ReferencingKey holds:
// PostgreSQL's one-letter codes, SQL Server's NO_ACTION and SET_NULL.
std::string ActionName(std::string text) {
  // The length alone tells the one-letter codes from spelled-out actions, so no dialect is needed:
  // "c" becomes "CASCADE", and "SET_NULL" goes on to become "SET NULL". A letter without a case
  // also falls through and comes back upper-cased.
  if (text.size() == 1) {
    switch (text[0]) {
      case 'a': return "NO ACTION";
      case 'r': return "RESTRICT";
      case 'c': return "CASCADE";
      case 'n': return "SET NULL";
      case 'd': return "SET DEFAULT";
      default: break;
    }
  }
  std::replace(text.begin(), text.end(), '_', ' ');
  return base::ToUpper(text);
}

// A catalogue name as one quoted identifier, its quote character doubled,
// so that a dot or a quote inside it stays part of it.
std::string QuoteOne(const Dialect& dialect, std::string_view name) {
  // A sample name is quoted to learn the dialect's quote characters, which may differ at the two
  // ends, as in [x].
  const std::string quoted = dialect.QuoteIdentifierPath("x");
  const char open = quoted.front(), close = quoted.back();
  std::string out(1, open);
  for (char c : name) {
    out += c;
    // Only the closing character can end the identifier early, so only it is doubled: with
    // brackets, a]b becomes [a]]b].
    if (c == close) out += c;
  }
  out += close;
  return out;
}

}  // namespace

// Folds the catalogue's column-pair rows into one entry per key. ChildColumns[i] references
// ParentColumns[i], so a two-column key arrives as two rows and leaves as one entry with two names
// in each list.
Result<std::vector<ReferencingKey>> SQLClient::ReferencingKeys(const Context& ctx,
                                                               const std::string& table) {
  KO_TRY(ValidateName(table, "table"));
  const CatalogueQuery q = KeysQuery(dialect_, table);
  KO_TRY(auto rows, pool_->Query(ctx, q.sql, q.args));
  std::vector<ReferencingKey> out;
  KO_TRY(ForEachRow(*rows, ([&](std::span<const Value> cells) -> Result<void> {
    std::string texts[7];
    for (size_t i = 0; i < 7; ++i) {
      KO_TRY(Value cell, Cell(cells, i));
      KO_TRY(texts[i], ReadText(cell));
    }
    std::string child = texts[1] + "." + texts[2];
    // Comparing with the last entry is enough because the rows come sorted. The child table is
    // compared too, since PostgreSQL lets two tables have constraints of the same name.
    if (out.empty() || out.back().Name != texts[0] || out.back().ChildTable != child) {
      ReferencingKey key;
      key.Name = texts[0];
      key.ChildTable = std::move(child);
      // Both actions belong to the whole key and repeat on its every row, so the first row's
      // values serve.
      key.OnDelete = ActionName(texts[5]);
      key.OnUpdate = ActionName(texts[6]);
      out.push_back(std::move(key));
    }
    out.back().ChildColumns.push_back(std::move(texts[3]));
    out.back().ParentColumns.push_back(std::move(texts[4]));
    return {};
  })));
  return out;
}

Result<int64_t> Client::CountReferencingRows(const Context& ctx, const ReferencingKey& key,
                                             std::span<const std::vector<Value>> parents) {
  (void)ctx, (void)key, (void)parents;
  // Failing keeps a caller from taking an unsupported count for zero affected rows.
  return Fail("counting the rows a foreign key reaches is not supported by this client");
}

Result<int64_t> SQLClient::CountReferencingRows(const Context& ctx, const ReferencingKey& key,
                                                std::span<const std::vector<Value>> parents) {
  const IdentifierPath child = SplitIdentifierPath(key.ChildTable);
  const std::string table =
      QuoteOne(dialect_, child.schema) + "." + QuoteOne(dialect_, child.table);
  const size_t width = key.ChildColumns.size();
  // Returns before the division by width below.
  if (width == 0) return int64_t{0};
  // SQL Server takes at most 2,100 parameters in one statement.
  const size_t per_statement = std::max<size_t>(1, 1000 / width);
  int64_t total = 0;
  // With three key columns a statement takes 333 tuples, so 1,000 parents need four statements,
  // the last holding one tuple. The counts are added up, so a tuple repeated in two statements
  // would count its rows twice.
  for (size_t start = 0; start < parents.size(); start += per_statement) {
    const size_t end = std::min(parents.size(), start + per_statement);
    std::string where;
    std::vector<Value> args;
    for (size_t t = start; t < end; ++t) {
      const std::vector<Value>& tuple = parents[t];
      // Values are matched to child columns by position, so each tuple must follow the key's
      // column order.
      if (tuple.size() != width) return Fail("a parent tuple does not match its foreign key");
      // An equality with NULL is true for no row, so leaving the tuple out does not change the
      // count.
      if (std::any_of(tuple.begin(), tuple.end(), [](const Value& v) { return v.is_null(); })) {
        continue;
      }
      // Tests the text rather than the index, because the batch's first tuples may have been
      // skipped.
      if (!where.empty()) where += " OR ";
      where += '(';
      for (size_t c = 0; c < width; ++c) {
        if (c > 0) where += " AND ";
        // Added before its marker is written, so that args.size() is the marker's number, counted
        // from 1 in each statement. With two columns, the second tuple sent uses 3 and 4.
        args.push_back(tuple[c]);
        where += QuoteOne(dialect_, key.ChildColumns[c]) + " = " +
                 Placeholder(static_cast<int>(args.size()));
      }
      where += ')';
    }
    // Every tuple of this batch held a NULL; a WHERE with nothing after it would not parse.
    if (where.empty()) continue;
    KO_TRY(auto rows,
           pool_->Query(ctx, "SELECT COUNT(*) FROM " + table + " WHERE " + where, args));
    KO_TRY(auto row, QueryOneRow(std::move(rows)));
    KO_TRY(Value cell, Cell(row, 0));
    KO_TRY(int64_t n, ReadInt64(cell));
    total += n;
  }
  return total;
}

}  // namespace kelpotter::datasource
