// Each database's catalogue statements and its reading of WriteFacts.
#include "datasource/sql/catalogue_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string_view>

#include "base/strings.h"
#include "datasource/sql/sql_client_internal.h"

namespace kelpotter::datasource {

namespace {

constexpr const char* kSQLServerTriggersSchema =
    "SELECT tr.name FROM sys.triggers tr JOIN sys.tables t ON tr.parent_id = t.object_id JOIN "
    "sys.schemas s ON t.schema_id = s.schema_id WHERE s.name = @p1 AND t.name = @p2 ORDER BY "
    "tr.name";
constexpr const char* kSQLServerTriggers =
    "SELECT s.name, tr.name FROM sys.triggers tr JOIN sys.tables t ON tr.parent_id = t.object_id "
    "JOIN sys.schemas s ON t.schema_id = s.schema_id WHERE t.name = @p1 ORDER BY s.name, tr.name";
constexpr const char* kPostgresTriggersSchema =
    "SELECT trigger_name FROM information_schema.triggers WHERE event_object_schema = $1 AND "
    "event_object_table = $2 ORDER BY trigger_name";
constexpr const char* kPostgresTriggers =
    "SELECT trigger_name FROM information_schema.triggers WHERE event_object_schema = "
    "current_schema() AND event_object_table = $1 ORDER BY trigger_name";

constexpr const char* kSQLServerIndexJoins =
    "FROM sys.indexes i JOIN sys.tables t ON i.object_id = t.object_id JOIN sys.schemas s ON "
    "t.schema_id = s.schema_id JOIN sys.index_columns ic ON i.object_id = ic.object_id AND "
    "i.index_id = ic.index_id JOIN sys.columns c ON ic.object_id = c.object_id AND ic.column_id = "
    "c.column_id WHERE i.type > 0 AND i.is_hypothetical = 0 AND i.is_disabled = 0 AND "
    "ic.key_ordinal > 0 AND ";
// A filtered unique index holds only the rows its filter takes: no proof
// that the key is unique. A disabled index holds nothing and is left out.
constexpr const char* kSQLServerIndexUnique =
    "CASE WHEN i.is_unique = 1 AND i.has_filter = 0 THEN 1 ELSE 0 END";
constexpr const char* kPostgresIndexJoins =
    "SELECT i.relname, ix.indisunique, ix.indisprimary, ord.ordinality, a.attname FROM pg_class t "
    "JOIN pg_namespace n ON n.oid = t.relnamespace JOIN pg_index ix ON t.oid = ix.indrelid JOIN "
    "pg_class i ON i.oid = ix.indexrelid JOIN unnest(ix.indkey) WITH ORDINALITY AS ord(attnum, "
    "ordinality) ON true JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = ord.attnum "
    "WHERE ";

// The columns that are computed or always-identity, in table order: name,
// computed, identity-always. The table text is the quoted path, resolved as
// the statements that use the table resolve it.
constexpr const char* kPostgresGenerated =
    "SELECT a.attname, a.attgenerated <> '', a.attidentity = 'a' FROM pg_catalog.pg_attribute a "
    "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped AND "
    "(a.attgenerated <> '' OR a.attidentity = 'a') ORDER BY a.attnum";
// A rowversion (system type 189) counts as computed: the server stamps it
// and refuses any value for it. So do a system-versioned table's period
// columns and a ledger table's columns (GENERATED ALWAYS AS ROW START, ...),
// which COLUMNPROPERTY names on SQL Server 2016 and later, and answers
// NULL for before.
constexpr const char* kSQLServerGenerated =
    "SELECT c.name, CASE WHEN c.is_computed = 1 OR c.system_type_id = 189 OR "
    "COALESCE(COLUMNPROPERTY(c.object_id, c.name, 'GeneratedAlwaysType'), 0) <> 0 THEN 1 ELSE 0 "
    "END, c.is_identity FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1) AND (c.is_computed = "
    "1 OR c.is_identity = 1 OR c.system_type_id = 189 OR COALESCE(COLUMNPROPERTY(c.object_id, "
    "c.name, 'GeneratedAlwaysType'), 0) <> 0) ORDER BY c.column_id";
// The GENERATED ALWAYS columns (AS ROW START/END, the ledger's
// AS TRANSACTION_ID/SEQUENCE_NUMBER START/END): the server writes them on
// every write. COLUMNPROPERTY answers NULL before SQL Server 2016, which
// has none.
constexpr const char* kSQLServerStamped =
    "SELECT c.name FROM sys.columns AS c WHERE c.object_id = OBJECT_ID(@p1) AND "
    "COALESCE(COLUMNPROPERTY(c.object_id, c.name, 'GeneratedAlwaysType'), 0) <> 0 ORDER BY "
    "c.column_id";
// Every column with its nullability, the collation of its texts (empty
// when it holds none) and its declared type with the bounds a written value
// must keep (precision and scale, fractional-second digits, float width,
// text length). PostgreSQL also gives the collation's provider and locale,
// and for the default collation the database's: whether it orders byte by
// byte depends on them, not on its name; the other dialects leave those two
// places empty. PostgreSQL's bounds come as the type modifier, decoded here.
// The columns that only some versions have are read through to_jsonb, which
// leaves them NULL where they are missing.
constexpr const char* kPostgresCatalogue =
    "SELECT a.attname, CASE WHEN a.attnotnull THEN 0 ELSE 1 END, COALESCE(co.collname, ''), "
    "COALESCE(CASE WHEN co.collname = 'default' THEN d.j ->> 'datlocprovider' ELSE "
    "to_jsonb(co) ->> 'collprovider' END, 'c'), "
    "COALESCE(CASE WHEN co.collname = 'default' THEN COALESCE(d.j ->> 'datlocale', "
    "d.j ->> 'daticulocale', d.j ->> 'datcollate') ELSE COALESCE(to_jsonb(co) ->> 'colllocale', "
    "to_jsonb(co) ->> 'colliculocale', co.collcollate) END, ''), "
    "pg_catalog.format_type(a.atttypid, a.atttypmod), COALESCE((SELECT ty.typname FROM "
    "pg_catalog.pg_type ty WHERE ty.oid = a.atttypid), ''), a.atttypmod "
    "FROM pg_catalog.pg_attribute a LEFT JOIN pg_catalog.pg_collation co ON co.oid = "
    "a.attcollation CROSS JOIN (SELECT to_jsonb(db) AS j FROM pg_catalog.pg_database db WHERE "
    "db.datname = current_database()) d WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT "
    "a.attisdropped ORDER BY a.attnum";
// MySQL's and MariaDB's column catalogue, before its condition.
constexpr const char* kMySQLCatalogue =
    "SELECT COLUMN_NAME, CASE WHEN IS_NULLABLE = 'YES' THEN 1 ELSE 0 END, "
    "COALESCE(COLLATION_NAME, ''), '', '', COLUMN_TYPE, DATA_TYPE, COALESCE(NUMERIC_PRECISION, "
    "-1), COALESCE(NUMERIC_SCALE, -1), COALESCE(DATETIME_PRECISION, -1), "
    "COALESCE(CHARACTER_MAXIMUM_LENGTH, -1), COALESCE(CHARACTER_OCTET_LENGTH, -1) FROM "
    "information_schema.COLUMNS WHERE ";
constexpr const char* kSQLServerCatalogue =
    "SELECT c.name, CASE WHEN c.is_nullable = 1 THEN 1 ELSE 0 END, COALESCE(c.collation_name, "
    "N''), N'', N'', COALESCE(TYPE_NAME(c.system_type_id), N''), c.max_length, c.precision, "
    "c.scale FROM sys.columns c WHERE c.object_id = OBJECT_ID(@p1) ORDER BY c.column_id";

// Byte order under PostgreSQL: the C and POSIX locales of the C library
// (C.UTF-8 too, which orders by code point, the order of UTF-8 bytes) and

// The markers' arguments of a catalogue query: the schema and the table,
// or the table alone.
std::vector<Value> PathArgs(const IdentifierPath& p) {
  if (p.has_schema) return {Value::Text(p.schema), Value::Text(p.table)};
  return {Value::Text(p.table)};
}

// A column default that is a constant: none, NULL, a quoted literal or a
// plain number. Anything else (current_timestamp(), uuid(), an
// expression) may give each statement its own value.
bool ConstantDefault(bool none, const std::string& text) {
  if (none || text == "NULL" || text.starts_with('\'')) return true;
  size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      digits = true;
    } else if (text[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

// Key types whose equal values have one text once written as a number:
// two keys that differ as numbers are different keys to the index, which
// a collation or a temporal type does not promise.
bool NumericKeyType(const std::string& data_type) {
  static const char* const kTypes[] = {"tinyint", "smallint", "mediumint",
                                       "int",     "bigint",   "decimal"};
  return std::any_of(std::begin(kTypes), std::end(kTypes),
                     [&](const char* t) { return base::EqualFold(data_type, t); });
}

// A PostgreSQL column default (as pg_get_expr shows it) that is one
// constant: NULL, a quoted literal or a number, with at most one cast to a
// plain type name ('x'::character varying, '-1'::integer, '{}'::text[]).
// Anything else, nextval(...) or now() or a cast chain such as
// ('now'::text)::date, may give each statement its own value.
bool ConstantPostgresDefault(std::string_view text) {
  if (const size_t cast = text.rfind("::"); cast != std::string_view::npos) {
    const std::string_view type = text.substr(cast + 2);
    const bool plain = !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == ' ' || c == '.' || c == '"' || c == '[' || c == ']';
    });
    if (!plain) return false;
    text = text.substr(0, cast);
  }
  if (text == "NULL" || text == "true" || text == "false") return true;
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
    // One literal: every quote inside it is doubled.
    const std::string_view inner = text.substr(1, text.size() - 2);
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] != '\'') continue;
      if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
      ++i;
    }
    return true;
  }
  return ConstantDefault(false, std::string(text)) && !text.starts_with('\'');
}

