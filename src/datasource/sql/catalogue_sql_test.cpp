// Each database's catalogue statements as the client sends them, for a
// table named with and without its schema; MySQL's name both as string
// constants. SQL Server cannot run here, and
// a changed text would reach the live servers only through the reads that
// use it: a changed marker or argument order is caught here first.
#include "datasource/sql/catalogue_sql.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpotter::datasource {
namespace {

// Pins the exact text and arguments of the catalogue statements, with no database behind them. A
// QueryCase names a statement, a dialect and a table. Build turns it into a CatalogueQuery by way
// of the dialect's CatalogueSQL object, and the first test compares the result with the expected
// text and arguments. The second test asks the same objects for their byte-limit statement.
// Nothing is executed, so a pass shows that the text is unchanged, not that a server accepts it.
// The cases share no mutable state and may stand in any order.
struct QueryCase {
  // Picks the CatalogueSQL method in Build and also labels the case in a failure. Its spelling
  // must match one of Build's comparisons, since a word that matches none is treated as "Columns".
  std::string kind;
  // A pointer to the static accessor, not a dialect object: the table stores &Dialect::MySQL and
  // the accessor is called only when the case runs.
  const Dialect& (*dialect)();
  // The name as an operator would write it, unquoted. "s.t" has a schema and "t" has none, and
  // that choice decides how the statement finds the schema.
  std::string table;
  // Compared character for character, so spacing and letter case count too. Adjacent literals are
  // joined by the compiler with nothing between them, so each piece must carry its own space at
  // the join.
  std::string sql;
  // Marker values in marker order, as text. MySQL's cases leave this empty because its names stand
  // inside the statement, as in TRIGGER_SCHEMA = 's'.
  std::vector<std::string> args;
};

// Makes the same calls for every database, so a difference in the result comes from the dialect or
// its catalogue object. The table name is prepared in two forms, because the methods do not all
// take the same one.
CatalogueQuery Build(const QueryCase& c) {
  const Dialect& d = c.dialect();
  const CatalogueSQL& catalogue = CatalogueSQL::Of(d);
  // The split form lets schema and table be matched apart: "s.t" gives Postgres the arguments s
  // and t for $1 and $2. With "t" alone the schema test becomes current_schema() and the table
  // moves up to $1.
  const IdentifierPath path = SplitIdentifierPath(c.table);
  // The quoted form travels as one argument, [s].[t] for OBJECT_ID on SQL Server and "s"."t" for
  // the regclass cast on Postgres. The server then resolves the name itself, so those statements
  // read the same with or without a schema.
  const std::string quoted = d.QuoteIdentifierPath(c.table);
  if (c.kind == "Triggers") return catalogue.Triggers(path);
  // Default server facts are passed, so the index statement is pinned for that state alone. For
  // MySQL it is the form that selects COLUMN_NAME and no key expression.
  if (c.kind == "Indexes") return catalogue.Indexes(path, ServerFacts{});
  if (c.kind == "GeneratedColumns") return catalogue.GeneratedColumns(path, quoted);
  // The fall-through for "Columns", with no check of the word itself.
  return catalogue.Columns(path, quoted);
}

// The select lists matter as much as the markers, because rows are read by position. All three
// Columns statements begin with name, nullability as 1 or 0, collation and two more collation
// cells, and put the type from the sixth cell on. Index rows differ more: MySQL gives NON_UNIQUE,
// the reverse of the other two databases' flag, and SQL Server puts the schema first for a bare
// "t".
TEST(CatalogueSQLTest, EachDatabaseSendsItsStatementWithTheMarkersInOrder) {
  // Four statements for three databases and two table names make 24 cases, the "s.t" half first.
  // Some conditions carry meaning that an edit could lose. SQL Server reports an index as unique
  // only if it has no filter, since a filtered one says nothing about rows outside the filter, and
  // key_ordinal > 0 drops columns that are merely included. Postgres reads locale fields through
  // to_jsonb, where a field the server lacks yields null instead of an error, so COALESCE can try
  // the next name.
  const QueryCase cases[] = {
    {"Triggers", &Dialect::MySQL, "s.t",
         "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 's' "
         "AND EVENT_OBJECT_TABLE = 't' ORDER BY TRIGGER_NAME",
         {}},
    {"Triggers", &Dialect::SQLServer, "s.t",
         "SELECT tr.name FROM sys.triggers tr JOIN sys.tables t ON tr.parent_id = "
         "t.object_id JOIN sys.schemas s ON t.schema_id = s.schema_id WHERE s.name = @p1 "
         "AND t.name = @p2 ORDER BY tr.name",
         {"s", "t"}},
    {"Triggers", &Dialect::Postgres, "s.t",
         "SELECT trigger_name FROM information_schema.triggers WHERE event_object_schema "
         "= $1 AND event_object_table = $2 ORDER BY trigger_name",
         {"s", "t"}},
    {"Indexes", &Dialect::MySQL, "s.t",
         "SELECT INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME FROM "
         "information_schema.STATISTICS WHERE TABLE_SCHEMA = 's' AND TABLE_NAME = 't' ORDER "
         "BY INDEX_NAME, SEQ_IN_INDEX",
         {}},
    {"Indexes", &Dialect::SQLServer, "s.t",
         "SELECT i.name, CASE WHEN i.is_unique = 1 AND i.has_filter = 0 THEN 1 ELSE 0 END, "
         "i.is_primary_key, ic.key_ordinal, c.name FROM "
         "sys.indexes i JOIN sys.tables t ON i.object_id = t.object_id JOIN sys.schemas s "
         "ON t.schema_id = s.schema_id JOIN sys.index_columns ic ON i.object_id = "
         "ic.object_id AND i.index_id = ic.index_id JOIN sys.columns c ON ic.object_id = "
         "c.object_id AND ic.column_id = c.column_id WHERE i.type > 0 AND "
         "i.is_hypothetical = 0 AND i.is_disabled = 0 AND ic.key_ordinal > 0 AND s.name = @p1 AND t.name = @p2 "
         "ORDER BY i.name, ic.key_ordinal",
         {"s", "t"}},
    {"Indexes", &Dialect::Postgres, "s.t",
         "SELECT i.relname, ix.indisunique, ix.indisprimary, ord.ordinality, a.attname "
         "FROM pg_class t JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_index ix "
         "ON t.oid = ix.indrelid JOIN pg_class i ON i.oid = ix.indexrelid JOIN "
         "unnest(ix.indkey) WITH ORDINALITY AS ord(attnum, ordinality) ON true JOIN "
         "pg_attribute a ON a.attrelid = t.oid AND a.attnum = ord.attnum WHERE n.nspname "
         "= $1 AND t.relname = $2 ORDER BY i.relname, ord.ordinality",
         {"s", "t"}},
    {"GeneratedColumns", &Dialect::MySQL, "s.t",
         "SELECT COLUMN_NAME, 1, 0 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 's' "
         "AND TABLE_NAME = 't' AND COALESCE(GENERATION_EXPRESSION, '') <> '' ORDER BY "
         "ORDINAL_POSITION",
         {}},
    {"GeneratedColumns", &Dialect::SQLServer, "s.t",
         "SELECT c.name, CASE WHEN c.is_computed = 1 OR c.system_type_id = 189 OR "
         "COALESCE(COLUMNPROPERTY(c.object_id, c.name, 'GeneratedAlwaysType'), 0) <> 0 THEN 1 ELSE 0 "
         "END, c.is_identity FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1) AND (c.is_computed = "
         "1 OR c.is_identity = 1 OR c.system_type_id = 189 OR COALESCE(COLUMNPROPERTY(c.object_id, "
         "c.name, 'GeneratedAlwaysType'), 0) <> 0) ORDER BY c.column_id",
         {"[s].[t]"}},
    {"GeneratedColumns", &Dialect::Postgres, "s.t",
         "SELECT a.attname, a.attgenerated <> '', a.attidentity = 'a' FROM "
         "pg_catalog.pg_attribute a WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND "
         "NOT a.attisdropped AND (a.attgenerated <> '' OR a.attidentity = 'a') ORDER BY "
         "a.attnum",
         {"\"s\".\"t\""}},
    {"Columns", &Dialect::MySQL, "s.t",
         "SELECT COLUMN_NAME, CASE WHEN IS_NULLABLE = 'YES' THEN 1 ELSE 0 END, "
         "COALESCE(COLLATION_NAME, ''), '', '', COLUMN_TYPE, DATA_TYPE, "
         "COALESCE(NUMERIC_PRECISION, -1), COALESCE(NUMERIC_SCALE, -1), "
         "COALESCE(DATETIME_PRECISION, -1), COALESCE(CHARACTER_MAXIMUM_LENGTH, -1), "
         "COALESCE(CHARACTER_OCTET_LENGTH, -1) FROM information_schema.COLUMNS WHERE "
         "TABLE_SCHEMA = 's' AND TABLE_NAME = 't' ORDER BY ORDINAL_POSITION",
         {}},
    {"Columns", &Dialect::SQLServer, "s.t",
         "SELECT c.name, CASE WHEN c.is_nullable = 1 THEN 1 ELSE 0 END, "
         "COALESCE(c.collation_name, N''), N'', N'', "
         "COALESCE(TYPE_NAME(c.system_type_id), N''), c.max_length, c.precision, c.scale "
         "FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1) ORDER BY c.column_id",
         {"[s].[t]"}},
    {"Columns", &Dialect::Postgres, "s.t",
         "SELECT a.attname, CASE WHEN a.attnotnull THEN 0 ELSE 1 END, "
         "COALESCE(co.collname, ''), COALESCE(CASE WHEN co.collname = 'default' THEN d.j "
         "->> 'datlocprovider' ELSE to_jsonb(co) ->> 'collprovider' END, 'c'), "
         "COALESCE(CASE WHEN co.collname = 'default' THEN COALESCE(d.j ->> 'datlocale', "
         "d.j ->> 'daticulocale', d.j ->> 'datcollate') ELSE COALESCE(to_jsonb(co) ->> "
         "'colllocale', to_jsonb(co) ->> 'colliculocale', co.collcollate) END, ''), "
         "pg_catalog.format_type(a.atttypid, a.atttypmod), COALESCE((SELECT ty.typname "
         "FROM pg_catalog.pg_type ty WHERE ty.oid = a.atttypid), ''), a.atttypmod FROM "
         "pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_collation co ON co.oid = "
         "a.attcollation CROSS JOIN (SELECT to_jsonb(db) AS j FROM pg_catalog.pg_database "
         "db WHERE db.datname = current_database()) d WHERE a.attrelid = $1::regclass AND "
         "a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
         {"\"s\".\"t\""}},
    {"Triggers", &Dialect::MySQL, "t",
         "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
         "DATABASE() AND EVENT_OBJECT_TABLE = 't' ORDER BY TRIGGER_NAME",
         {}},
    {"Triggers", &Dialect::SQLServer, "t",
         "SELECT s.name, tr.name FROM sys.triggers tr JOIN sys.tables t ON tr.parent_id = "
         "t.object_id JOIN sys.schemas s ON t.schema_id = s.schema_id WHERE t.name = @p1 "
         "ORDER BY s.name, tr.name",
         {"t"}},
    {"Triggers", &Dialect::Postgres, "t",
         "SELECT trigger_name FROM information_schema.triggers WHERE event_object_schema "
         "= current_schema() AND event_object_table = $1 ORDER BY trigger_name",
         {"t"}},
    {"Indexes", &Dialect::MySQL, "t",
         "SELECT INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME FROM "
         "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
         "'t' ORDER BY INDEX_NAME, SEQ_IN_INDEX",
         {}},
    {"Indexes", &Dialect::SQLServer, "t",
         "SELECT s.name, i.name, CASE WHEN i.is_unique = 1 AND i.has_filter = 0 THEN 1 ELSE 0 END, "
         "i.is_primary_key, ic.key_ordinal, c.name "
         "FROM sys.indexes i JOIN sys.tables t ON i.object_id = t.object_id JOIN "
         "sys.schemas s ON t.schema_id = s.schema_id JOIN sys.index_columns ic ON "
         "i.object_id = ic.object_id AND i.index_id = ic.index_id JOIN sys.columns c ON "
         "ic.object_id = c.object_id AND ic.column_id = c.column_id WHERE i.type > 0 AND "
         "i.is_hypothetical = 0 AND i.is_disabled = 0 AND ic.key_ordinal > 0 AND t.name = @p1 ORDER BY s.name, "
         "i.name, ic.key_ordinal",
         {"t"}},
    {"Indexes", &Dialect::Postgres, "t",
         "SELECT i.relname, ix.indisunique, ix.indisprimary, ord.ordinality, a.attname "
         "FROM pg_class t JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_index ix "
         "ON t.oid = ix.indrelid JOIN pg_class i ON i.oid = ix.indexrelid JOIN "
         "unnest(ix.indkey) WITH ORDINALITY AS ord(attnum, ordinality) ON true JOIN "
         "pg_attribute a ON a.attrelid = t.oid AND a.attnum = ord.attnum WHERE n.nspname "
         "= current_schema() AND t.relname = $1 ORDER BY i.relname, ord.ordinality",
         {"t"}},
    {"GeneratedColumns", &Dialect::MySQL, "t",
         "SELECT COLUMN_NAME, 1, 0 FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
         "DATABASE() AND TABLE_NAME = 't' AND COALESCE(GENERATION_EXPRESSION, '') <> '' "
         "ORDER BY ORDINAL_POSITION",
         {}},
    {"GeneratedColumns", &Dialect::SQLServer, "t",
         "SELECT c.name, CASE WHEN c.is_computed = 1 OR c.system_type_id = 189 OR "
         "COALESCE(COLUMNPROPERTY(c.object_id, c.name, 'GeneratedAlwaysType'), 0) <> 0 THEN 1 ELSE 0 "
         "END, c.is_identity FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1) AND (c.is_computed = "
         "1 OR c.is_identity = 1 OR c.system_type_id = 189 OR COALESCE(COLUMNPROPERTY(c.object_id, "
         "c.name, 'GeneratedAlwaysType'), 0) <> 0) ORDER BY c.column_id",
         {"[t]"}},
    {"GeneratedColumns", &Dialect::Postgres, "t",
         "SELECT a.attname, a.attgenerated <> '', a.attidentity = 'a' FROM "
         "pg_catalog.pg_attribute a WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND "
         "NOT a.attisdropped AND (a.attgenerated <> '' OR a.attidentity = 'a') ORDER BY "
         "a.attnum",
         {"\"t\""}},
    {"Columns", &Dialect::MySQL, "t",
         "SELECT COLUMN_NAME, CASE WHEN IS_NULLABLE = 'YES' THEN 1 ELSE 0 END, "
         "COALESCE(COLLATION_NAME, ''), '', '', COLUMN_TYPE, DATA_TYPE, "
         "COALESCE(NUMERIC_PRECISION, -1), COALESCE(NUMERIC_SCALE, -1), "
         "COALESCE(DATETIME_PRECISION, -1), COALESCE(CHARACTER_MAXIMUM_LENGTH, -1), "
         "COALESCE(CHARACTER_OCTET_LENGTH, -1) FROM information_schema.COLUMNS WHERE "
         "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't' ORDER BY ORDINAL_POSITION",
         {}},
    {"Columns", &Dialect::SQLServer, "t",
         "SELECT c.name, CASE WHEN c.is_nullable = 1 THEN 1 ELSE 0 END, "
         "COALESCE(c.collation_name, N''), N'', N'', "
         "COALESCE(TYPE_NAME(c.system_type_id), N''), c.max_length, c.precision, c.scale "
         "FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1) ORDER BY c.column_id",
         {"[t]"}},
    {"Columns", &Dialect::Postgres, "t",
         "SELECT a.attname, CASE WHEN a.attnotnull THEN 0 ELSE 1 END, "
         "COALESCE(co.collname, ''), COALESCE(CASE WHEN co.collname = 'default' THEN d.j "
         "->> 'datlocprovider' ELSE to_jsonb(co) ->> 'collprovider' END, 'c'), "
         "COALESCE(CASE WHEN co.collname = 'default' THEN COALESCE(d.j ->> 'datlocale', "
         "d.j ->> 'daticulocale', d.j ->> 'datcollate') ELSE COALESCE(to_jsonb(co) ->> "
         "'colllocale', to_jsonb(co) ->> 'colliculocale', co.collcollate) END, ''), "
         "pg_catalog.format_type(a.atttypid, a.atttypmod), COALESCE((SELECT ty.typname "
         "FROM pg_catalog.pg_type ty WHERE ty.oid = a.atttypid), ''), a.atttypmod FROM "
         "pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_collation co ON co.oid = "
         "a.attcollation CROSS JOIN (SELECT to_jsonb(db) AS j FROM pg_catalog.pg_database "
         "db WHERE db.datname = current_database()) d WHERE a.attrelid = $1::regclass AND "
         "a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
         {"\"t\""}},
  };
  // The checks in the loop are EXPECT, not ASSERT, so one changed statement does not hide the
  // cases after it.
  for (const QueryCase& c : cases) {
    // Every case fails on the same source lines, so the trace is what tells them apart. It lasts
    // for one pass of the loop.
    SCOPED_TRACE(c.kind + " " + std::string(c.dialect().Name()) + " " + c.table);
    const CatalogueQuery q = Build(c);
    EXPECT_EQ(q.sql, c.sql);
    // Values are turned into text before the comparison, so a mismatch prints readable strings.
    // The type that a Value holds is therefore not checked here.
    std::vector<std::string> args;
    for (const Value& v : q.args) args.push_back(v.as_text());
    // Compares count and order together: swapping s and t fails even when the statement's text
    // still matches.
    EXPECT_EQ(args, c.args);
  }
}

// Checks which dialects offer a statement for the limit at all, as well as its text. A caller can
// tell the two cases apart by whether the view is empty.
TEST(CatalogueSQLTest, OnlyMariaDBReadsAStatementByteLimit) {
  EXPECT_EQ(CatalogueSQL::Of(Dialect::MySQL()).StatementByteLimit(),
            "SELECT @@SESSION.max_allowed_packet");
  // The base class returns a default string_view, which equals "" because views compare by length
  // and characters, not by pointer.
  EXPECT_EQ(CatalogueSQL::Of(Dialect::Postgres()).StatementByteLimit(), "");
  EXPECT_EQ(CatalogueSQL::Of(Dialect::SQLServer()).StatementByteLimit(), "");
}

}  // namespace
}  // namespace kelpotter::datasource
