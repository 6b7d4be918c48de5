/*
 * Turns two operator texts into ordered maps keyed by column, one holding zones and one holding
 * equivalence groups. Both parsers trim the text, cut it at ";" with the same splitter, read the
 * column list in front of the first separator and then the right-hand side. The first error leaves
 * the parser through KO_TRY, so the order of the steps decides which message an operator sees, and
 * no partly filled map is returned. Zone names pass a shape check before the lookup; equivalence
 * literals are expanded into canonical texts before groups are compared.
 */
#include "config/rules.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <exception>
#include <unordered_set>

#include "base/strings.h"
#include "config/identifiers.h"
#include "config/rules_internal.h"

namespace kelpotter::config {
namespace {

// Compares ASCII codes directly, so the result depends neither on the locale nor on whether char
// is signed.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "^([+-])(\d{2}):?(\d{2})$" read by hand: sign, two hour digits, an
// optional colon, two minute digits. Hours and minutes have no upper bound.
std::optional<int32_t> ParseOffset(std::string_view s) {
  // The length test comes first because the lines below index up to s[5] without further checks.
  if (s.size() != 5 && s.size() != 6) return std::nullopt;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  // Index of the first minute digit: 3 in "+0530", 4 in "+05:30".
  size_t m = 3;
  if (s.size() == 6) {
    if (s[3] != ':') return std::nullopt;
    m = 4;
  }
  if (!IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[m]) || !IsDigit(s[m + 1])) {
    return std::nullopt;
  }
  int32_t hours = (s[1] - '0') * 10 + (s[2] - '0');
  int32_t minutes = (s[m] - '0') * 10 + (s[m + 1] - '0');
  // "+25:99" gives 25 * 3600 + 99 * 60 = 95940. The largest input, 99:99, gives 362340, far inside
  // int32_t.
  int32_t offset = hours * 3600 + minutes * 60;
  return s[0] == '-' ? -offset : offset;
}

// Splits at every occurrence of sep, like base::Split, without copying.
template <typename F>
Result<void> ForEachPiece(std::string_view s, char sep, F&& f) {
  // A text with n separators gives n + 1 pieces, empty ones included: "a;" calls f with "a" and
  // then with "". The callers rely on this to report a trailing separator.
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // For the last piece npos is passed on as the length, which substr reads as "to the end". An
    // error from f ends the walk at once.
    KO_TRY(f(s.substr(start, pos == std::string_view::npos ? pos : pos - start)));
    if (pos == std::string_view::npos) return {};
    start = pos + 1;
  }
}

// Messages show the list without the operator's spacing: "a , b" becomes "a,b".
std::string JoinColumns(const std::vector<std::string>& columns) {
  return base::Join(columns, ",");
}

}  // namespace

