/*
 * Decides from two type names whether columns are compatible and which special comparison fits
 * them. The tests that take names as reported reduce them with NormalizeType, look the result up
 * in one constant table through FamilyOf and then combine the two families. A name outside the
 * table has no family and fails the family tests, so only equality of normal names can make it
 * compatible. FamilyOf, SameFamily and IsTemporalTextCompatible do no reduction themselves, so
 * their callers have to do it first.
 */
#include "schema/compatibility.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace kelpotter::schema {
namespace {

using enum TypeFamily;

// The size must follow the entries: one too many does not compile, while one too few leaves an
// entry with an empty name and the first enumerator, which would make FamilyOf("") an integer.
constexpr std::array<std::pair<std::string_view, TypeFamily>, 57> kFamilies{{
    {"INT", kInteger},          {"BIGINT", kInteger},       {"TINYINT", kInteger},
    {"INTEGER", kInteger},      {"SMALLINT", kInteger},     {"MEDIUMINT", kInteger},
    {"INT UNSIGNED", kInteger}, {"UNSIGNED INT", kInteger}, {"INT2", kInteger},
    {"INT4", kInteger},         {"INT8", kInteger},         {"UNSIGNED TINYINT", kInteger},
    {"UNSIGNED SMALLINT", kInteger}, {"UNSIGNED MEDIUMINT", kInteger},
    {"UNSIGNED BIGINT", kInteger},
    {"REAL", kNumeric},         {"FLOAT", kNumeric},        {"MONEY", kNumeric},
    {"DOUBLE", kNumeric},       {"NUMERIC", kNumeric},      {"DECIMAL", kNumeric},
    {"SMALLMONEY", kNumeric},   {"FLOAT4", kNumeric},       {"FLOAT8", kNumeric},
    {"CHAR", kText},            {"TEXT", kText},            {"NCHAR", kText},
    {"NTEXT", kText},           {"VARCHAR", kText},         {"NVARCHAR", kText},
    {"TINYTEXT", kText},        {"LONGTEXT", kText},        {"MEDIUMTEXT", kText},
    {"BPCHAR", kText},          {"ENUM", kText},
    {"DATE", kDate},
    {"DATETIME", kDateTime},    {"DATETIME2", kDateTime},   {"TIMESTAMP", kDateTime},
    {"TIMESTAMPTZ", kDateTime}, {"SMALLDATETIME", kDateTime},
    {"BOOL", kBoolean},         {"BOOLEAN", kBoolean},      {"BIT", kBoolean},
    {"UUID", kUuid},            {"UNIQUEIDENTIFIER", kUuid},
    {"BYTEA", kBinary},         {"BINARY", kBinary},        {"VARBINARY", kBinary},
    {"BLOB", kBinary},          {"TINYBLOB", kBinary},      {"MEDIUMBLOB", kBinary},
    {"LONGBLOB", kBinary},      {"IMAGE", kBinary},
    {"JSON", kJson},            {"JSONB", kJson},
    {"TIME", kTime},
}};

// MariaDB and MySQL have no boolean type: BOOLEAN is TINYINT(1), and the
// client reports it as TINYINT.
constexpr std::string_view kFlagInteger = "TINYINT";

// A boolean against a TINYINT flag column, a UUID or a JSON document
// against the text that spells it: different families holding the same
// values. Both arguments in normal form.
bool HoldsSameValues(std::string_view left, std::string_view right) {
  // The rule is written for one order of the arguments and tried in both. The flag test looks at
  // the name and not the family, so BOOL against TINYINT passes while BOOL against INT does not.
  auto one_way = [](std::string_view a, std::string_view b) {
    auto fa = FamilyOf(a);
    auto fb = FamilyOf(b);
    return (fa == kBoolean && b == kFlagInteger) ||
           ((fa == kUuid || fa == kJson) && fb == kText);
  };
  return one_way(left, right) || one_way(right, left);
}

bool IsOneOf(std::optional<TypeFamily> f, std::initializer_list<TypeFamily> set) {
  // A type without a family is in no set, and the dereference below needs a value.
  if (!f) return false;
  for (TypeFamily x : set) {
    if (*f == x) return true;
  }
  return false;
}

}  // namespace