// The table's own catalogue rows, found by the quoted name as the writes
// resolve it (search path included).
constexpr const char* kPostgresWriteTable =
    "SELECT c.relkind = 'r' AND NOT c.relispartition AND NOT c.relhassubclass AND NOT "
    "c.relrowsecurity AND NOT c.relhasrules AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger "
    "tg WHERE tg.tgrelid = c.oid AND NOT tg.tgisinternal) AND NOT EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_rewrite r WHERE r.ev_class = c.oid) AND NOT EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_constraint k WHERE k.contype IN ('f', 'x') AND (k.conrelid = c.oid OR "
    "k.confrelid = c.oid)) AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE "
    "i.inhrelid = c.oid OR i.inhparent = c.oid) FROM pg_catalog.pg_class c WHERE c.oid = "
    "$1::regclass";
// Each unique index's key columns (not those it only includes), and whether
// it holds for every row at every moment: valid, not deferred, not partial,
// no expressions, and in each column's own collation (an index in another
// collation holds apart texts that the column's collation, which the
// statements compare by, may call equal).
constexpr const char* kPostgresWriteIndexes =
    "SELECT ix.indexrelid::bigint, ix.indisvalid AND ix.indimmediate AND ix.indpred IS NULL AND "
    "ix.indexprs IS NULL AND ix.indcollation[(o.n - 1)::int] = a.attcollation, a.attname FROM "
    "pg_catalog.pg_index ix JOIN unnest(ix.indkey) WITH "
    "ORDINALITY AS o(attnum, n) ON o.n <= ix.indnkeyatts JOIN pg_catalog.pg_attribute a ON "
    "a.attrelid = ix.indrelid AND a.attnum = o.attnum WHERE ix.indrelid = $1::regclass AND "
    "ix.indisunique";
