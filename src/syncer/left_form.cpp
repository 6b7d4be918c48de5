// Values as the left column stores them: what a sync writes must read back
// as the value the compare saw on the right, whatever the two databases'
// types and spellings are.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "normalize/normalize.h"
#include "schema/compatibility.h"
#include "schema/filter.h"
#include "syncer/sync_internal.h"

namespace kelpotter::syncer::internal {

using datasource::Row;
using datasource::Value;

namespace {

bool Listed(const std::vector<std::string>& list, const std::string& normal) {
  for (const auto& c : list) {
    if (schema::NormalizeName(c) == normal) return true;
  }
  return false;
}

// The flag a value stands for: a boolean, or 0 and 1 as integers, BIT(1)
// bytes or bit text.
std::optional<bool> FlagOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool: return v.as_bool();
    case Value::Kind::kInt:
      if (v.as_int() == 0 || v.as_int() == 1) return v.as_int() == 1;
      return std::nullopt;
    case Value::Kind::kUint:
      if (v.as_uint() <= 1) return v.as_uint() == 1;
      return std::nullopt;
    case Value::Kind::kText:
    case Value::Kind::kBytes: {
      const std::string& s = v.as_text();
      if (s == "0" || s == std::string_view("\0", 1)) return false;
      if (s == "1" || s == "\x01") return true;
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// A bit string in PostgreSQL's text form, two bits or more: a flag is one.
bool IsBitText(const Value& v) {
  return v.kind() == Value::Kind::kText && v.as_text().size() > 1 &&
         v.as_text().find_first_not_of("01") == std::string::npos;
}

// n in "bit(n)"; 0 for any other declaration.
size_t DeclaredBits(const std::string& declared) {
  const std::string lower = base::ToLower(declared);
  if (!lower.starts_with("bit(")) return 0;
  size_t n = 0;
  for (size_t i = 4; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i) {
    n = n * 10 + static_cast<size_t>(lower[i] - '0');
  }
  return n;
}

bool IsFloatType(std::string_view normal) {
  return normal == "FLOAT" || normal == "DOUBLE" || normal == "REAL" || normal == "FLOAT4" ||
         normal == "FLOAT8";
}

// "2024-03-01 10:00:00.25": the wall clock of an instant at an offset.
std::string WallClockText(const base::Instant& t, int32_t offset) {
  base::Instant at = t;
  at.seconds += offset;
  at.offset = 0;
  at.zone = "UTC";
  base::Civil c = base::ToCivil(at);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, base::FractionText(t.nanos));
}

}  // namespace

std::vector<datasource::ColumnInfo> WithCatalogueNullability(
    std::vector<datasource::ColumnInfo> schema,
    const std::vector<datasource::CatalogueColumn>& catalogue) {
  for (auto& column : schema) {
    const std::string normal = schema::NormalizeName(column.Name);
    for (const auto& c : catalogue) {
      if (schema::NormalizeName(c.Name) == normal) column.Nullable = c.Nullable;
    }
  }
  return schema;
}

LeftForm::LeftForm(const std::vector<std::string>& left_names,
                   const std::vector<datasource::ColumnInfo>& left_schema,
                   const datasource::DatabaseRules& left_rules,
                   const diff::NormalizationRules& rules, bool empty_string_as_null,
                   size_t key_count,
                   const std::vector<datasource::CatalogueColumn>& left_catalogue) {
  using StoredFlag = datasource::DatabaseRules::StoredFlag;
  for (size_t i = 0; i < left_names.size(); ++i) {
    const std::string normal = schema::NormalizeName(left_names[i]);
    const datasource::ColumnInfo* info = nullptr;
    for (const auto& c : left_schema) {
      if (schema::NormalizeName(c.Name) == normal) info = &c;
    }
    if (info == nullptr) continue;
    const std::string type = schema::NormalizeType(info->DatabaseType);
    const auto family = schema::FamilyOf(type);
    Column col;
    col.place = i;
    col.name = left_names[i];
    col.type = info->DatabaseType;
    col.keep_blank = empty_string_as_null && !info->Nullable;
    if (Listed(rules.boolean_columns, normal)) {
      switch (left_rules.FlagStorage(type, family == schema::TypeFamily::kBoolean)) {
        case StoredFlag::kBoolean: col.flag = FlagForm::kBoolean; break;
        case StoredFlag::kBitText:
          col.flag = FlagForm::kBitText;
          for (const auto& c : left_catalogue) {
            if (schema::NormalizeName(c.Name) == normal) col.bits = DeclaredBits(c.Type.Text);
          }
          break;
        case StoredFlag::kInteger: col.flag = FlagForm::kInteger; break;
      }
    }
    col.finite_only = IsFloatType(type) && !left_rules.StoresNonFiniteFloats();
    col.bytes_as_text = family && family != schema::TypeFamily::kBinary;
    if (rules.timezones && Listed(rules.date_time_columns, normal) &&
        !Listed(rules.date_only_columns, normal)) {
      if (auto it = rules.timezones->find(normal); it != rules.timezones->end()) {
        col.zone = &it->second;
        col.zoneless =
            left_rules.DateTimesKeepNoOffset() || family == schema::TypeFamily::kText;
      }
    }
    // A key column is matched by "=" against the key a backup keeps: MariaDB
    // finds no DATE or DATETIME row by an instant's text with its "T" and
    // "Z", so the key is written in the column's own text from the start.
    if (left_rules.MatchesDatesByColumnText() && i < key_count &&
        (family == schema::TypeFamily::kDate || family == schema::TypeFamily::kDateTime) &&
        !col.zone) {
      col.key_text = family;
    }
    if (col.flag != FlagForm::kNone || col.finite_only || col.bytes_as_text || col.zone ||
        col.keep_blank || col.key_text) {
      columns_.push_back(std::move(col));
    }
  }
}

kelpotter::Result<void> LeftForm::Apply(Row& row) const {
  for (const Column& col : columns_) {
    if (col.place >= row.size()) continue;
    const Value& v = row.RawAt(col.place);
    if (v.is_null()) {
      // A blank text made NULL for the compare has kept its display text;
      // a NULL read from the database displays as "null".
      if (col.keep_blank && base::TrimSpace(row.DisplayAt(col.place)).empty()) {
        row.SetRawAt(col.place, Value::Text(row.DisplayAt(col.place)));
      }
      continue;
    }
    auto refuse = [&](std::string_view why) {
      return Fail(fmt::format("cannot write {} into column {} ({}) for key {}: {}",
                              base::Quote(datasource::FormatQueryValue(v)), base::Quote(col.name),
                              col.type, base::Quote(row.Key), why));
    };
    if (col.flag != FlagForm::kNone) {
      std::optional<bool> flag = FlagOf(v);
      if (col.flag == FlagForm::kInteger) {
        // A flag column takes 1 and 0; any other integer is its own value,
        // and a bit string (MariaDB's BIT(n)) the number its bits make.
        if (v.kind() == Value::Kind::kBool) row.SetRawAt(col.place, Value::Int(*flag ? 1 : 0));
        if (!flag && IsBitText(v)) {
          const std::string& s = v.as_text();
          const size_t first = std::min(s.find('1'), s.size());
          if (s.size() - first > 64) return refuse("the bit string has more than 64 bits");
          uint64_t n = 0;
          for (size_t i = first; i < s.size(); ++i) n = (n << 1) | (s[i] == '1' ? 1 : 0);
          row.SetRawAt(col.place, Value::Uint(n));
        }
        continue;
      }
      // PostgreSQL's BIT(n) holds bit strings, which go in as their text;
      // MariaDB's BIT(n) bytes as the n bits they end in.
      if (col.flag == FlagForm::kBitText && (!flag || col.bits > 1)) {
        if (IsBitText(v)) continue;
        if (flag && v.kind() != Value::Kind::kBytes) {
          row.SetRawAt(col.place,
                       Value::Text(std::string(col.bits - 1, '0') + (*flag ? "1" : "0")));
          continue;
        }
        if (v.kind() == Value::Kind::kBytes && col.bits > 0) {
          std::string bits;
          for (unsigned char c : v.as_bytes()) {
            for (int b = 7; b >= 0; --b) bits += ((c >> b) & 1) != 0 ? '1' : '0';
          }
          if (bits.size() < col.bits) bits.insert(0, col.bits - bits.size(), '0');
          const size_t extra = bits.size() - col.bits;
          if (bits.find('1') < extra) {
            return refuse(fmt::format("the column holds {} bits", col.bits));
          }
          row.SetRawAt(col.place, Value::Text(bits.substr(extra)));
          continue;
        }
      }
      if (!flag) return refuse("a boolean column holds only true and false (1 and 0)");
      row.SetRawAt(col.place, col.flag == FlagForm::kBoolean ? Value::Bool(*flag)
                                                             : Value::Text(*flag ? "1" : "0"));
      continue;
    }
    if (col.finite_only) {
      const bool finite = v.kind() == Value::Kind::kFloat64   ? std::isfinite(v.as_float64())
                          : v.kind() == Value::Kind::kFloat32 ? std::isfinite(v.as_float32())
                                                              : true;
      if (!finite) return refuse("this database stores no NaN or infinity in a float column");
    }
    if (col.zone) {
      KO_TRY(ToZone(col, row, refuse));
      continue;
    }
    if (col.key_text && v.kind() == Value::Kind::kInstant) {
      const base::Instant t = v.as_instant();
      row.SetRawAt(col.place, Value::Text(*col.key_text == schema::TypeFamily::kDate
                                              ? normalize::DateOnlyCanonicalOf(t).substr(2)
                                              : WallClockText(t, 0)));
      continue;
    }
    if (col.bytes_as_text && v.kind() == Value::Kind::kBytes) {
      row.SetRawAt(col.place, Value::Text(v.as_bytes()));
    }
  }
  return {};
}

template <typename Refuse>
kelpotter::Result<void> LeftForm::ToZone(const Column& col, Row& row, const Refuse& refuse) const {
  const Value& v = row.RawAt(col.place);
  // What the compare reads: an instant as it is, a zoneless text as a wall
  // clock of the column's zone.
  std::optional<base::Instant> moment;
  bool zoneless_text = false;
  if (v.kind() == Value::Kind::kInstant) {
    moment = v.as_instant();
  } else if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kBytes) {
    moment = normalize::ParseDateTimeInLocation(v.as_text(), col.zone);
    // The zone decides the moment only of a text without its own offset.
    auto as_utc = normalize::ParseDateTimeInLocation(v.as_text(), nullptr);
    zoneless_text = moment && as_utc && as_utc->seconds != moment->seconds;
  }
  if (!moment) return {};  // not a date: written as it is, compared as text
  if (!col.zoneless) {
    // The left column keeps the moment itself.
    if (zoneless_text) row.SetRawAt(col.place, Value::FromInstant(*moment));
    return {};
  }
  if (zoneless_text) return {};  // read back in the same zone
  const int32_t offset = col.zone->OffsetAt(moment->seconds);
  std::string wall = WallClockText(*moment, offset);
  // A wall clock of a repeated hour reads back as its first occurrence.
  auto back = normalize::ParseDateTimeInLocation(wall, col.zone);
  if (!back || back->seconds != moment->seconds) {
    return refuse(fmt::format("its wall clock {} in {} also names another moment, which the "
                              "column cannot tell apart",
                              wall, col.zone->name()));
  }
  row.SetRawAt(col.place, Value::Text(std::move(wall)));
  return {};
}

}  // namespace kelpotter::syncer::internal
