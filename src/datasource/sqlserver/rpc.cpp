#include "datasource/sqlserver/rpc.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "datasource/sqlserver/sqlserver.h"

namespace kelpotter::datasource::sqlserver {
namespace {

// Days from 1970-01-01 to 1900-01-01.
constexpr int64_t kDays1900 = -25567;
constexpr int64_t kTicksPerSecond = 10'000'000;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads the statement from the front, one expected piece at a time.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Take(std::string_view word) {
    if (!s_.starts_with(word)) return false;
    s_.remove_prefix(word.size());
    return true;
  }
  // One bracketed identifier, "]]" standing for "]"; the name without its
  // brackets into `name`.
  bool Bracketed(std::string* name) {
    if (!Take("[")) return false;
    std::string out;
    for (size_t i = 0; i < s_.size(); ++i) {
      if (s_[i] != ']') {
        out += s_[i];
      } else if (i + 1 < s_.size() && s_[i + 1] == ']') {
        out += ']';
        ++i;
      } else {
        s_.remove_prefix(i + 1);
        *name = std::move(out);
        return true;
      }
    }
    return false;
  }
  // A bracketed path, "[dbo].[t]", as written.
  bool Path(std::string* path) {
    const std::string_view start = s_;
    std::string part;
    do {
      if (!Bracketed(&part)) return false;
    } while (Take("."));
    *path = std::string(start.substr(0, start.size() - s_.size()));
    return true;
  }
  bool Param(int* n) {
    if (!Take("@p")) return false;
    size_t digits = 0;
    int v = 0;
    while (digits < s_.size() && digits < 6 && s_[digits] >= '0' && s_[digits] <= '9') {
      v = v * 10 + (s_[digits] - '0');
      ++digits;
    }
    if (digits == 0) return false;
    s_.remove_prefix(digits);
    *n = v;
    return true;
  }
  std::string_view rest() const { return s_; }

 private:
  std::string_view s_;
};

std::optional<Assignments> InsertAssignments(std::string_view statement) {
  Reader r(statement);
  Assignments out;
  if (!r.Take("INSERT INTO ") || !r.Path(&out.table) || !r.Take(" (")) return std::nullopt;
  do {
    std::string column;
    if (!r.Bracketed(&column)) return std::nullopt;
    out.columns.push_back({std::move(column), 0});
  } while (r.Take(", "));
  if (!r.Take(") VALUES (")) return std::nullopt;
  for (size_t i = 0; i < out.columns.size(); ++i) {
    if ((i > 0 && !r.Take(", ")) || !r.Param(&out.columns[i].param)) return std::nullopt;
  }
  if (!r.Take(")") || !(r.rest().empty() || r.rest().starts_with(";"))) return std::nullopt;
  return out;
}

std::optional<Assignments> UpdateAssignments(std::string_view statement) {
  Reader r(statement);
  Assignments out;
  if (!r.Take("UPDATE ") || !r.Path(&out.table) || !r.Take(" SET ")) return std::nullopt;
  do {
    AssignedColumn c;
    if (!r.Bracketed(&c.column) || !r.Take(" = ") || !r.Param(&c.param)) return std::nullopt;
    out.columns.push_back(std::move(c));
  } while (r.Take(", "));
  if (!r.Take(" WHERE ")) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Assignments> AssignedColumns(std::string_view sql) {
  if (sql.starts_with("UPDATE ")) return UpdateAssignments(sql);
  // The insert stands first or after the statements that allow an
  // identity value ("SET IDENTITY_INSERT [t] ON; INSERT INTO ...").
  for (size_t at = 0;;) {
    if (auto found = InsertAssignments(sql.substr(at))) return found;
    at = sql.find("; ", at);
    if (at == std::string_view::npos) return std::nullopt;
    at += 2;
  }
}

std::string_view ParamType(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool: return "BIT";
    case Value::Kind::kInt: return "BIGINT";
    case Value::Kind::kUint:
      return v.as_uint() <= static_cast<uint64_t>(INT64_MAX) ? "BIGINT" : "DECIMAL(20,0)";
    case Value::Kind::kFloat32: return "REAL";
    case Value::Kind::kFloat64: return "FLOAT";
    case Value::Kind::kBytes: return "VARBINARY(MAX)";
    case Value::Kind::kInstant: return "DATETIMEOFFSET(7)";
    case Value::Kind::kNull:
    case Value::Kind::kText:
    case Value::Kind::kOther: return "NVARCHAR(MAX)";
  }
  return "NVARCHAR(MAX)";
}

bool IsEmptyNonNull(const Value& v) {
  return (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes ||
          v.kind() == Value::Kind::kOther) &&
         (v.kind() == Value::Kind::kOther ? v.as_other().empty() : v.as_text().empty());
}

RpcCall BuildRpcCall(std::string_view sql, std::span<const Value> args) {
  RpcCall call;
  std::string preamble;
  for (size_t i = 0; i < args.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    if (i > 0) call.declarations += ", ";
    call.declarations += fmt::format("@p{} {}", n, ParamType(args[i]));
    if (IsEmptyNonNull(args[i])) {
      preamble += fmt::format("SET @p{} = {}; ", n,
                              args[i].kind() == Value::Kind::kBytes ? "0x" : "N''");
    }
  }
  call.statement = preamble;
  call.statement += sql;
  return call;
}

std::string FormatDateTimeOffset(const Instant& t) {
  // The wall clock in the instant's own offset, as the server reads it back.
  const int64_t local = t.seconds + t.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t y;
  int m, d;
  base::CivilFromDays(days, &y, &m, &d);
  const int off = t.offset / 60;
  const int aoff = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:07} {}{:02}:{:02}", y, m, d,
                     secs / 3600, secs / 60 % 60, secs % 60, t.nanos / 100, off < 0 ? '-' : '+',
                     aoff / 60, aoff % 60);
}