// Each column: its name, its type by its catalogue name (pg_catalog.bpchar,
// not "character", which a cast reads as character(1)), whether that is a
// numeric type whose equal values have one text, whether a statement
// computes it, and its default.
constexpr const char* kPostgresWriteColumns =
    "SELECT a.attname, pg_catalog.quote_ident(tn.nspname) || '.' || "
    "pg_catalog.quote_ident(t.typname), tn.nspname = 'pg_catalog' AND t.typname IN ('int2', "
    "'int4', 'int8', 'numeric'), a.attgenerated <> '', a.attidentity <> '', d.adbin IS NULL, "
    "COALESCE(pg_catalog.pg_get_expr(d.adbin, d.adrelid), '') FROM pg_catalog.pg_attribute a JOIN "
    "pg_catalog.pg_type t ON t.oid = a.atttypid JOIN pg_catalog.pg_namespace tn ON tn.oid = "
    "t.typnamespace LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = "
    "a.attnum WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped";

// Byte order under PostgreSQL: the C and POSIX locales of the C library
// (C.UTF-8 too, which orders by code point, the order of UTF-8 bytes) and
// the built-in provider; never an ICU collation.
bool PostgresOrdersByBytes(std::string_view provider, std::string_view locale) {
  if (provider == "b") return true;
  if (provider != "c" && provider != "d") return false;
  const std::string l = base::ToUpper(locale);
  return l == "C" || l == "POSIX" || l == "C.UTF-8" || l == "C.UTF8";
}

// Byte order under MySQL and MariaDB: binary, and the _bin collations of
// the character sets whose bytes are UTF-8 (utf8mb4_0900_bin,
// utf8mb4_nopad_bin, utf8mb4_bin, utf8mb3_bin, ascii_bin). The PAD SPACE
// ones among them (utf8mb4_bin, utf8mb3_bin, ascii_bin) compare a text as
// if padded with spaces to the other's length: "a" followed by a tab (or
// any character below the space) sorts before "a" there, and "a " equals
// "a". They are accepted here because most keys hold no such character;
// the page reads check every key's order and refuse a page out of byte
// order, naming the server's NO PAD binary collation. The _bin collation of
// a single-byte set (latin1_bin, cp1250_bin) orders by that set's bytes,
// and a text reaches the merge as UTF-8: "€" (0x80 in cp1252) sorts
// before "Š" (0x8A) there, after it in UTF-8.
bool MySQLOrdersByBytes(std::string_view collation) {
  const std::string c = base::ToLower(collation);
  if (c == "binary") return true;
  if (!c.ends_with("_bin")) return false;
  for (const char* set : {"utf8mb4_", "utf8mb3_", "utf8_", "ascii_"}) {
    if (c.starts_with(set)) return true;
  }
  return false;
}

// Byte order under SQL Server: the BIN2 collations (code point order);
// the older BIN ones compare the first character apart from the rest. A
// char, varchar or text column holds the bytes of its collation's code
// page and sorts by them: only the UTF-8 ones (_UTF8) order as the merge
// does, and the next page's comparison with an NVARCHAR parameter goes by
// code point whatever the code page. An unknown type is taken as Unicode.
bool SQLServerOrdersByBytes(std::string_view collation, std::string_view base_type) {
  const std::string c = base::ToUpper(collation);
  if (c.find("_BIN2") == std::string::npos) return false;
  const bool code_page = base_type == "char" || base_type == "varchar" || base_type == "text";
  return !code_page || c.find("_UTF8") != std::string::npos;
}

// The bounds of a declared type from the catalogue cells after the
// collation's five: each dialect names and sizes its types its own way.
// A read without them (an older statement's answer) leaves the type empty.
Result<ColumnType> PostgresColumnType(std::span<const Value> cells) {
  ColumnType t;
  if (cells.size() < 8) return t;
  KO_TRY(t.Text, ReadText(cells[5]));
  KO_TRY(t.Base, ReadText(cells[6]));
  KO_TRY(const int64_t typmod, ReadInt64(cells[7]));
  const std::string& b = t.Base;
  if (b == "numeric" && typmod >= 4) {
    const int64_t m = typmod - 4;
    t.Precision = static_cast<int>((m >> 16) & 0xffff);
    // The scale is an 11-bit signed field: a negative one rounds to tens.
    int scale = static_cast<int>(m & 0x7ff);
    if (scale & 0x400) scale -= 0x800;
    t.Scale = scale;
  } else if (b == "timestamp" || b == "timestamptz" || b == "time" || b == "timetz") {
    t.FractionDigits = typmod >= 0 ? static_cast<int>(typmod) : 6;
  } else if ((b == "varchar" || b == "bpchar") && typmod >= 4) {
    t.Length = typmod - 4;
  } else if (b == "float4") {
    t.FloatBits = 24;
  } else if (b == "float8") {
    t.FloatBits = 53;
  } else if (b == "money") {
    t.Scale = 2;
  }
  return t;
}