namespace internal {

bool IsZoneNameShape(std::string_view name) {
  if (name.empty()) return false;
  // True while the current part has no character yet. The one flag catches empty parts as well as
  // a part that opens with "-", as in "a/-b".
  bool part_start = true;
  for (char c : name) {
    if (c == '/') {
      if (part_start) return false;  // leading "/" or "//"
      part_start = true;
      continue;
    }
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' ||
              c == '+' || (c == '-' && !part_start);
    if (!ok) return false;
    part_start = false;
  }
  return !part_start;  // no trailing "/"
}

Result<normalize::Location> LoadDateTimeLocation(std::string_view text) {
  std::string_view zone = base::TrimSpace(text);
  if (zone.empty()) {
    return Fail("datetime-timezone timezone is required");
  }
  if (base::EqualFold(zone, "utc")) return normalize::Location::UTC();
  if (base::EqualFold(zone, "local")) return normalize::Location::Local();
  // Offsets are tried before names because "+0530" also has the shape of a zone name and would
  // otherwise go to the lookup.
  if (auto offset = ParseOffset(zone)) {
    // The zone keeps the offset as it was written for its name, so "+0530" and "+05:30" stay
    // distinguishable there.
    return normalize::Location::Fixed(*offset, std::string(zone));
  }
  auto invalid = [&](std::string cause) {
    return FailWrap(fmt::format("datetime-timezone timezone {} is invalid", base::Quote(zone)),
                    Error(std::move(cause)));
  };
  if (!IsZoneNameShape(zone)) {
    return invalid(fmt::format("{} is not a time zone name", base::Quote(zone)));
  }
  // locate_zone reports an unknown name by throwing; the catch turns that into an error value with
  // the library's text as the cause.
  try {
    const date::time_zone* tz = date::locate_zone(zone);
    return normalize::Location::Named(tz, std::string(zone));
  } catch (const std::exception& e) {
    return invalid(e.what());
  }
}

std::vector<std::string> EquivalentLiteralCanonicals(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  // A blank literal stands for both the empty text and NULL, so it returns before the other
  // readings are tried.
  if (v.empty()) return {"s:", "<null>"};
  std::vector<std::string> out;
  // Keeps the first occurrence of a text and the order of the calls. A linear scan is enough for
  // the handful of texts that one literal yields.
  auto add = [&out](std::string text) {
    for (const auto& have : out) {
      if (have == text) return;
    }
    out.push_back(std::move(text));
  };
  add("s:" + normalize::TextCanonical(v));
  // The word null keeps its text reading too: "NULL" gives "s:NULL" and "<null>".
  if (base::EqualFold(v, "null") || v == "<null>") add("<null>");
  if (base::EqualFold(v, "true")) add("b:true");
  if (base::EqualFold(v, "false")) add("b:false");
  if (auto n = normalize::NumericCanonical(v)) add(std::move(*n));
  if (auto d = normalize::DateOnlyCanonical(v)) add(std::move(*d));
  // Read as UTC whatever zone rule the column has: the literal names one
  // instant, not a wall clock.
  if (auto t = normalize::DateTimeCanonical(v)) add(std::move(*t));
  return out;
}

// Both parsers take their map keys from here, so "Updated" and "updated" are one column to them.
std::string NormalizeEquivalentColumnName(std::string_view name) { return base::TrimLower(name); }

}  // namespace internal

Result<std::optional<DateTimeTimezoneMap>> ParseDateTimeTimezoneSpec(std::string_view text) {
  std::string_view spec = base::TrimSpace(text);
  if (spec.empty()) return std::optional<DateTimeTimezoneMap>();
  DateTimeTimezoneMap result;
  KO_TRY(ForEachPiece(spec, ';', [&](std::string_view raw) -> Result<void> {
    std::string_view mapping = base::TrimSpace(raw);
    if (mapping.empty()) {
      return Fail("datetime-timezone contains an empty mapping");
    }
    // Only the first "=" splits, so in "a=utc=x" the zone text is "utc=x", which then fails as a
    // zone.
    size_t eq = mapping.find('=');
    if (eq == std::string_view::npos) {
      return Fail("datetime-timezone must use column[,column]=timezone mappings");
    }
    KO_TRY(auto columns, ParseIdentifierList(mapping.substr(0, eq), "datetime-timezone"));
    KO_TRY(auto zone, internal::LoadDateTimeLocation(mapping.substr(eq + 1)));
    for (const auto& column : columns) {
      // try_emplace leaves an existing entry alone, and inserted tells the two cases apart. This
      // catches a column repeated in a later mapping; one repeated within a single list already
      // fails in ParseIdentifierList.
      auto [it, inserted] =
          result.try_emplace(internal::NormalizeEquivalentColumnName(column), zone);
      if (!inserted) {
        return Fail(
            fmt::format("datetime-timezone contains duplicate column {}", base::Quote(column)));
      }
    }
    return {};
  }));
  return std::optional<DateTimeTimezoneMap>(std::move(result));
}

