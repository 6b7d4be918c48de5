/*
 * Turns one line of a backup into a BackupRecord, or into an error a person can act on. Both entry
 * points at the bottom first have the line parsed into a JSON tree: a SAX handler builds it,
 * refuses repeated members and keeps oversized numbers as text. They then match member names in
 * lower case and pass each value to a reader that checks its type before storing it. Hex text
 * becomes bytes last, once the images and the list of byte columns have both been read.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/json.h"
#include "base/percent.h"
#include "base/strings.h"
#include "restore/internal.h"

namespace kelpotter::restore::internal {
namespace {

using base::json::Json;
using datasource::Value;

// Builds the document of the first JSON value of a line. Numbers that no
// 64-bit integer or finite double holds keep their text (as a string), so
// that no digit of a stored value is lost on the way back.
class FirstValueBuilder final : public nlohmann::json_sax<Json> {
 public:
  // Complete only when the parse returned true; after a failure it holds whatever was built up to
  // that point.
  Json root;
  std::string error;

  bool null() override { return Put(nullptr); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t& text) override {
    // The parser also comes here for integers beyond 64 bits: 18446744073709551616 has no point or
    // exponent, so its digits are kept as a string, while 1.5 stays a double.
    bool integral = text.find_first_of(".eE") == string_t::npos;
    if (integral || !std::isfinite(v)) return Put(text);
    return Put(v);
  }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t&) override { return Put(nullptr); }
  bool start_object(std::size_t) override { return Open(Json::object()); }
  // The name waits in key_ until its value arrives. A nested object may overwrite it freely,
  // because the slot of that object in its parent was made when it was opened.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& e) override {
    error = e.what();
    error_position = position;
    // 406 is the library's id for a number out of range, such as 1e999. The token and its position
    // let ParseFirstValue quote that number and try again; other errors leave overflow_token empty
    // and end the attempt for good.
    if (e.id == 406) {
      overflow_token = token;
      overflow_position = position;
    }
    return false;
  }

  std::size_t error_position = 0;
  std::string repeated;  // the member given twice, when that stopped the parse
  std::string overflow_token;  // a number no double holds, when that stopped the parse
  std::size_t overflow_position = 0;

 private:
  // Stores a value where the parse stands: as the root, at the end of the open array, or under
  // key_ in the open object. Returns its address, or null for a repeated member, which makes the
  // handler return false and stops the parser.
  Json* Place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      // Growing the array may move its earlier elements, but those are closed by now, so no
      // pointer on stack_ is left dangling.
      parent.push_back(std::move(v));
      return &parent.back();
    }
    if (parent.contains(key_)) {
      repeated = key_;
      return nullptr;
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  // A member given twice is refused: which of the two a record meant
  // cannot be told.
  bool Put(Json v) { return Place(std::move(v)) != nullptr; }
  bool Open(Json v) {
    Json* placed = Place(std::move(v));
    if (placed == nullptr) return false;
    stack_.push_back(placed);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  // The containers still open, innermost last. Empty means the next value is the root.
  std::vector<Json*> stack_;
  std::string key_;
};

std::string_view KindWord(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::null: return "null";
    // Signed, unsigned and floating numbers are separate types in the library and share this word.
    default: return "a number";
  }
}

Error WrongType(const Json& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("member {} must be {}, not {}", base::Quote(field), want, KindWord(v)));
}

// The parser's message without its library prefix ("[json.exception...] ")
// and without a line, which the caller names: a record is one line.
std::string ParseMessage(std::string message) {
  if (message.starts_with("[json.exception.")) {
    if (size_t close = message.find("] "); close != std::string::npos) message.erase(0, close + 2);
  }
  if (size_t at = message.find(" at line 1, column "); at != std::string::npos) {
    message.replace(at, std::string_view(" at line 1, column ").size(), " at column ");
  }
  return message;
}

Result<void> ReadText(const Json& v, std::string_view field, std::string& out) {
  // Null counts as absent: the field keeps the value it had.
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(WrongType(v, field, "a string"));
  out = v.get<std::string>();
  return {};
}

Result<void> ReadTexts(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(WrongType(v, field, "an array of strings"));
  out.clear();
  for (const auto& e : v) {
    // A null element becomes an empty string instead of being skipped, so the later elements keep
    // their positions.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) return Fail(WrongType(e, field, "an array of strings"));
    out.push_back(e.get<std::string>());
  }
  return {};
}

Value ToValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return Value::Null();
    case Json::value_t::boolean: return Value::Bool(v.get<bool>());
    case Json::value_t::number_integer: return Value::Int(v.get<int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      // The parser hands over non-negative integers as unsigned, so a plain 5 arrives here and
      // becomes an Int. Uint is left for values above 9223372036854775807.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::Int(static_cast<int64_t>(u));
      return Value::Uint(u);
    }
    case Json::value_t::number_float: return Value::Float64(v.get<double>());
    case Json::value_t::string: return Value::Text(v.get<std::string>());
    default: break;
  }
  // A nested object or array: the column holds JSON, and its text is what
  // the server reads back.
  return Value::Text(base::json::DumpCompact(v));
}

Result<void> ReadValues(const Json& v, std::string_view field, backup::Values& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(WrongType(v, field, "an object of column values"));
  for (const auto& [name, value] : v.items()) out.insert_or_assign(name, ToValue(value));
  return {};
}

// The parser refuses a number that overflows a double; such a number is
// kept as its text instead, by reading the line again with the number in
// quotes.
Result<Json> ParseFirstValue(std::string_view line) {
  std::string text(line);
  for (int attempt = 0;; ++attempt) {
    // A fresh builder for each attempt, since the last one holds a partial tree and its error.
    FirstValueBuilder builder;
    bool ok = false;
    // Strict: a record is the whole line. Text after it (a second record
    // whose line feed was lost, or anything else) would otherwise be
    // dropped unread.
    try {
      ok = Json::sax_parse(text.begin(), text.end(), &builder,
                           nlohmann::json::input_format_t::json, /*strict=*/true);
    } catch (const std::exception& e) {
      return Fail(ParseMessage(e.what()));
    }
    if (ok) return std::move(builder.root);
    // Tested first: a stop asked for by the handler itself does not go through parse_error, so
    // builder.error is empty here.
    if (!builder.repeated.empty()) {
      return Fail(fmt::format("member {} is given twice", base::Quote(builder.repeated)));
    }
    // The library gives trailing text no id of its own, so it is told apart by the wording of the
    // message.
    if (builder.error.find("expected end of input") != std::string::npos) {
      return Fail(fmt::format("text follows the record at column {}; a line holds one record",
                              builder.error_position));
    }
    const std::string& token = builder.overflow_token;
    // The position lies at the end of the refused number, so searching backwards from it finds
    // that number and not an equal one earlier in the line.
    size_t at = token.empty() ? std::string::npos
                              : text.rfind(token, builder.overflow_position);
    // Each attempt quotes one number, the first that overflows, so this bounds a line to 1000 of
    // them.
    if (at == std::string::npos || attempt >= 1000) {
      return Fail(builder.error.empty() ? std::string("invalid JSON") : ParseMessage(builder.error));
    }
    // {"a":1e999} becomes {"a":"1e999"}, which the next attempt reads as a string.
    text.replace(at, token.size(), "\"" + token + "\"");
  }
}