// The labels of a MySQL ENUM as its COLUMN_TYPE declares them,
// "enum('a','it''s')": each quoted, a quote inside doubled.
std::vector<std::string> EnumLabels(std::string_view declared) {
  std::vector<std::string> out;
  const size_t open = declared.find('(');
  if (open == std::string_view::npos) return out;
  for (size_t i = open + 1; i < declared.size(); ++i) {
    if (declared[i] != '\'') continue;
    std::string label;
    for (++i; i < declared.size(); ++i) {
      if (declared[i] == '\'') {
        if (i + 1 < declared.size() && declared[i + 1] == '\'') {
          label += '\'';
          ++i;
          continue;
        }
        break;
      }
      label += declared[i];
    }
    out.push_back(std::move(label));
  }
  return out;
}

Result<ColumnType> MySQLColumnType(std::span<const Value> cells) {
  ColumnType t;
  if (cells.size() < 12) return t;
  KO_TRY(t.Text, ReadText(cells[5]));
  KO_TRY(const std::string data_type, ReadText(cells[6]));
  t.Base = base::ToLower(data_type);
  KO_TRY(const int64_t precision, ReadInt64(cells[7]));
  KO_TRY(const int64_t scale, ReadInt64(cells[8]));
  KO_TRY(const int64_t fraction, ReadInt64(cells[9]));
  KO_TRY(const int64_t length, ReadInt64(cells[10]));
  KO_TRY(const int64_t bytes, ReadInt64(cells[11]));
  const std::string& b = t.Base;
  t.Unsigned = base::ToLower(t.Text).find("unsigned") != std::string::npos;
  if (b == "decimal" || b == "numeric") {
    t.Precision = static_cast<int>(precision);
    t.Scale = static_cast<int>(scale);
  } else if (b == "float" || b == "double" || b == "real") {
    t.FloatBits = b == "float" ? 24 : 53;
    // FLOAT(M,D) and DOUBLE(M,D) round to D digits as well.
    if (t.Text.find(',') != std::string::npos && scale >= 0) t.Scale = static_cast<int>(scale);
  } else if (b == "datetime" || b == "timestamp" || b == "time") {
    t.FractionDigits = fraction < 0 ? 0 : static_cast<int>(fraction);
  } else if (b == "char" || b == "varchar") {
    t.Length = length;
  } else if (b == "tinytext" || b == "text" || b == "mediumtext" || b == "longtext") {
    // A TEXT column is bounded in bytes, whatever its character set.
    t.Length = length;
    t.ByteLength = bytes;
  } else if (b == "enum") {
    t.Labels = EnumLabels(t.Text);
  }
  return t;
}

Result<ColumnType> SQLServerColumnType(std::span<const Value> cells) {
  ColumnType t;
  if (cells.size() < 9) return t;
  KO_TRY(t.Base, ReadText(cells[5]));
  t.Base = base::ToLower(t.Base);
  KO_TRY(const int64_t max_length, ReadInt64(cells[6]));
  KO_TRY(const int64_t precision, ReadInt64(cells[7]));
  KO_TRY(const int64_t scale, ReadInt64(cells[8]));
  const std::string& b = t.Base;
  t.Text = b;
  if (b == "decimal" || b == "numeric") {
    t.Precision = static_cast<int>(precision);
    t.Scale = static_cast<int>(scale);
    t.Text = fmt::format("{}({},{})", b, precision, scale);
  } else if (b == "money" || b == "smallmoney") {
    t.Precision = static_cast<int>(precision);
    t.Scale = 4;
  } else if (b == "float" || b == "real") {
    t.FloatBits = b == "real" || max_length == 4 ? 24 : 53;
  } else if (b == "datetime2" || b == "time" || b == "datetimeoffset") {
    t.FractionDigits = static_cast<int>(scale);
    t.Text = fmt::format("{}({})", b, scale);
  } else if (b == "datetime") {
    t.TicksPerMinute = 60 * 300;
  } else if (b == "smalldatetime") {
    t.TicksPerMinute = 1;
  } else if (b == "tinyint") {
    t.Unsigned = true;
  } else if (b == "char" || b == "varchar" || b == "nchar" || b == "nvarchar") {
    // max_length counts bytes; -1 is MAX. The N types take two a character.
    const bool wide = b[0] == 'n';
    if (max_length > 0) t.Length = wide ? max_length / 2 : max_length;
    t.Text = max_length < 0 ? b + "(max)" : fmt::format("{}({})", b, t.Length);
  }
  return t;
}

// A constant of MySQL's text: a name as a string literal, quotes and
// backslashes escaped, so that the server reads it back as written.
std::string MySQLText(std::string_view text) {
  auto literal = Dialect::MySQL().Literal(Value::Text(std::string(text)));
  return literal ? *literal : std::string("NULL");
}

// "<schema column> = '<schema>' AND <table column> = '<table>'": MySQL and
// MariaDB read a catalogue view by opening only the tables that such
// constants name; a marker, a join or an OR opens every table of every
// schema. A table without a known schema is looked up in DATABASE().
std::string MySQLInTable(std::string_view schema_column, std::string_view table_column,
                         const IdentifierPath& p) {
  return fmt::format("{} = {} AND {} = {}", schema_column,
                     p.has_schema ? MySQLText(p.schema) : std::string("DATABASE()"), table_column,
                     MySQLText(p.table));
}