Result<std::optional<EquivalentValueMap>> ParseEquivalentValueSpec(std::string_view text) {
  std::string_view spec = base::TrimSpace(text);
  if (spec.empty()) return std::optional<EquivalentValueMap>();
  EquivalentValueMap result;
  KO_TRY(ForEachPiece(spec, ';', [&](std::string_view raw) -> Result<void> {
    std::string_view rule = base::TrimSpace(raw);
    if (rule.empty()) {
      return Fail("equivalent-value contains an empty column rule");
    }
    // The first ":" ends the column list, so values may hold colons: "t:10:30=x" has the column t
    // and the value "10:30".
    size_t colon = rule.find(':');
    if (colon == std::string_view::npos) {
      return Fail(
          fmt::format("equivalent-value rule {} must use column[,column]:value=value syntax",
                      base::Quote(rule)));
    }
    KO_TRY(auto columns, ParseIdentifierList(rule.substr(0, colon), "equivalent-value"));
    const std::string joined = JoinColumns(columns);

    // Canonical text -> group name, over every group of this rule read so far.
    std::unordered_map<std::string, std::string> rule_groups;
    // Numbering restarts at 1 for each rule; the column key put in front later keeps the
    // identifiers of different rules apart.
    int group_count = 0;
    KO_TRY(ForEachPiece(rule.substr(colon + 1), '|', [&](std::string_view raw_group) -> Result<void> {
      std::string_view group = base::TrimSpace(raw_group);
      if (group.empty()) {
        return Fail(
            fmt::format("equivalent-value columns {} contain an empty group", base::Quote(joined)));
      }
      // Views into the operator's text, still untrimmed; the expansion below trims them.
      std::vector<std::string_view> values;
      (void)ForEachPiece(group, '=', [&](std::string_view v) -> Result<void> {
        values.push_back(v);
        return {};
      });
      if (values.size() < 2) {
        return Fail(
            fmt::format("equivalent-value group {} for columns {} must contain at least "
                        "two values",
                        base::Quote(group), base::Quote(joined)));
      }
      ++group_count;
      std::string name = fmt::format("group#{}", group_count);
      std::vector<std::string> texts;  // this group's texts, each once
      std::unordered_set<std::string> seen;
      for (std::string_view value : values) {
        for (auto& canonical : internal::EquivalentLiteralCanonicals(value)) {
          // rule_groups holds earlier groups only, since this group's texts are added after its
          // loop. A repeat inside one group is therefore accepted, while in "1=one|1.0=uno" the
          // shared "n:1" is refused.
          if (rule_groups.contains(canonical)) {
            return Fail(fmt::format("equivalent-value columns {} map {} into multiple groups",
                                    base::Quote(joined), base::Quote(base::TrimSpace(value))));
          }
          // insert copies the text into seen before the move empties it, so the two steps can't be
          // swapped.
          if (seen.insert(canonical).second) texts.push_back(std::move(canonical));
        }
      }
      // Counts canonical texts rather than literals: "x=x" leaves just "s:x" and is refused.
      if (texts.size() < 2) {
        return Fail(
            fmt::format("equivalent-value group {} for columns {} must resolve to at "
                        "least two distinct values",
                        base::Quote(group), base::Quote(joined)));
      }
      for (auto& t : texts) rule_groups.emplace(std::move(t), name);
      return {};
    }));

    for (const auto& column : columns) {
      std::string key = internal::NormalizeEquivalentColumnName(column);
      // Checked after all groups of the rule are read, so a bad group is reported ahead of a
      // repeated column.
      if (result.contains(key)) {
        return Fail(
            fmt::format("equivalent-value contains duplicate column {}", base::Quote(column)));
      }
      EquivalentValueGroups groups;
      groups.reserve(rule_groups.size());
      for (const auto& [canonical, group_name] : rule_groups) {
        // Each column gets its own copy, with identifiers such as "billdiscount:group#1". key is
        // still needed here and is moved only afterwards.
        groups.emplace(canonical, fmt::format("{}:{}", key, group_name));
      }
      result.emplace(std::move(key), std::move(groups));
    }
    return {};
  }));
  return std::optional<EquivalentValueMap>(std::move(result));
}

std::vector<std::string> EquivalentValueColumns(const EquivalentValueMap* map) {
  std::vector<std::string> out;
  if (map == nullptr) return out;
  out.reserve(map->size());
  // std::string orders by unsigned bytes, so the map's order is byte order.
  for (const auto& [column, groups] : *map) out.push_back(column);
  return out;
}

std::vector<std::string> EquivalentValueColumns(const std::optional<EquivalentValueMap>& map) {
  // Lends a pointer to the held map, or null for an empty optional, so both overloads share one
  // body.
  return EquivalentValueColumns(map ? &*map : nullptr);
}

}  // namespace kelpotter::config