Result<void> ReadCount(const Json& v, std::string_view field, int64_t& out) {
  // An unsigned value above the int64_t range turns negative in the conversion and is refused too.
  // Unlike the text readers, this one does not accept null.
  if (!v.is_number_integer() || v.get<int64_t>() < 0) {
    return Fail(WrongType(v, field, "a count"));
  }
  out = v.get<int64_t>();
  return {};
}

// Fills the check fields of r. The table is taken from the check only when with_table is set; in a
// full record it comes from the record's own member, and a table inside the check is ignored like
// any unknown name.
Result<void> ReadCheck(const Json& v, BackupRecord& r, bool with_table) {
  if (!v.is_object()) return Fail(WrongType(v, "check", "an object"));
  for (const auto& [name, value] : v.items()) {
    std::string field = base::ToLower(name);
    if (field == "expect") {
      KO_TRY(ReadText(value, "expect", r.CheckExpect));
    } else if (field == "where") {
      KO_TRY(ReadText(value, "where", r.CheckWhere));
    } else if (field == "table" && with_table) {
      KO_TRY(ReadText(value, "table", r.Table));
    }
  }
  if (r.CheckExpect != backup::kExpectPresent && r.CheckExpect != backup::kExpectAbsent &&
      r.CheckExpect != backup::kExpectOne) {
    return Fail(fmt::format("member \"check\" expects {}, which is no after-image",
                            base::Quote(r.CheckExpect)));
  }
  if (base::TrimSpace(r.CheckWhere).empty()) {
    return Fail("member \"check\" has no where text");
  }
  // Set last, so that a record with this flag has a known expectation and a where text that is not
  // blank.
  r.HasCheck = true;
  return {};
}