std::string UintText(uint64_t u) { return fmt::format("{}", u); }

Instant InstantFromDateTimeAll(int32_t days, uint64_t ticks, int16_t offset_minutes,
                               bool has_offset) {
  Instant t;
  const int64_t whole = static_cast<int64_t>(ticks / kTicksPerSecond);
  t.seconds = (kDays1900 + days) * 86400 + whole;
  t.nanos = static_cast<int32_t>((ticks % kTicksPerSecond) * 100);
  if (has_offset) {
    t.offset = offset_minutes * 60;
    // No zone name travels with the value: a zone without an abbreviation.
    t.zone = offset_minutes == 0 ? "UTC" : "";
  }
  return t;
}

Instant InstantFromDateTime(int32_t days, int32_t three_hundredths) {
  Instant t;
  // 1/300 s rounded to the nearest 100 ns keeps .003/.007 as the server
  // shows them (.0033333, .0066667).
  const int64_t ticks = (static_cast<int64_t>(three_hundredths) * kTicksPerSecond + 150) / 300;
  t.seconds = (kDays1900 + days) * 86400 + ticks / kTicksPerSecond;
  t.nanos = static_cast<int32_t>((ticks % kTicksPerSecond) * 100);
  return t;
}

Instant InstantFromSmallDateTime(uint16_t days, uint16_t minutes) {
  Instant t;
  t.seconds = (kDays1900 + days) * 86400 + static_cast<int64_t>(minutes) * 60;
  return t;
}

std::string TimeText(uint64_t ticks, int scale) {
  const uint64_t secs = ticks / kTicksPerSecond;
  std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (scale > 0) {
    if (scale > 7) scale = 7;
    std::string frac = fmt::format("{:07}", ticks % kTicksPerSecond);
    out += "." + frac.substr(0, static_cast<size_t>(scale));
  }
  return out;
}

DateTimeAllParts PartsFromInstant(const Instant& t) {
  DateTimeAllParts p;
  const int64_t days = FloorDiv(t.seconds, 86400);
  const int64_t secs = t.seconds - days * 86400;
  p.days = static_cast<int32_t>(days - kDays1900);
  p.ticks = static_cast<uint64_t>(secs) * kTicksPerSecond + static_cast<uint64_t>(t.nanos / 100);
  p.offset_minutes = static_cast<int16_t>(t.offset / 60);
  return p;
}

std::string TypeKeyword(std::string_view declaration) {
  std::string_view s = base::TrimSpace(declaration);
  s = s.substr(0, s.find('('));
  return base::ToUpper(base::TrimSpace(s));
}

const char kSessionSetup[] =
    "SET ANSI_NULLS ON; SET ANSI_WARNINGS ON; SET ANSI_PADDING ON; "
    "SET CONCAT_NULL_YIELDS_NULL ON; SET QUOTED_IDENTIFIER ON; SET ARITHABORT ON; "
    "SET ANSI_NULL_DFLT_ON ON; SET IMPLICIT_TRANSACTIONS OFF; SET DATEFORMAT ymd; "
    "SET NOCOUNT OFF; SET NUMERIC_ROUNDABORT OFF; SET XACT_ABORT OFF";

namespace {
std::string QuoteParts(std::string_view name) {
  std::string out;
  for (const auto& part : base::Split(name, ".")) {
    if (!out.empty()) out += ".";
    out += "[";
    for (char c : part) out += c == ']' ? std::string("]]") : std::string(1, c);
    out += "]";
  }
  return out;
}
}  // namespace

std::string DeferredInsertSQL(const std::string& table, const std::vector<std::string>& columns,
                              bool keep_identity) {
  const std::string target = QuoteParts(table);
  std::string cols, marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) cols += ", ", marks += ", ";
    cols += QuoteParts(columns[i]);
    marks += fmt::format("@p{}", i + 1);
  }
  std::string insert = fmt::format("INSERT INTO {} ({}) VALUES ({})", target, cols, marks);
  if (!keep_identity) return insert;
  // The statement runs in sp_executesql's own scope, whose end turns
  // IDENTITY_INSERT off again should the insert fail.
  return fmt::format("SET IDENTITY_INSERT {0} ON; {1}; SET IDENTITY_INSERT {0} OFF", target, insert);
}

}  // namespace kelpotter::datasource::sqlserver