std::string NormalizeType(std::string_view type) {
  std::string upper = base::ToUpper(base::TrimSpace(type));
  // The view points into upper, so the result is copied out before upper goes away.
  std::string_view view = upper;
  if (size_t paren = view.find('('); paren != std::string_view::npos) view = view.substr(0, paren);
  return std::string(base::TrimSpace(view));
}

std::optional<TypeFamily> FamilyOf(std::string_view normal_type) {
  for (const auto& [name, family] : kFamilies) {
    if (name == normal_type) return family;
  }
  return std::nullopt;
}

bool SameFamily(std::string_view left, std::string_view right) {
  auto l = FamilyOf(left);
  // Two empty optionals compare equal, so without the first test YEAR and INTERVAL would count as
  // one family.
  return l && l == FamilyOf(right);
}

bool IsTemporalTextCompatible(std::string_view left, std::string_view right) {
  auto l = FamilyOf(left);
  auto r = FamilyOf(right);
  return (l == kText && IsOneOf(r, {kDate, kDateTime})) ||
         (r == kText && IsOneOf(l, {kDate, kDateTime}));
}

bool TypesCompatible(std::string_view left, std::string_view right, bool strict) {
  std::string l = NormalizeType(left);
  std::string r = NormalizeType(right);
  // This comes before any family lookup, so types outside the table, such as YEAR on both sides,
  // are compatible even in strict mode. Lengths are already cut off: VARCHAR(10) equals
  // varchar(20) here.
  if (l == r) return true;
  if (strict) return false;
  return IsTemporalTextCompatible(l, r) || SameFamily(l, r) || HoldsSameValues(l, r);
}

bool IsNumericComparable(std::string_view left, std::string_view right) {
  return IsOneOf(FamilyOf(NormalizeType(left)), {kInteger, kNumeric}) &&
         IsOneOf(FamilyOf(NormalizeType(right)), {kInteger, kNumeric});
}

bool IsDateOnlyComparable(std::string_view left, std::string_view right) {
  std::string l = NormalizeType(left);
  std::string r = NormalizeType(right);
  // The test for "DATE" leaves DATETIME against TEXT, or two texts, to IsDateTimeComparable, so no
  // pair passes both.
  return IsOneOf(FamilyOf(l), {kDate, kDateTime, kText}) &&
         IsOneOf(FamilyOf(r), {kDate, kDateTime, kText}) && (l == "DATE" || r == "DATE");
}

bool IsDateTimeComparable(std::string_view left, std::string_view right) {
  return IsOneOf(FamilyOf(NormalizeType(left)), {kDateTime, kText}) &&
         IsOneOf(FamilyOf(NormalizeType(right)), {kDateTime, kText});
}

namespace {

// One side of the family, the other of the family or holding its values.
bool OfFamilyOrItsValues(std::string_view left, std::string_view right, TypeFamily family) {
  std::string l = NormalizeType(left);
  std::string r = NormalizeType(right);
  auto fl = FamilyOf(l);
  auto fr = FamilyOf(r);
  // Without this, INT against INT would pass the boolean test below as an equal pair, and so would
  // two types without a family.
  if (fl != family && fr != family) return false;
  return fl == fr || HoldsSameValues(l, r);
}

}  // namespace

bool IsBooleanComparable(std::string_view left, std::string_view right) {
  return OfFamilyOrItsValues(left, right, kBoolean);
}

bool IsUuidComparable(std::string_view left, std::string_view right) {
  return OfFamilyOrItsValues(left, right, kUuid);
}

bool IsJsonComparable(std::string_view left, std::string_view right) {
  return OfFamilyOrItsValues(left, right, kJson);
}

bool IsTimeComparable(std::string_view left, std::string_view right) {
  // An empty optional is unequal to kTime, so an unlisted name such as TIMETZ fails.
  return FamilyOf(NormalizeType(left)) == kTime && FamilyOf(NormalizeType(right)) == kTime;
}

}  // namespace kelpotter::schema