// The key part a STATISTICS row names: its column, or on MySQL 8.0.13 and
// later the expression of a functional key part, whose column is NULL.
std::string_view MySQLKeyPart(const ServerFacts& server) {
  return server.IndexesExpressions() ? "COALESCE(COLUMN_NAME, EXPRESSION)" : "COLUMN_NAME";
}

// A MySQL or MariaDB column default that is one constant. MySQL 8 shows a
// literal default as its bare text (abc, 5, NULL as no default) and marks
// an expression default, CURRENT_TIMESTAMP included, DEFAULT_GENERATED in
// EXTRA; MariaDB shows a text literal quoted and an expression as written
// (current_timestamp(), uuid()).
bool MySQLConstantDefault(const ServerFacts& server, bool none, const std::string& text,
                          const std::string& extra) {
  if (server.MarksGeneratedDefaults()) {
    return base::ToLower(extra).find("default_generated") == std::string::npos;
  }
  return ConstantDefault(none, text);
}

// EXTRA without its DEFAULT_GENERATED mark, which only says how the
// default is shown.
std::string MySQLExtraBeyondDefault(std::string extra) {
  const std::string lower = base::ToLower(extra);
  if (const size_t at = lower.find("default_generated"); at != std::string::npos) {
    extra.erase(at, std::string_view("default_generated").size());
  }
  return std::string(base::TrimSpace(extra));
}

class MySQLCatalogue final : public CatalogueSQL {
 public:
  explicit MySQLCatalogue(const Dialect& dialect) : CatalogueSQL(dialect) {}