// A byte string column's "\\x" hex text, as its bytes.
Result<void> DecodeBytes(backup::Values& values, const std::string& column) {
  auto it = values.find(column);
  // A column may be missing from one image or be null there; neither is an error.
  if (it == values.end() || it->second.is_null()) return {};
  const std::string* text = it->second.kind() == Value::Kind::kText ? &it->second.as_text() : nullptr;
  // The prefix guarantees at least two characters and the even length a partner for every digit,
  // so the size computed below cannot wrap and the loop cannot read past the end.
  if (text == nullptr || !text->starts_with("\\x") || text->size() % 2 != 0) {
    return Fail(fmt::format("column {} is named a byte string but holds no \\x hex text",
                            base::Quote(column)));
  }
  std::string bytes;
  bytes.reserve(text->size() / 2 - 1);
  for (size_t i = 2; i < text->size(); i += 2) {
    int hi = base::HexDigitValue((*text)[i]), lo = base::HexDigitValue((*text)[i + 1]);
    if (hi < 0 || lo < 0) {
      return Fail(fmt::format("column {} is named a byte string but holds no \\x hex text",
                              base::Quote(column)));
    }
    // "\\x4869" gives two bytes: 4 * 16 + 8 = 72 and 6 * 16 + 9 = 105, the text "Hi".
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  it->second = Value::FromBytes(std::move(bytes));
  return {};
}

}  // namespace

// Reads a check that stands alone on its line. Only the check fields and the table are filled, and
// the table is required because no surrounding record names it.
Result<BackupRecord> ParseCheckLine(std::string_view json) {
  KO_TRY(Json doc, ParseFirstValue(json));
  BackupRecord r;
  KO_TRY(ReadCheck(doc, r, true));
  if (base::TrimSpace(r.Table).empty()) return Fail("the check names no table");
  return r;
}

Result<BackupRecord> ParseBackupRecord(std::string_view line) {
  KO_TRY(Json doc, ParseFirstValue(line));
  BackupRecord r;
  // A line holding just null yields a record with its defaults, not an error.
  if (doc.is_null()) return r;
  if (!doc.is_object()) {
    return Fail(fmt::format("a backup record must be an object, not {}", KindWord(doc)));
  }
  std::vector<std::string> seen;
  for (const auto& [name, value] : doc.items()) {
    std::string field = base::ToLower(name);
    // The parser has already refused exact repeats; this catches names that differ in case, such
    // as "Mode" and "mode", which would otherwise fill the same field twice.
    if (std::find(seen.begin(), seen.end(), field) != seen.end()) {
      return Fail(fmt::format("member {} is given twice", base::Quote(name)));
    }
    seen.push_back(field);
    if (field == "mode") {
      KO_TRY(ReadText(value, "mode", r.Mode));
    } else if (field == "table") {
      KO_TRY(ReadText(value, "table", r.Table));
    } else if (field == "kind") {
      KO_TRY(ReadText(value, "kind", r.Kind));
    } else if (field == "key") {
      KO_TRY(ReadText(value, "key", r.Key));
    } else if (field == "key_columns") {
      KO_TRY(ReadTexts(value, "key_columns", r.KeyColumns));
    } else if (field == "before") {
      KO_TRY(ReadValues(value, "before", r.Before));
    } else if (field == "after") {
      KO_TRY(ReadValues(value, "after", r.After));
    } else if (field == "reason") {
      KO_TRY(ReadText(value, "reason", r.Reason));
    } else if (field == "group_columns") {
      KO_TRY(ReadTexts(value, "group_columns", r.GroupColumns));
    } else if (field == "bytes") {
      KO_TRY(ReadTexts(value, "bytes", r.Bytes));
    } else if (field == "check") {
      KO_TRY(ReadCheck(value, r, false));
    } else if (field == backup::kCommittedBatches) {
      KO_TRY(ReadCount(value, field, r.Batches));
    } else if (field == backup::kCommittingBatch) {
      KO_TRY(ReadCount(value, field, r.Batch));
    } else if (field == backup::kCommittingRecords) {
      KO_TRY(ReadCount(value, field, r.Records));
    }
  }
  // Done after the loop because the members may come in any order, and the images must be complete
  // before their columns are converted.
  for (const auto& column : r.Bytes) {
    KO_TRY(DecodeBytes(r.Before, column));
    KO_TRY(DecodeBytes(r.After, column));
  }
  return r;
}

}  // namespace kelpotter::restore::internal
