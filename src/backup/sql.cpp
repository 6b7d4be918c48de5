#include "backup/sql.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

#include "backup/durable_file.h"
#include "backup/internal.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/identifiers.h"

namespace kelpotter::backup {
namespace {

using datasource::Value;

const char* DialectName(Dialect d) {
  switch (d) {
    case Dialect::kMySQL: return "mysql";
    case Dialect::kSQLServer: return "sqlserver";
    case Dialect::kPostgres: break;
  }
  return "postgres";
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// A standard string where it is plain; otherwise E'...', whose escapes read
// the same whatever standard_conforming_strings is set to.
std::string PostgresText(std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c == '\\' || IsControl(c)) {
      plain = false;
      break;
    }
  }
  std::string out;
  out.reserve(s.size() + 4);
  if (!plain) out.push_back('E');
  out.push_back('\'');
  for (unsigned char c : s) {
    switch (c) {
      case '\'': out += "''"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (IsControl(c)) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('\'');
  return out;
}

// Quotes are doubled (read the same with and without NO_BACKSLASH_ESCAPES)
// and every backslash is escaped, so no stored text can end its literal.
std::string MySQLText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    switch (c) {
      case '\'': out += "''"; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\x1a': out += "\\Z"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// N'...' has no escapes: control characters are joined in as NCHAR(n).
// Joined pieces of a long text are widened to NVARCHAR(MAX) first, or the
// concatenation would stop at 4000 characters.
std::string SQLServerText(std::string_view s) {
  std::vector<std::string> pieces;
  std::string run;  // the text of the N'...' piece being gathered
  bool in_run = false;
  for (unsigned char c : s) {
    if (IsControl(c) && c != '\t') {
      if (in_run) pieces.push_back("N'" + run + "'");
      run.clear();
      in_run = false;
      pieces.push_back(fmt::format("NCHAR({})", static_cast<int>(c)));
      continue;
    }
    in_run = true;
    if (c == '\'') run.push_back('\'');
    run.push_back(static_cast<char>(c));
  }
  if (in_run || pieces.empty()) pieces.push_back("N'" + run + "'");
  if (pieces.size() == 1) return pieces[0];
  std::string out;
  if (s.size() > 4000) out = "CONVERT(NVARCHAR(MAX), N'') + ";
  out += base::Join(pieces, " + ");
  return out;
}

std::string BytesLiteral(Dialect d, std::string_view bytes) {
  switch (d) {
    case Dialect::kMySQL: return "X'" + Hex(bytes) + "'";
    case Dialect::kSQLServer: return "0x" + Hex(bytes);
    case Dialect::kPostgres: break;
  }
  return "E'\\\\x" + Hex(bytes) + "'";
}

// The row model carries the contents of binary columns as text. Bytes that
// are not UTF-8 (and, on PostgreSQL, a NUL, which no text column can hold)
// can only have come from such a column, and a string literal would change
// them on the way through the session's character set: they are written as
// the dialect's byte-string literal, which a binary column reads exactly.
std::string TextLiteral(Dialect d, std::string_view s) {
  if (!base::ValidUTF8(s) || (d == Dialect::kPostgres && s.find('\0') != std::string_view::npos)) {
    return BytesLiteral(d, s);
  }
  switch (d) {
    case Dialect::kMySQL: return MySQLText(s);
    case Dialect::kSQLServer: return SQLServerText(s);
    case Dialect::kPostgres: break;
  }
  return PostgresText(s);
}

Result<std::string> FloatLiteral(Dialect d, const Value& v) {
  bool single = v.kind() == Value::Kind::kFloat32;
  if (d == Dialect::kPostgres) {
    // Quoted, so the column's own type reads the digits: an unquoted
    // number is numeric and would compare with a real column as float8.
    double x = single ? internal::WidenFloat(v.as_float32()) : v.as_float64();
    if (std::isnan(x)) return std::string("'NaN'");
    if (std::isinf(x)) return std::string(x > 0 ? "'Infinity'" : "'-Infinity'");
    return "'" + internal::ShortestDouble(x) + "'";
  }
  // The exact double of the value in exponent form: a double literal, not
  // a decimal one, so that a FLOAT or REAL column compares equal with it
  // (both sides widen to double) and a decimal's digit limit never applies.
  double x = single ? static_cast<double>(v.as_float32()) : v.as_float64();
  if (!std::isfinite(x)) {
    return Fail(fmt::format("{} has no literal for the floating-point value {}", DialectName(d),
                            std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf")));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

std::string InstantLiteral(Dialect d, const base::Instant& t) {
  base::Instant utc = t.UTC();
  base::Civil c = base::ToCivil(utc);
  std::string frac = base::FractionText(utc.nanos);
  if (d == Dialect::kPostgres) {
    // PostgreSQL counts no year 0: year 0 is 1 BC.
    bool bc = c.year < 1;
    return fmt::format("'{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}+00{}'",
                       bc ? 1 - c.year : c.year, c.month, c.day, c.hour, c.minute, c.second,
                       frac, bc ? " BC" : "");
  }
  // SQL Server reads "YYYY-MM-DD hh:mm:ss" as a datetime by the session's
  // date format (month and day swap under some languages); with "T" the
  // form is ISO 8601 and read the same everywhere.
  char sep = d == Dialect::kSQLServer ? 'T' : ' ';
  return fmt::format("'{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}'", c.year, c.month, c.day, sep,
                     c.hour, c.minute, c.second, frac);
}

Error InTable(std::string_view table, const Error& err) {
  return Wrap(fmt::format("undo SQL for table {}", base::Quote(table)), err);
}

Error InColumn(std::string_view column, const Error& err) {
  return Wrap(fmt::format("column {}", base::Quote(column)), err);
}

// WHERE text over the key columns, or empty when one is missing.
Result<std::string> KeyWhere(Dialect d, const std::vector<std::string>& keys,
                             const Values& values) {
  if (keys.empty() || values.empty()) return std::string();
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = values.find(keys[i]);
    if (it == values.end()) return std::string();
    if (i > 0) out += " AND ";
    KO_TRY(std::string p, Predicate(d, keys[i], it->second));
    out += p;
  }
  return out;
}

Result<std::string> AllColumnsWhere(Dialect d, const Values& values) {
  std::string out;
  for (const auto& [column, value] : values) {
    if (!out.empty()) out += " AND ";
    KO_TRY(std::string p, Predicate(d, column, value));
    out += p;
  }
  return out;
}

Result<std::string> SetClause(Dialect d, const Values& before,
                              const std::vector<std::string>& keys) {
  std::set<std::string, std::less<>> key_set;
  for (const auto& k : keys) key_set.insert(base::TrimLower(k));
  std::string out;
  for (const auto& [column, value] : before) {
    if (key_set.contains(base::ToLower(column))) continue;
    KO_TRY(std::string name, QuoteIdentifierPath(d, column));
    auto lit = SQLLiteral(d, value);
    if (!lit) return Fail(InColumn(column, lit.error()));
    if (!out.empty()) out += ", ";
    out += name + " = " + *lit;
  }
  return out;
}

Result<std::string> SyncUndo(Dialect d, const Record& r) {
  if (r.Kind == "delete") return InsertStatement(d, r.Table, r.Before);
  if (r.Kind == "insert") {
    KO_TRY(std::string where, KeyWhere(d, r.KeyColumns, r.After));
    if (where.empty()) return DeleteOneRowStatement(d, r.Table, r.After);
    KO_TRY(std::string table, QuoteIdentifierPath(d, r.Table));
    return fmt::format("DELETE FROM {} WHERE {};", table, where);
  }
  if (r.Kind == "update") {
    KO_TRY(std::string set, SetClause(d, r.Before, r.KeyColumns));
    KO_TRY(std::string where, KeyWhere(d, r.KeyColumns, r.Before));
    if (where.empty()) {
      KO_TRY(where, KeyWhere(d, r.KeyColumns, r.After));
    }
    if (set.empty() || where.empty()) return std::string();
    KO_TRY(std::string table, QuoteIdentifierPath(d, r.Table));
    return fmt::format("UPDATE {} SET {} WHERE {};", table, set, where);
  }
  return std::string();
}

}  // namespace

Dialect DialectOf(std::string_view driver) {
  std::string d = base::TrimLower(driver);
  if (d == "mysql") return Dialect::kMySQL;
  if (d == "sqlserver") return Dialect::kSQLServer;
  return Dialect::kPostgres;
}

Result<std::string> QuoteIdentifierPath(Dialect d, std::string_view name) {
  std::string_view open = "\"", close = "\"";
  if (d == Dialect::kMySQL) {
    open = close = "`";
  } else if (d == Dialect::kSQLServer) {
    open = "[";
    close = "]";
  }
  std::string out;
  out.reserve(name.size() + 4);
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The quote character inside a name is not escaped: only plain
    // identifiers may stand inside the quotes at all.
    if (!config::IsIdentifierPart(part)) {
      return Fail(fmt::format("name {} is not a bare or dot-qualified identifier",
                              base::Quote(name)),
                  ErrorKind::kInvalidArgument);
    }
    out += open;
    out += part;
    out += close;
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

Result<std::string> SQLLiteral(Dialect d, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string("NULL");
    case Value::Kind::kBool:
      if (d == Dialect::kSQLServer) return std::string(v.as_bool() ? "1" : "0");
      return std::string(v.as_bool() ? "TRUE" : "FALSE");
    case Value::Kind::kInt:
      return std::to_string(v.as_int());
    case Value::Kind::kUint:
      return std::to_string(v.as_uint());
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64:
      return FloatLiteral(d, v);
    case Value::Kind::kText:
      return TextLiteral(d, v.as_text());
    case Value::Kind::kOther:
      return TextLiteral(d, v.as_other());
    case Value::Kind::kBytes:
      return BytesLiteral(d, v.as_bytes());
    case Value::Kind::kInstant:
      return InstantLiteral(d, v.as_instant());
  }
  return Fail("value of an unknown kind");
}

Result<std::string> Predicate(Dialect d, std::string_view column, const Value& v) {
  KO_TRY(std::string name, QuoteIdentifierPath(d, column));
  if (v.is_null()) return name + " IS NULL";
  auto lit = SQLLiteral(d, v);
  if (!lit) return Fail(InColumn(column, lit.error()));
  return name + " = " + *lit;
}

Result<std::string> InsertStatement(Dialect d, std::string_view table, const Values& values) {
  if (values.empty()) return std::string();
  KO_TRY(std::string quoted, QuoteIdentifierPath(d, table));
  std::string names, literals;
  for (const auto& [column, value] : values) {
    KO_TRY(std::string name, QuoteIdentifierPath(d, column));
    auto lit = SQLLiteral(d, value);
    if (!lit) return Fail(InColumn(column, lit.error()));
    if (!names.empty()) {
      names += ", ";
      literals += ", ";
    }
    names += name;
    literals += *lit;
  }
  // The override form keeps a GENERATED ALWAYS identity value, and is
  // accepted by every other PostgreSQL table.
  return fmt::format("INSERT INTO {} ({}) {}VALUES ({});", quoted, names,
                     d == Dialect::kPostgres ? "OVERRIDING SYSTEM VALUE " : "", literals);
}

Result<std::string> DeleteOneRowStatement(Dialect d, std::string_view table,
                                          const Values& values) {
  if (values.empty()) return std::string();
  KO_TRY(std::string quoted, QuoteIdentifierPath(d, table));
  KO_TRY(std::string where, AllColumnsWhere(d, values));
  switch (d) {
    case Dialect::kMySQL:
      return fmt::format("DELETE FROM {} WHERE {} LIMIT 1;", quoted, where);
    case Dialect::kSQLServer:
      return fmt::format("DELETE TOP (1) FROM {} WHERE {};", quoted, where);
    case Dialect::kPostgres:
      break;
  }
  // A row id alone is not unique across the partitions of a table.
  return fmt::format(
      "DELETE FROM {0} WHERE (tableoid, ctid) = (SELECT tableoid, ctid FROM {0} WHERE {1} "
      "LIMIT 1);",
      quoted, where);
}

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The end of a quoted run that starts at `open` (the quote itself) and in
// which a doubled closing quote stands for itself; `backslash` escapes the
// next character. npos when it never ends.
size_t QuotedEnd(std::string_view s, size_t open, char close, bool backslash) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    if (backslash && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] != close) continue;
    if (i + 1 < s.size() && s[i + 1] == close) {
      ++i;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

// The end of a block comment opened at `open`; PostgreSQL and SQL Server
// nest them, MySQL does not.
size_t BlockCommentEnd(std::string_view s, size_t open, bool nested) {
  int depth = 0;
  for (size_t i = open; i + 1 < s.size(); ++i) {
    if (s[i] == '/' && s[i + 1] == '*' && (nested || depth == 0)) {
      ++depth;
      ++i;
    } else if (s[i] == '*' && s[i + 1] == '/') {
      ++i;
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// PostgreSQL's $tag$ at i: the length of the tag with both "$", or 0.
size_t DollarTag(std::string_view s, size_t i) {
  if (i > 0 && IsWordChar(s[i - 1])) return 0;  // $ inside a name, or $1
  size_t j = i + 1;
  if (j < s.size() && s[j] >= '0' && s[j] <= '9') return 0;
  while (j < s.size() && IsWordChar(s[j])) ++j;
  if (j < s.size() && s[j] == '$') return j - i + 1;
  return 0;
}

}  // namespace

bool IsSingleStatement(Dialect d, std::string_view s) {
  const size_t npos = std::string_view::npos;
  bool ended = false;  // a ";" was seen outside quotes and comments
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    size_t end = npos;
    bool skipped = true;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-' &&
        (d != Dialect::kMySQL || i + 2 >= s.size() || s[i + 2] == ' ' || s[i + 2] == '\t')) {
      return true;  // the rest of the line is a comment
    }
    if (c == '#' && d == Dialect::kMySQL) return true;
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      end = BlockCommentEnd(s, i, d != Dialect::kMySQL);
      if (end == npos) return !ended;
      i = end;
      continue;
    }
    if (ended) return false;  // something after the statement's end
    switch (c) {
      case ';':
        ended = true;
        continue;
      case '\'': {
        // PostgreSQL reads backslash escapes only in E'' strings.
        bool escapes = d == Dialect::kMySQL ||
                       (d == Dialect::kPostgres && i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') &&
                        (i < 2 || !IsWordChar(s[i - 2])));
        end = QuotedEnd(s, i, '\'', escapes);
        break;
      }
      case '"':
        end = QuotedEnd(s, i, '"', d == Dialect::kMySQL);
        break;
      case '`':
        end = d == Dialect::kMySQL ? QuotedEnd(s, i, '`', false) : i;
        break;
      case '[':
        end = d == Dialect::kSQLServer ? QuotedEnd(s, i, ']', false) : i;
        break;
      case '$':
        if (d == Dialect::kPostgres) {
          if (size_t tag = DollarTag(s, i); tag > 0) {
            size_t close = s.find(s.substr(i, tag), i + tag);
            end = close == npos ? npos : close + tag - 1;
            break;
          }
        }
        end = i;
        break;
      default:
        skipped = false;
    }
    if (!skipped) continue;
    // An open quote runs to the end of the line: no statement ends there.
    if (end == npos) return true;
    i = end;
  }
  return true;
}

std::string SessionStatement(Dialect d) {
  if (d != Dialect::kMySQL) return "";
  // REPLACE keeps the rest of the session's mode (strictness included); the
  // comma it may leave behind is accepted by the server.
  return "SET NAMES utf8mb4, time_zone = '+00:00', "
         "sql_mode = REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '');";
}

namespace {
constexpr std::string_view kKeepIdentityHead = "EXEC sp_executesql N'SET IDENTITY_INSERT ";
}  // namespace

Result<std::string> KeepingIdentity(Dialect d, std::string_view table, const std::string& insert) {
  if (d != Dialect::kSQLServer || insert.empty()) return insert;
  KO_TRY(std::string quoted, QuoteIdentifierPath(d, table));
  std::string inner;
  inner.reserve(insert.size() + 16);
  for (char c : insert) {
    if (c == '\'') inner += '\'';
    inner += c;
  }
  return fmt::format("{}{} ON; {} SET IDENTITY_INSERT {} OFF;';", kKeepIdentityHead, quoted, inner,
                     quoted);
}

bool IsKeepIdentityInsert(std::string_view line) { return line.starts_with(kKeepIdentityHead); }

Result<std::string> UndoStatement(Dialect d, const Record& r) {
  Result<std::string> out;
  if (r.Mode == kModeSync) {
    out = SyncUndo(d, r);
  } else if (r.Mode == kModeDedupe) {
    out = r.Kind == "delete" ? InsertStatement(d, r.Table, r.Before) : std::string();
  } else {
    return Fail(fmt::format("unsupported SQL backup record mode {}", base::Quote(r.Mode)));
  }
  if (!out) return Fail(InTable(r.Table, out.error()));
  return out;
}

SQLWriter::SQLWriter(std::string_view path, std::string_view driver)
    : path_(base::TrimSpace(path)), driver_(base::TrimLower(driver)) {}
SQLWriter::~SQLWriter() = default;

std::unique_ptr<SQLWriter> NewSQLWriter(std::string_view path, std::string_view driver) {
  return std::make_unique<SQLWriter>(path, driver);
}

Result<void> SQLWriter::Write(const Record& full) {
  if (path_.empty()) return {};
  const Record& record = Writable(full);
  // Opened before the record is looked at: a record that yields no
  // statement still leaves the script behind, with its opening lines.
  if (!file_) {
    KO_TRY(file_, DurableFile::Create(path_));
    std::string head = SessionStatement(DialectOf(driver_));
    if (!head.empty()) head.push_back('\n');
    head += kSQLCommittedMark + std::string("0\n");
    KO_TRY(file_->Append(head));
  }
  KO_TRY(std::string statement, UndoStatement(DialectOf(driver_), record));
  if (base::TrimSpace(statement).empty()) return {};
  // A delete is undone by an insert, which must put back the identity
  // value the row had.
  if (record.Kind == "delete" && CarriesIdentity(record)) {
    KO_TRY(statement, KeepingIdentity(DialectOf(driver_), record.Table, statement));
  }
  KO_TRY(internal::CheckLineLength(record, statement.size()));
  statement.push_back('\n');
  return file_->Append(statement);
}

Result<void> SQLWriter::Sync() {
  if (!file_) return {};
  return file_->Sync();
}

Result<void> SQLWriter::MarkCommitted(int64_t batches) {
  if (!file_) return {};
  KO_TRY(file_->Append(kSQLCommittedMark + std::to_string(batches) + "\n"));
  return file_->Sync();
}

std::string SQLWriter::ExistingPath() const {
  if (path_.empty()) return "";
  if (file_ || PathExists(path_)) return path_;
  return "";
}

Result<void> SQLWriter::Close() {
  if (!file_) return {};
  auto file = std::move(file_);
  return file->Close();
}

}  // namespace kelpotter::backup