  CatalogueQuery Triggers(const IdentifierPath& p) const override {
    return {fmt::format("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE {} ORDER BY "
                        "TRIGGER_NAME",
                        MySQLInTable("TRIGGER_SCHEMA", "EVENT_OBJECT_TABLE", p)),
            {}};
  }
  CatalogueQuery Indexes(const IdentifierPath& p, const ServerFacts& server) const override {
    return {fmt::format("SELECT INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, {} FROM "
                        "information_schema.STATISTICS WHERE {} ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                        MySQLKeyPart(server), MySQLInTable("TABLE_SCHEMA", "TABLE_NAME", p)),
            {}};
  }
  // Only a generation expression makes a generated column; MySQL's COLUMNS
  // has no IS_GENERATED, and shows '' where MariaDB shows NULL.
  CatalogueQuery GeneratedColumns(const IdentifierPath& p, const std::string&) const override {
    return {fmt::format("SELECT COLUMN_NAME, 1, 0 FROM information_schema.COLUMNS WHERE {} AND "
                        "COALESCE(GENERATION_EXPRESSION, '') <> '' ORDER BY ORDINAL_POSITION",
                        MySQLInTable("TABLE_SCHEMA", "TABLE_NAME", p)),
            {}};
  }
  CatalogueQuery Columns(const IdentifierPath& p, const std::string&) const override {
    return {fmt::format("{}{} ORDER BY ORDINAL_POSITION", kMySQLCatalogue,
                        MySQLInTable("TABLE_SCHEMA", "TABLE_NAME", p)),
            {}};
  }
  std::string_view StatementByteLimit() const override {
    return "SELECT @@SESSION.max_allowed_packet";
  }
  std::string_view SQLMode() const override { return "SELECT @@SESSION.sql_mode"; }
  bool FoldsNames() const override { return true; }

  Result<IndexColumnRow> ReadIndexRow(std::span<const Value> cells,
                                      const IdentifierPath&) const override {
    IndexColumnRow row;
    KO_TRY(Value name_cell, Cell(cells, 0));
    KO_TRY(row.name, ReadText(name_cell));
    KO_TRY(Value non_unique_cell, Cell(cells, 1));
    KO_TRY(int64_t non_unique, ReadInt64(non_unique_cell));
    KO_TRY(Value seq_cell, Cell(cells, 2));
    KO_TRY(ReadInt64(seq_cell));
    KO_TRY(Value column_cell, Cell(cells, 3));
    // A key part whose expression the server does not show names nothing.
    if (!column_cell.is_null()) {
      KO_TRY(row.column, ReadText(column_cell));
    }
    row.unique = non_unique == 0;
    row.primary = base::EqualFold(row.name, "PRIMARY");
    return row;
  }

  Result<void> ReadColumnType(std::span<const Value> cells, CatalogueColumn& c) const override {
    KO_TRY(c.Type, MySQLColumnType(cells));
    if (!c.Collation.empty()) c.BinaryCollation = MySQLOrdersByBytes(c.Collation);
    return {};
  }

  Result<WriteFacts> ReadWriteFacts(const CatalogueRead& read, const std::string& table,
                                    const IdentifierPath& path, const ServerFacts& server,
                                    const Strings& keys) const override {
    KO_TRY(dialect_.ValidateName(table, "table"));
    std::set<std::string> key_set;
    for (const auto& k : keys) key_set.insert(base::ToLower(k));
    if (key_set.empty() || key_set.size() != keys.size()) return WriteFacts{};
    auto in_table = [&](std::string_view schema_column, std::string_view table_column) {
      return MySQLInTable(schema_column, table_column, path);
    };

    // The table's own foreign keys are found by its schema and name. The
    // keys of other tables that reference it are not: MariaDB reads those
    // views by opening every table of every schema, MySQL 8 from indexed
    // dictionary tables.
    std::string counts = fmt::format(
        "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE {} AND TABLE_TYPE = "
        "'BASE TABLE' AND ENGINE = 'InnoDB'), (SELECT COUNT(*) FROM information_schema.TRIGGERS "
        "WHERE {}), (SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE {}), "
        "(SELECT COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE {} AND "
        "REFERENCED_TABLE_NAME IS NOT NULL)",
        in_table("TABLE_SCHEMA", "TABLE_NAME"),
        in_table("EVENT_OBJECT_SCHEMA", "EVENT_OBJECT_TABLE"),
        in_table("CONSTRAINT_SCHEMA", "TABLE_NAME"), in_table("TABLE_SCHEMA", "TABLE_NAME"));
    if (!server.mariadb) counts += ", " + ReferencingKeysCount(path);
    KO_TRY(auto count_rows, read(counts, {}));
    KO_TRY(auto count_row, QueryOneRow(std::move(count_rows)));
    const size_t n_counts = server.mariadb ? 4 : 5;
    bool plain_table = true;
    for (size_t i = 0; i < n_counts; ++i) {
      KO_TRY(Value cell, Cell(count_row, i));
      KO_TRY(int64_t n, ReadInt64(cell));
      plain_table = plain_table && n == (i == 0 ? 1 : 0);
    }
    if (plain_table && server.mariadb) {
      KO_TRY(int64_t referencing, MariaDBReferencingKeys(read, path));
      plain_table = referencing == 0;
    }

    // The unique indexes, each as its set of columns; a prefix index is not
    // unique on the whole key, nor is one with an expression among its
    // parts (MySQL shows no column for it).
    KO_TRY(auto index_rows,
           read(fmt::format("SELECT INDEX_NAME, COLUMN_NAME, SUB_PART IS NULL AND COLUMN_NAME IS "
                            "NOT NULL FROM information_schema.STATISTICS WHERE {} AND NON_UNIQUE = "
                            "0 ORDER BY INDEX_NAME, SEQ_IN_INDEX",
                            in_table("TABLE_SCHEMA", "TABLE_NAME")),
                {}));
    std::map<std::string, std::pair<std::set<std::string>, bool>> unique;  // name -> columns, whole
    KO_TRY(ForEachRow(*index_rows, ([&](std::span<const Value> cells) -> Result<void> {
      KO_TRY(Value name_cell, Cell(cells, 0));
      KO_TRY(std::string name, ReadText(name_cell));
      KO_TRY(Value column_cell, Cell(cells, 1));
      std::string column;
      if (!column_cell.is_null()) {
        KO_TRY(column, ReadText(column_cell));
      }
      KO_TRY(Value whole_cell, Cell(cells, 2));
      KO_TRY(int64_t whole, ReadNullableInt64(whole_cell));
      auto& entry = unique.try_emplace(name, std::set<std::string>{}, true).first->second;
      if (!column_cell.is_null()) entry.first.insert(base::ToLower(column));
      entry.second = entry.second && whole != 0 && !column_cell.is_null();
      return {};
    })));
    bool key_index = false, other_index = false;
    for (const auto& [name, entry] : unique) {
      if (entry.first == key_set && entry.second) {
        key_index = true;
      } else {
        other_index = true;
      }
    }

    KO_TRY(auto column_rows,
           read(fmt::format("SELECT COLUMN_NAME, DATA_TYPE, COALESCE(EXTRA, ''), "
                            "COLUMN_DEFAULT IS NULL, COALESCE(COLUMN_DEFAULT, '') FROM "
                            "information_schema.COLUMNS WHERE {}",
                            in_table("TABLE_SCHEMA", "TABLE_NAME")),
                {}));
    bool columns_plain = true;
    bool on_update = false;
    size_t numeric_keys = 0;
    KO_TRY(ForEachRow(*column_rows, ([&](std::span<const Value> cells) -> Result<void> {
      std::string text[5];
      for (size_t i = 0; i < 5; ++i) {
        KO_TRY(Value cell, Cell(cells, i));
        if (i == 3) {
          KO_TRY(int64_t none, ReadInt64(cell));
          if (none != 0) text[i] = '1';
        } else {
          KO_TRY(text[i], ReadText(cell));
        }
      }
      const bool is_key = key_set.contains(base::ToLower(text[0]));
      if (is_key && NumericKeyType(text[1])) ++numeric_keys;
      const std::string extra = MySQLExtraBeyondDefault(text[2]);
      const bool computed = !extra.empty() && !(is_key && base::EqualFold(extra, "auto_increment"));
      if (computed || !MySQLConstantDefault(server, !text[3].empty(), text[4], text[2])) {
        columns_plain = false;
      }
      if (base::ToLower(extra).find("on update") != std::string::npos) on_update = true;
      return {};
    })));

    WriteFacts facts;
    facts.key_unique = key_index;
    facts.order_free =
        key_index && !other_index && plain_table && columns_plain && numeric_keys == key_set.size();
    facts.changed_columns_only = !on_update;
    return facts;
  }

 private:
  // The foreign keys of other tables that reference this one, as one
  // scalar subquery.
  static std::string ReferencingKeysCount(const IdentifierPath& path) {
    return fmt::format(
        "(SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS WHERE {}) + (SELECT "
        "COUNT(*) FROM information_schema.KEY_COLUMN_USAGE WHERE {})",
        MySQLInTable("UNIQUE_CONSTRAINT_SCHEMA", "REFERENCED_TABLE_NAME", path),
        MySQLInTable("REFERENCED_TABLE_SCHEMA", "REFERENCED_TABLE_NAME", path));
  }

  // MariaDB: the foreign keys that reference the table, from InnoDB's own
  // list of every foreign key ("schema/table" names, compared without case:
  // a false match only costs speed), which needs no table opened. Where the
  // user may not read that list (it needs the PROCESS privilege), or a name
  // is not stored as written, the catalogue views are read instead, whatever
  // that costs.
  static Result<int64_t> MariaDBReferencingKeys(const CatalogueRead& read,
                                                const IdentifierPath& path) {
    auto plain = [](std::string_view name) {
      return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
      });
    };
    if (path.has_schema && plain(path.schema) && plain(path.table)) {
      auto rows = read(fmt::format("SELECT COUNT(*) FROM information_schema.INNODB_SYS_FOREIGN "
                                   "WHERE LOWER(REF_NAME) = LOWER({})",
                                   MySQLText(path.schema + "/" + path.table)),
                       {});
      if (rows) {
        auto row = QueryOneRow(std::move(*rows));
        if (row && !row->empty()) return ReadInt64((*row)[0]);
      }
    }
    KO_TRY(auto rows, read("SELECT " + ReferencingKeysCount(path), {}));
    KO_TRY(auto row, QueryOneRow(std::move(rows)));
    KO_TRY(Value cell, Cell(row, 0));
    return ReadInt64(cell);
  }
};

// The others take the quoted path, resolved as the statements that use the
// table resolve it.
class PostgresCatalogue final : public CatalogueSQL {
 public:
  explicit PostgresCatalogue(const Dialect& dialect) : CatalogueSQL(dialect) {}

  CatalogueQuery Triggers(const IdentifierPath& p) const override {
    return {p.has_schema ? kPostgresTriggersSchema : kPostgresTriggers, PathArgs(p)};
  }
  CatalogueQuery Indexes(const IdentifierPath& p, const ServerFacts&) const override {
    if (p.has_schema) {
      return {fmt::format("{}n.nspname = $1 AND t.relname = $2 ORDER BY i.relname, ord.ordinality",
                          kPostgresIndexJoins),
              PathArgs(p)};
    }
    return {fmt::format("{}n.nspname = current_schema() AND t.relname = $1 ORDER BY i.relname, "
                        "ord.ordinality",
                        kPostgresIndexJoins),
            PathArgs(p)};
  }
  CatalogueQuery GeneratedColumns(const IdentifierPath&, const std::string& quoted) const override {
    return {kPostgresGenerated, {Value::Text(quoted)}};
  }
  CatalogueQuery Columns(const IdentifierPath&, const std::string& quoted) const override {
    return {kPostgresCatalogue, {Value::Text(quoted)}};
  }

  Result<void> ReadColumnType(std::span<const Value> cells, CatalogueColumn& c) const override {
    KO_TRY(c.Type, PostgresColumnType(cells));
    if (c.Collation.empty()) return {};
    KO_TRY(Value provider_cell, Cell(cells, 3));
    KO_TRY(Value locale_cell, Cell(cells, 4));
    KO_TRY(std::string provider, ReadText(provider_cell));
    KO_TRY(std::string locale, ReadText(locale_cell));
    c.BinaryCollation = PostgresOrdersByBytes(provider, locale);
    // "default" says nothing: the database's locale is what orders.
    if (c.Collation == "default") c.Collation = locale + " (the database default)";
    return {};
  }

  Result<WriteFacts> ReadWriteFacts(const CatalogueRead& read, const std::string& table,
                                    const IdentifierPath&, const ServerFacts&,
                                    const Strings& keys) const override {
    KO_TRY(dialect_.ValidateName(table, "table"));
    const std::set<std::string> key_set(keys.begin(), keys.end());
    if (key_set.empty() || key_set.size() != keys.size()) return WriteFacts{};
    const std::vector<Value> args{Value::Text(dialect_.QuoteIdentifierPath(table))};

    KO_TRY(auto table_rows, read(kPostgresWriteTable, args));
    KO_TRY(auto table_row, QueryOneRow(std::move(table_rows)));
    KO_TRY(Value plain_cell, Cell(table_row, 0));
    KO_TRY(int64_t plain_table, ReadInt64(plain_cell));

    KO_TRY(auto index_rows, read(kPostgresWriteIndexes, args));
    std::map<int64_t, std::pair<std::set<std::string>, bool>> unique;  // index -> columns, whole
    KO_TRY(ForEachRow(*index_rows, ([&](std::span<const Value> cells) -> Result<void> {
      KO_TRY(Value index_cell, Cell(cells, 0));
      KO_TRY(int64_t index, ReadInt64(index_cell));
      KO_TRY(Value whole_cell, Cell(cells, 1));
      KO_TRY(int64_t whole, ReadInt64(whole_cell));
      KO_TRY(Value column_cell, Cell(cells, 2));
      KO_TRY(std::string column, ReadText(column_cell));
      auto& entry = unique.try_emplace(index, std::set<std::string>{}, true).first->second;
      entry.first.insert(std::move(column));
      entry.second = entry.second && whole != 0;
      return {};
    })));
    bool key_index = false, other_index = false;
    for (const auto& [index, entry] : unique) {
      if (entry.first == key_set && entry.second) {
        key_index = true;
      } else {
        other_index = true;
      }
    }

    KO_TRY(auto column_rows, read(kPostgresWriteColumns, args));
    WriteFacts facts;
    bool columns_plain = true;
    size_t numeric_keys = 0;
    KO_TRY(ForEachRow(*column_rows, ([&](std::span<const Value> cells) -> Result<void> {
      KO_TRY(Value name_cell, Cell(cells, 0));
      KO_TRY(std::string name, ReadText(name_cell));
      KO_TRY(Value type_cell, Cell(cells, 1));
      KO_TRY(std::string type, ReadText(type_cell));
      int64_t flags[4] = {};  // numeric, generated, identity, no default
      for (size_t i = 0; i < 4; ++i) {
        KO_TRY(Value cell, Cell(cells, i + 2));
        KO_TRY(flags[i], ReadInt64(cell));
      }
      KO_TRY(Value default_cell, Cell(cells, 6));
      KO_TRY(std::string default_text, ReadText(default_cell));
      const bool is_key = key_set.contains(name);
      if (is_key && flags[0] != 0) ++numeric_keys;
      // A generated column is computed by each statement. An identity or a
      // sequence default numbers inserts in the order they run, except on
      // the key, which every insert writes.
      const bool computed_default =
          flags[2] != 0 || (flags[3] == 0 && !ConstantPostgresDefault(default_text));
      if (flags[1] != 0 || (!is_key && computed_default)) columns_plain = false;
      facts.cast_types.insert_or_assign(std::move(name), std::move(type));
      return {};
    })));

    facts.key_unique = key_index;
    facts.order_free = key_index && !other_index && plain_table != 0 && columns_plain &&
                       numeric_keys == key_set.size();
    if (!facts.order_free) facts.cast_types.clear();
    return facts;
  }
};

class SQLServerCatalogue final : public CatalogueSQL {
 public:
  explicit SQLServerCatalogue(const Dialect& dialect) : CatalogueSQL(dialect) {}

  CatalogueQuery Triggers(const IdentifierPath& p) const override {
    return {p.has_schema ? kSQLServerTriggersSchema : kSQLServerTriggers, PathArgs(p)};
  }
  CatalogueQuery Indexes(const IdentifierPath& p, const ServerFacts&) const override {
    if (p.has_schema) {
      return {fmt::format("SELECT i.name, {}, i.is_primary_key, ic.key_ordinal, c.name "
                          "{}s.name = @p1 AND t.name = @p2 ORDER BY i.name, ic.key_ordinal",
                          kSQLServerIndexUnique, kSQLServerIndexJoins),
              PathArgs(p)};
    }
    return {fmt::format("SELECT s.name, i.name, {}, i.is_primary_key, ic.key_ordinal, "
                        "c.name {}t.name = @p1 ORDER BY s.name, i.name, ic.key_ordinal",
                        kSQLServerIndexUnique, kSQLServerIndexJoins),
            PathArgs(p)};
  }
  CatalogueQuery GeneratedColumns(const IdentifierPath&, const std::string& quoted) const override {
    return {kSQLServerGenerated, {Value::Text(quoted)}};
  }
  CatalogueQuery Columns(const IdentifierPath&, const std::string& quoted) const override {
    return {kSQLServerCatalogue, {Value::Text(quoted)}};
  }
  bool NamesSchemaFirst(const IdentifierPath& path) const override { return !path.has_schema; }
  std::string_view StampedColumns() const override { return kSQLServerStamped; }

  Result<void> ReadColumnType(std::span<const Value> cells, CatalogueColumn& c) const override {
    KO_TRY(c.Type, SQLServerColumnType(cells));
    if (!c.Collation.empty()) c.BinaryCollation = SQLServerOrdersByBytes(c.Collation, c.Type.Base);
    return {};
  }
  bool LearnsWriteFacts() const override { return false; }
  Result<WriteFacts> ReadWriteFacts(const CatalogueRead&, const std::string&,
                                    const IdentifierPath&, const ServerFacts&,
                                    const Strings&) const override {
    return WriteFacts{};
  }
};

}  // namespace

Result<IndexColumnRow> CatalogueSQL::ReadIndexRow(std::span<const Value> cells,
                                                  const IdentifierPath& path) const {
  const size_t base = NamesSchemaFirst(path) ? 1 : 0;
  IndexColumnRow row;
  KO_TRY(Value name_cell, Cell(cells, base));
  KO_TRY(row.name, ReadText(name_cell));
  KO_TRY(Value unique_cell, Cell(cells, base + 1));
  KO_TRY(row.unique, ReadBool(unique_cell));
  KO_TRY(Value primary_cell, Cell(cells, base + 2));
  KO_TRY(row.primary, ReadBool(primary_cell));
  KO_TRY(Value position_cell, Cell(cells, base + 3));
  KO_TRY(ReadInt64(position_cell));
  KO_TRY(Value column_cell, Cell(cells, base + 4));
  KO_TRY(row.column, ReadText(column_cell));
  if (base == 1) {
    KO_TRY(Value schema_cell, Cell(cells, 0));
    KO_TRY(std::string schema, ReadText(schema_cell));
    row.name = schema + "." + row.name;
  }
  return row;
}

const CatalogueSQL& CatalogueSQL::Of(const Dialect& dialect) {
  static const MySQLCatalogue mysql(Dialect::MySQL());
  static const PostgresCatalogue postgres(Dialect::Postgres());
  static const SQLServerCatalogue sqlserver(Dialect::SQLServer());
  switch (dialect.id()) {
    case Dialect::Id::kMySQL:
      return mysql;
    case Dialect::Id::kSQLServer:
      return sqlserver;
    case Dialect::Id::kPostgres:
      break;
  }
  return postgres;
}

}  // namespace kelpotter::datasource
