/*
 * Answers SQL Server requests from rows held in memory, so that statements can run against one
 * table without a server. A request's text is matched against a chain of known statement shapes,
 * first match wins, and string helpers cut the names, parameters and literals out of it. Data
 * reaches the table directly or through staging tables that a SELECT INTO creates, a bulk load or
 * INSERT fills, and a joined INSERT, UPDATE or DELETE then applies. The handlers of one table
 * share its state under one mutex: rows, stages, the transaction's saved copy and the
 * per-connection settings. A statement that no branch answers goes to the fallback handler after
 * the lock is released.
 */
#include "datasource/sqlserver/testing/tds_table.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

namespace kelpotter::datasource::sqlserver::testing {
namespace {

// Folds A to Z and leaves every other byte alone, so the bytes of a multi-byte UTF-8 character
// stay intact and the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text between `from` and the next `to` after it; empty when absent.
std::string Between(std::string_view t, std::string_view from, std::string_view to) {
  // A caller cannot tell an absent mark from an empty stretch, as both give "". From "SELECT [a]
  // FROM t" the marks "SELECT " and " FROM " give "[a]".
  const size_t a = t.find(from);
  if (a == std::string_view::npos) return "";
  const size_t b = t.find(to, a + from.size());
  if (b == std::string_view::npos) return "";
  return std::string(t.substr(a + from.size(), b - a - from.size()));
}

// "[a], [b]" or "target.[a] = stage.[a], ..." gives a, b: every bracketed
// name, each once, in order.
std::vector<std::string> Names(std::string_view s) {
  std::vector<std::string> out;
  // After a name the scan goes on behind its closing bracket, so a "[" inside a name does not
  // start another one. Dropping repeats is what turns the SET list "target.[a] = stage.[a]" into
  // the single name a.
  for (size_t at = s.find('['); at != std::string_view::npos; at = s.find('[', at + 1)) {
    const size_t end = s.find(']', at);
    if (end == std::string_view::npos) break;
    std::string name(s.substr(at + 1, end - at - 1));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    at = end;
  }
  return out;
}

// "#ko_ins_123" from the text after `lead`.
std::string StageName(std::string_view t, std::string_view lead) {
  // Each lead ends in "#ko_", and the 4 taken off its length puts those characters back into the
  // result. With the lead "FROM [#ko_" (10 characters) and the text "FROM [#ko_ins_12]", b stops
  // at 16, and the 10 characters from position 6 give "#ko_ins_12".
  const size_t a = t.find(lead);
  if (a == std::string_view::npos) return "";
  size_t b = a + lead.size();
  while (b < t.size() && t[b] != ']' && t[b] != ' ' && t[b] != ')') ++b;
  return std::string(t.substr(a + lead.size() - 4, b - a - lead.size() + 4));
}

// The value of a statement parameter, "@p3"; an empty value assigned at the
// head of the statement is the empty text.
Cell Arg(const Request& r, const std::string& name) {
  // The assignment at the head wins over the parameter list. The " = " after the name keeps @p1
  // from being found in an assignment to @p10. A parameter that is in neither place throws, while
  // a null parameter comes back as an empty Cell.
  const std::string t = r.Text();
  if (t.find("SET " + name + " = N''") != std::string::npos ||
      t.find("SET " + name + " = 0x") != std::string::npos) {
    return std::string();
  }
  for (const Param& p : r.params) {
    if (p.name == name) return p.value;
  }
  throw std::runtime_error("no parameter " + name);
}

// "[a] = @p1 AND [b] = @p2" as (column, parameter) pairs.
std::vector<std::pair<std::string, std::string>> Assignments(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t at = s.find('['); at != std::string_view::npos; at = s.find('[', at + 1)) {
    const size_t end = s.find(']', at);
    // When no "]" was found, this search starts at npos and finds nothing as well, so one test
    // below covers both cases.
    const size_t p = s.find("@p", end);
    if (end == std::string_view::npos || p == std::string_view::npos) break;
    size_t q = p + 2;
    while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
    out.emplace_back(std::string(s.substr(at + 1, end - at - 1)), std::string(s.substr(p, q - p)));
    // Stops on the parameter's last digit, because the loop's own step adds one. "[a] = @p1 AND
    // [b] = @p12" gives (a, @p1) and (b, @p12).
    at = q - 1;
  }
  return out;
}

// The (target column, stage column) pairs that a join condition compares,
// "target.[a] = stage.[a] AND (target.[v] = stage.[ko_before_1] OR ...)"
// giving (a, a) and (v, ko_before_1), each pair once.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  // Each target column is paired with the next stage column after it. An OR branch that names the
  // same two columns again gives the same pair, which is dropped. The comparison itself needs no
  // such branch for nulls, since CompareKey takes two nulls as equal.
  for (size_t at = s.find("target.["); at != std::string_view::npos; at = s.find("target.[", at + 1)) {
    const size_t end = s.find(']', at);
    const size_t st = s.find("stage.[", end);
    if (end == std::string_view::npos || st == std::string_view::npos) break;
    const size_t st_end = s.find(']', st);
    // 8 and 7 are the lengths of "target.[" and "stage.[", so both names come out without their
    // brackets.
    std::pair<std::string, std::string> p(std::string(s.substr(at + 8, end - at - 8)),
                                          std::string(s.substr(st + 7, st_end - st - 7)));
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}

// The items of a select list, split at the commas outside parentheses.
std::vector<std::string> SelectItems(std::string_view list) {
  std::vector<std::string> out;
  // The depth keeps a comma inside a call such as CONVERT(INT, [a]) from ending the item.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '(') ++depth;
    if (list[i] == ')') --depth;
    if (list[i] == ',' && depth == 0) {
      out.emplace_back(list.substr(start, i - start));
      start = i + 1;
      while (start < list.size() && list[start] == ' ') ++start;
    }
  }
  // The last item has no comma behind it and is added here, so an empty list gives one empty item.
  out.emplace_back(list.substr(start));
  return out;
}

// One SET IDENTITY_INSERT of a request: where it stands, the table as it
// names it, ON or OFF, and the object that an IF OBJECTPROPERTY(OBJECT_ID(
// N'...'), 'TableHasIdentity') = 1 guard before it asks about.
struct IdentitySet {
  // Compared with the position of an INSERT in the same text, so that a SET written after the
  // INSERT has no bearing on it.
  size_t at = 0;
  std::string table;
  bool on = false;
  std::optional<std::string> guard;
};

// Collects the SETs in text order, which identity_at relies on when it stops at the first one past
// its limit. A SET whose table name has no blank after it ends the scan.
std::vector<IdentitySet> IdentitySets(std::string_view t) {
  static constexpr std::string_view kSet = "SET IDENTITY_INSERT ";
  static constexpr std::string_view kGuard = "IF OBJECTPROPERTY(OBJECT_ID(N'";
  static constexpr std::string_view kGuardEnd = "'), 'TableHasIdentity') = 1 ";
  std::vector<IdentitySet> out;
  for (size_t at = t.find(kSet); at != std::string_view::npos; at = t.find(kSet, at + 1)) {
    IdentitySet s;
    s.at = at;
    const size_t name = at + kSet.size();
    const size_t end = t.find(' ', name);
    if (end == std::string_view::npos) break;
    s.table = std::string(t.substr(name, end - name));
    s.on = t.substr(end).starts_with(" ON");
    // The nearest guard head before the SET counts only if the guard's closing text stands
    // directly in front of the SET. Without that test an unguarded SET would take over the guard
    // of an earlier statement.
    const size_t g = t.rfind(kGuard, at);
    if (g != std::string_view::npos && at >= kGuardEnd.size() &&
        t.substr(at - kGuardEnd.size(), kGuardEnd.size()) == kGuardEnd) {
      const size_t from = g + kGuard.size();
      s.guard = std::string(t.substr(from, at - kGuardEnd.size() - from));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Orders nulls first and takes two nulls as equal, unlike SQL's "=". Two cells that both read as
// numbers to their last character compare by value, so "10" comes after "9" and "1.0" equals "1".
// Other pairs compare by their bytes, so case matters here, which it does not in Condition's text
// comparison.
int CompareKey(const Cell& a, const Cell& b) {
  if (!a || !b) return !a && !b ? 0 : !a ? -1 : 1;
  char* ea = nullptr;
  char* eb = nullptr;
  const long double x = std::strtold(a->c_str(), &ea);
  const long double y = std::strtold(b->c_str(), &eb);
  // strtold leaves its end pointer at the first character that is no part of the number, so "12a"
  // fails this test. An empty text would pass it without holding a number, hence the two empty()
  // checks.
  if (*ea == '\0' && *eb == '\0' && !a->empty() && !b->empty()) return x < y ? -1 : x > y ? 1 : 0;
  return a->compare(*b) < 0 ? -1 : a->compare(*b) > 0 ? 1 : 0;
}

// The order of two key cells as the server sorts the column: a
// uniqueidentifier by its byte groups, the last six bytes first, then the
// fourth group, then the third, the second and the first, each of the first
// three read from its last pair of hex digits (the value's bytes as
// SqlGuid compares them); every other column as CompareKey.
int CompareIn(const Column& column, const Cell& a, const Cell& b) {
  // A null or a value that is not 36 characters long has no byte groups to read and goes the plain
  // way.
  if (column.type != tds::kGuid || !a || !b || a->size() != 36 || b->size() != 36) return CompareKey(a, b);
  // Text positions of the hex pairs, most significant first.
  static constexpr int kPairs[16] = {10, 11, 12, 13, 14, 15, 8, 9, 7, 6, 5, 4, 3, 2, 1, 0};
  // With the hyphens taken out, byte i of the value stands at text position 2 * i. Digits sort
  // before A to F in ASCII, so comparing two upper-case hex pairs as text orders them by value.
  auto pair = [](const std::string& g, int i) {
    std::string hex;
    for (char ch : g) {
      if (ch != '-') hex.push_back(static_cast<char>(ch >= 'a' && ch <= 'f' ? ch - 'a' + 'A' : ch));
    }
    return hex.substr(static_cast<size_t>(i) * 2, 2);
  };
  // The first differing pair decides. 01000000-... sorts before 00000002-... when the rest is
  // equal: of the first group the pair at index 3 is read first, and 00 is less than 02.
  for (int i : kPairs) {
    const int c = pair(*a, i).compare(pair(*b, i));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// ---- the conditions of restore's lookups ----

bool IsTextColumn(const Column& c) {
  // These types compare under the collation rules in Condition, and DATALENGTH counts their
  // characters rather than the bytes of the cell.
  return c.type == tds::kBigVarChar || c.type == tds::kBigChar || c.type == tds::kNVarChar ||
         c.type == tds::kNChar || c.type == tds::kText || c.type == tds::kNText || c.type == tds::kXml;
}
// The text types whose characters take two bytes or more on the server. The other types of
// IsTextColumn count one byte a character.
bool IsWideColumn(const Column& c) {
  return c.type == tds::kNVarChar || c.type == tds::kNChar || c.type == tds::kNText || c.type == tds::kXml;
}

// The bytes of a UTF-8 text in UTF-16.
int64_t Utf16Bytes(std::string_view s) {
  // Counts lead bytes and skips continuation bytes (10xxxxxx). A lead byte from 0xF0 up starts a
  // character outside the basic plane, which needs a surrogate pair. One ASCII letter, one
  // two-byte and one four-byte character give 2 + 2 + 4 = 8.
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 4 : 2;
  }
  return n;
}

// Takes off spaces and no other white space, so a trailing tab still makes two texts differ.
std::string WithoutTrailingBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A condition in the forms restore's lookups and the key reads send,
// evaluated on one row as the server does: "[c] = @p1", "[c] IS NULL",
// "@p1 IS NULL", AND, OR and parentheses, CAST(x AS NVARCHAR(MAX)) and
// CAST(x AS VARBINARY(MAX)), DATALENGTH(x), and "= x COLLATE
// Latin1_General_100_BIN2". Texts compare under the columns' collation,
// which is case-insensitive (SQL_Latin1_General_CP1_CI_AS) and, as every
// SQL Server collation, ignores trailing blanks; under a _BIN2 collation
// by their characters, trailing blanks still ignored. "=" on a text, ntext
// or image column fails with Msg 402, on an xml column with Msg 305, as
// the server refuses such a statement before it reads a row. Anything
// else is no condition of this kind (nothing).
class Condition {
 public:
  // Thrown rather than returned, so that it leaves the nested parse at once. The callers catch it
  // and answer the statement with its error.
  struct Refused {
    ServerError error;
  };
  using ArgFn = std::function<std::pair<Cell, bool>(const std::string&)>;  // value, is bytes

  // Keeps a view of the text and a reference to the columns, so both must outlive the object.
  Condition(std::string_view text, const std::vector<Column>& columns, ArgFn arg)
      : t_(text), columns_(columns), arg_(std::move(arg)) {}

  // Whether `row` meets the condition; nothing when the text is not one.
  std::optional<bool> On(const Row* row) {
    // Parses and evaluates in one pass, starting again for each row. Whether the text is a
    // condition does not depend on the row, so callers test it once with a null row and may then
    // use each row's result without checking it. Text left over at the end means that it is no
    // condition.
    row_ = row;
    pos_ = 0;
    auto v = Or();
    if (!v || pos_ != t_.size()) return std::nullopt;
    return v;
  }

 private:
  // The kind decides how two operands compare. column and param are set for a bare column or
  // parameter and cleared by a CAST, which is how a CAST escapes the type refusals and the
  // conversion in Comparison.
  struct Operand {
    Cell cell;
    enum class Kind { kText, kBytes, kNumber, kOther } kind = Kind::kOther;
    const Column* column = nullptr;  // a bare column
    bool param = false;              // a bare parameter
    bool wide = true;                // a text in UTF-16
  };

  // Moves on only after an exact match, blanks and case included, so a failed try leaves the
  // position for the next alternative.
  bool Eat(std::string_view s) {
    if (!t_.substr(pos_).starts_with(s)) return false;
    pos_ += s.size();
    return true;
  }
  std::optional<bool> Or() {
    auto a = And();
    while (a && Eat(" OR ")) {
      // The right side is read even when the left is already true. Skipping it would leave the
      // position in the middle of the text, and On would take the rest for something that is no
      // condition.
      auto b = And();
      if (!b) return std::nullopt;
      a = *a || *b;
    }
    return a;
  }
  // Or calls And for its operands, so AND binds tighter: "x OR y AND z" is x OR (y AND z).
  std::optional<bool> And() {
    auto a = Primary();
    while (a && Eat(" AND ")) {
      auto b = Primary();
      if (!b) return std::nullopt;
      a = *a && *b;
    }
    return a;
  }
  std::optional<bool> Primary() {
    // Remembered so that a parenthesis which holds no condition can be given back. No comparison
    // starts with "(", so the second try then gives nothing.
    const size_t at = pos_;
    if (Eat("(")) {
      auto v = Or();
      if (v && Eat(")")) return v;
      pos_ = at;
    }
    return Comparison();
  }
  std::optional<bool> Comparison() {
    auto a = Value();
    if (!a) return std::nullopt;
    // Stands before the type checks because IS NULL is allowed on xml, text, ntext and image
    // columns.
    if (Eat(" IS NULL")) return !a->cell.has_value();
    if (!Eat(" = ")) return std::nullopt;
    auto b = Value();
    if (!b) return std::nullopt;
    // Read before the null test below, so that the parse ends at the same place whatever the row
    // holds.
    const bool binary = Eat(" COLLATE Latin1_General_100_BIN2");
    // The refusal depends on the column's type and not on a value, so it also comes up with a null
    // row, and a statement on an empty table fails just as well.
    for (const Operand* o : {&*a, &*b}) {
      if (!o->column) continue;
      const uint8_t type = o->column->type;
      if (type == tds::kXml) {
        throw Refused{ServerError{305, 1, 16,
                                  "The XML data type cannot be compared or sorted, except when "
                                  "using the IS NULL operator."}};
      }
      if (type == tds::kText || type == tds::kNText || type == tds::kImage) {
        const Operand& other = o == &*a ? *b : *a;
        const char* name = type == tds::kText ? "text" : type == tds::kNText ? "ntext" : "image";
        // The message names the type of the other operand, which is taken from its kind: bytes
        // give varbinary(max), everything else nvarchar(max).
        const char* with = other.kind == Operand::Kind::kBytes ? "varbinary(max)" : "nvarchar(max)";
        throw Refused{ServerError{
            402, 1, 16,
            fmt::format("The data types {} and {} are incompatible in the equal to operator.", name,
                        with)}};
      }
    }
    // A comparison with NULL is unknown on the server. False will do here, because the grammar has
    // no NOT that could turn it into true.
    if (!a->cell || !b->cell) return false;
    // A parameter compared with a date, time or number column is read into
    // the column's type first, as the server converts it.
    for (auto [col, arg] : {std::pair{&*a, &*b}, std::pair{&*b, &*a}}) {
      if (col->column && col->kind == Operand::Kind::kOther && arg->param) {
        // If the conversion throws, the parameter keeps the text it was sent with and is compared
        // in that form.
        try {
          arg->cell = Stored(*col->column, arg->cell);
        } catch (const std::exception&) {
        }
      }
    }
    // Reached by a DATALENGTH on either side, or by a column that is neither text nor binary
    // against anything but bytes. CompareKey then compares by value where both cells are numbers,
    // so a column holding "1" equals the parameter "1.0".
    if (a->kind == Operand::Kind::kNumber || b->kind == Operand::Kind::kNumber ||
        (a->kind == Operand::Kind::kOther && b->kind != Operand::Kind::kBytes) ||
        (b->kind == Operand::Kind::kOther && a->kind != Operand::Kind::kBytes)) {
      return CompareKey(a->cell, b->cell) == 0;
    }
    // Binary values must be equal byte for byte, with no blanks taken off and no case folded.
    if (a->kind == Operand::Kind::kBytes || b->kind == Operand::Kind::kBytes) return *a->cell == *b->cell;
    // "Abc  " equals "abc" by default but not under the binary collation, whereas "abc  " equals
    // "abc" under both. Lower folds ASCII letters only.
    std::string x = WithoutTrailingBlanks(*a->cell), y = WithoutTrailingBlanks(*b->cell);
    if (!binary) x = Lower(x), y = Lower(y);
    return x == y;
  }
  std::optional<Operand> Value() {
    Operand out;
    if (Eat("[")) {
      // The column is looked up without regard to case. An unknown name makes the text no
      // condition, where the handler's own index() would throw.
      const size_t end = t_.find(']', pos_);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string name(t_.substr(pos_, end - pos_));
      pos_ = end + 1;
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (Lower(columns_[i].name) != Lower(name)) continue;
        const Column& c = columns_[i];
        out.column = &c;
        // With a null row the cell is null, which is enough to check the text and the column types
        // before any row is read.
        out.cell = row_ ? (*row_)[i] : Cell();
        out.kind = IsTextColumn(c) ? Operand::Kind::kText
                   : (c.type == tds::kBigVarBinary || c.type == tds::kBigBinary || c.type == tds::kImage)
                       ? Operand::Kind::kBytes
                       : Operand::Kind::kOther;
        out.wide = IsWideColumn(c);
        return out;
      }
      return std::nullopt;
    }
    if (t_.substr(pos_).starts_with("@p")) {
      size_t end = pos_ + 2;
      while (end < t_.size() && t_[end] >= '0' && t_[end] <= '9') ++end;
      // The digits are taken to their end, so @p12 is not read as @p1. A name that the request
      // does not carry throws out of the whole evaluation.
      auto [cell, bytes] = arg_(std::string(t_.substr(pos_, end - pos_)));
      pos_ = end;
      out.cell = std::move(cell);
      out.kind = bytes ? Operand::Kind::kBytes : Operand::Kind::kText;
      out.param = true;
      return out;
    }
    if (Eat("CAST(")) {
      auto inner = Value();
      if (!inner) return std::nullopt;
      if (Eat(" AS NVARCHAR(MAX))")) {
        // Turning bytes into characters is not modelled, so the whole text counts as no condition.
        if (inner->kind == Operand::Kind::kBytes) return std::nullopt;
        inner->kind = Operand::Kind::kText;
        inner->wide = true;
      } else if (Eat(" AS VARBINARY(MAX))")) {
        // Only the bytes of a binary value are modelled.
        if (inner->kind != Operand::Kind::kBytes) return std::nullopt;
      } else {
        return std::nullopt;
      }
      // From here on the operand is an expression: a CAST of an xml or ntext column may be
      // compared, and no parameter is converted to the type of the column inside.
      inner->column = nullptr;
      inner->param = false;
      return inner;
    }
    if (Eat("DATALENGTH(")) {
      auto inner = Value();
      if (!inner || !Eat(")")) return std::nullopt;
      // A null argument leaves the cell null, so the length compares as false and IS NULL on it is
      // true.
      out.kind = Operand::Kind::kNumber;
      if (inner->cell) {
        const std::string& v = *inner->cell;
        // This size holds for binary values, whose cell contains the bytes themselves. For texts
        // it is replaced: "abc" counts 6 in an nvarchar column and 3 in a varchar one.
        int64_t n = static_cast<int64_t>(v.size());
        if (inner->kind == Operand::Kind::kText) {
          // A code page 1252 text holds a byte a character.
          n = inner->wide ? Utf16Bytes(v) : Utf16Bytes(v) / 2;
        }
        out.cell = std::to_string(n);
      }
      return out;
    }
    return std::nullopt;
  }

  std::string_view t_;
  const std::vector<Column>& columns_;
  ArgFn arg_;
  // Null while a condition is only being checked. Value then gives every column a null cell.
  const Row* row_ = nullptr;
  size_t pos_ = 0;
};

// ---- the literals of an undo script's statements ----

// One literal as the statement writes it: NULL, a number (1, -7, 1.5e+00),
// a string (N'..' and '..' pieces, quotes doubled, joined with " + " to
// NCHAR(n) and to CONVERT(NVARCHAR(MAX), N'')), or a binary 0x...
struct Literal {
  // A fresh Literal is NULL, which lets Value return it as it is after reading the word NULL.
  enum class Kind { kNull, kNumber, kString, kBinary };
  Kind kind = Kind::kNull;
  std::string text;  // the number's digits, the string's text, the bytes
};

// Reads an undo statement's text from left to right; every read skips the
// blanks before it.
class LiteralReader {
 public:
  // The start position lets a caller begin behind a statement head that it has already recognised.
  explicit LiteralReader(std::string_view t, size_t pos = 0) : t_(t), pos_(pos) {}

  // The blanks are consumed even when the match fails, which does no harm because every other read
  // skips them too. Inside a quoted piece Value steps through the characters itself and keeps the
  // blanks.
  bool Eat(std::string_view s) {
    Skip();
    if (t_.substr(pos_).starts_with(s)) {
      pos_ += s.size();
      return true;
    }
    return false;
  }
  // A single semicolon as the very last character counts as the end. More text behind it does not,
  // so a second statement keeps the first from being read as complete.
  bool AtEnd() {
    Skip();
    return pos_ >= t_.size() || t_.substr(pos_) == ";";
  }

  // "[name]".
  std::optional<std::string> Name() {
    if (!Eat("[")) return std::nullopt;
    const size_t end = t_.find(']', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(t_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return out;
  }

  std::optional<Literal> Value() {
    Skip();
    Literal out;
    if (Eat("NULL")) return out;
    // Must come before the number branch, which would take the leading 0 for a number and stop at
    // the x.
    if (Eat("0x")) {
      out.kind = Literal::Kind::kBinary;
      auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
      // Takes two digits at a time, so 0x4A gives the byte 4 * 16 + 10 = 74. An odd last digit
      // stays unread and makes the caller's next read fail. A bare 0x is an empty binary.
      while (pos_ + 1 < t_.size() && std::isxdigit(static_cast<unsigned char>(t_[pos_])) &&
             std::isxdigit(static_cast<unsigned char>(t_[pos_ + 1]))) {
        out.text.push_back(static_cast<char>(digit(t_[pos_]) * 16 + digit(t_[pos_ + 1])));
        pos_ += 2;
      }
      return out;
    }
    // Takes the longest run of number characters without checking its form. In "-7, N'a'" it stops
    // at the comma, and in "1.5e+00)" at the parenthesis.
    if (pos_ < t_.size() && (t_[pos_] == '-' || (t_[pos_] >= '0' && t_[pos_] <= '9'))) {
      out.kind = Literal::Kind::kNumber;
      const size_t from = pos_;
      ++pos_;
      while (pos_ < t_.size() && std::string_view("0123456789.eE+-").find(t_[pos_]) != std::string_view::npos) ++pos_;
      out.text = std::string(t_.substr(from, pos_ - from));
      return out;
    }
    out.kind = Literal::Kind::kString;
    bool any = false;
    for (;;) {
      // Adds no characters but counts as a piece, so a literal made of it alone is the empty
      // string.
      if (Eat("CONVERT(NVARCHAR(MAX), N'')")) {
      } else if (Eat("NCHAR(")) {
        const size_t end = t_.find(')', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        // One byte is added, so the code must be below 128 to stay a whole UTF-8 character:
        // NCHAR(10) gives a line feed.
        out.text.push_back(static_cast<char>(std::stoi(std::string(t_.substr(pos_, end - pos_)))));
        pos_ = end + 1;
      } else if (Eat("N'") || Eat("'")) {
        // A doubled quote stands for one quote and a single one ends the piece, so N'it''s' gives
        // it's. Text that ends before the closing quote is no literal.
        for (;;) {
          if (pos_ >= t_.size()) return std::nullopt;
          if (t_[pos_] == '\'') {
            if (pos_ + 1 < t_.size() && t_[pos_ + 1] == '\'') {
              out.text.push_back('\'');
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          out.text.push_back(t_[pos_++]);
        }
      } else {
        return std::nullopt;
      }
      any = true;
      // The "+" belongs to the literal only if N' or NCHAR( follows it. Otherwise the position
      // goes back in front of it, and the caller meets the "+" as the next thing to read.
      const size_t at = pos_;
      if (!Eat("+")) break;
      Skip();
      if (!t_.substr(pos_).starts_with("N'") && !t_.substr(pos_).starts_with("NCHAR(")) {
        pos_ = at;
        break;
      }
    }
    if (!any) return std::nullopt;
    return out;
  }

 private:
  void Skip() {
    while (pos_ < t_.size() && t_[pos_] == ' ') ++pos_;
  }
  std::string_view t_;
  size_t pos_;
};

// A literal read into a column as the server converts it: a string into a
// datetime takes at most three digits of a second's fraction (the ISO 8601
// form yyyy-mm-ddThh:mm:ss[.mmm]) and into a smalldatetime no more either;
// datetime2, datetimeoffset and time take seven. Any more digits fail the
// statement, as the server's conversion from a character string does.
std::variant<Cell, ServerError> FromLiteral(const Column& c, const Literal& l) {
  // Returns a conversion failure as a value, so that the caller can answer with it before it
  // changes a row. NULL fits every column.
  if (l.kind == Literal::Kind::kNull) return Cell();
  const bool moment = c.type == tds::kDateTimeN || c.type == tds::kDateTime || c.type == tds::kDateTime4 ||
                      c.type == tds::kDateTime2N || c.type == tds::kDateTimeOffsetN || c.type == tds::kTimeN;
  if (!moment || l.kind != Literal::Kind::kString) return Stored(c, l.text);
  // kDateTimeN covers two types, told apart by length: 4 bytes is a smalldatetime, anything else a
  // datetime. The flag picks the error number, and both types share the limit of three digits.
  const bool small = c.type == tds::kDateTime4 || (c.type == tds::kDateTimeN && c.length == 4);
  const bool legacy = small || c.type == tds::kDateTime || c.type == tds::kDateTimeN;
  std::string v = l.text;
  // The search for the dot starts at the last colon, so a dot in the date part is not taken for
  // the fraction. "2024-01-02T03:04:05.1234567" has seven digits, which a datetime2 takes and a
  // datetime refuses with Msg 241.
  const size_t colon = v.rfind(':');
  const size_t dot = v.find('.', colon == std::string::npos ? 0 : colon);
  size_t digits = 0;
  if (dot != std::string::npos) {
    while (dot + 1 + digits < v.size() && v[dot + 1 + digits] >= '0' && v[dot + 1 + digits] <= '9') ++digits;
  }
  if (digits > (legacy ? 3u : 7u)) {
    if (small) return ServerError{295, 3, 16, "Conversion failed when converting character string to smalldatetime data type."};
    return ServerError{241, 1, 16, "Conversion failed when converting date and/or time from character string."};
  }
  if (c.type == tds::kTimeN) return Stored(c, v);
  // A datetimeoffset read from a text without an offset is at +00:00.
  if (c.type == tds::kDateTimeOffsetN && v.find('+', 10) == std::string::npos &&
      v.find('-', 10) == std::string::npos && !v.ends_with('Z')) {
    // The searches for a sign start at position 10, behind the two hyphens of yyyy-mm-dd, so a
    // hyphen found there belongs to an offset.
    v += "Z";
  }
  return Stored(c, v);
}

// "EXEC sp_executesql N'<batch>';" gives the batch, its quotes undoubled.
std::optional<std::string> ExecutedBatch(std::string_view t) {
  static constexpr std::string_view kHead = "EXEC sp_executesql N'";
  if (!t.starts_with(kHead) || !t.ends_with("';")) return std::nullopt;
  // Steps back over the two characters N' at the end of the head (from 21 to 19), so that Value
  // sees the whole literal and can join further pieces to it.
  LiteralReader read(t, kHead.size() - 2);
  auto body = read.Value();
  // Anything after the literal, such as a parameter list, gives nothing, and the handler then
  // works on the text as it was sent.
  if (!body || !read.AtEnd()) return std::nullopt;
  return body->text;
}

}  // namespace

// Describes columns in the shape of a catalog read, one row each in table order. The handler uses
// it for the table itself and for staging tables.
Reply SysColumnsReply(const std::vector<Column>& columns) {
  ResultSet rs;
  rs.columns = {col::NVarChar("name", 128), col::NVarChar("type", 128), col::Int("code_page", 4)};
  for (const Column& c : columns) {
    // Several type codes stand for more than one SQL type and are told apart by length: kFltN with
    // 4 bytes is real, otherwise float. For a UDT the pointer refers to the column's own string,
    // which lives as long as the loop needs it.
    const char* type = c.type == tds::kNVarChar ? "nvarchar"
                       : c.type == tds::kNChar  ? "nchar"
                       : c.type == tds::kBigVarChar ? "varchar"
                       : c.type == tds::kBigChar    ? "char"
                       : c.type == tds::kBigVarBinary ? "varbinary"
                       : c.type == tds::kDecimalN     ? "decimal"
                       : c.type == tds::kFltN         ? (c.length == 4 ? "real" : "float")
                       : c.type == tds::kDateN        ? "date"
                       : c.type == tds::kTimeN        ? "time"
                       : c.type == tds::kDateTime2N   ? "datetime2"
                       : c.type == tds::kDateTimeOffsetN ? "datetimeoffset"
                       : c.type == tds::kDateTimeN    ? (c.length == 4 ? "smalldatetime" : "datetime")
                       : c.type == tds::kGuid         ? "uniqueidentifier"
                       : c.type == tds::kVariant      ? "sql_variant"
                       : c.type == tds::kText         ? "text"
                       : c.type == tds::kNText        ? "ntext"
                       : c.type == tds::kImage        ? "image"
                       : c.type == tds::kXml          ? "xml"
                       : c.type == tds::kUdt          ? c.udt_name.c_str()
                                                      : "int";
    // Only the one-byte text types carry a code page. For the rest the cell is null.
    const bool single_byte = c.type == tds::kBigVarChar || c.type == tds::kBigChar || c.type == tds::kText;
    rs.rows.push_back({c.name, type, single_byte ? Cell("1252") : std::nullopt});
  }
  return Reply::Rows(rs);
}

// The state sits behind a shared pointer, which the handlers copy, so a handler goes on working
// after the TdsTable itself is gone.
TdsTable::TdsTable(std::string quoted_name, std::vector<Column> columns, std::vector<Row> rows)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(quoted_name);
  state_->columns = std::move(columns);
  // Has to come after the columns are set, because sorting looks at the first column's type. The
  // table needs at least one column for that.
  SetRows(std::move(rows));
}

// Hands out a copy made under the lock, so the caller can read it while requests go on changing
// the table.
std::vector<Row> TdsTable::Rows() const {
  base::MutexLock lock(state_->mu);
  return state_->rows;
}

// Affects a count without a condition and no other statement: these rows are not selected, updated
// or deleted.
void TdsTable::SetUnheldRows(int64_t n) {
  base::MutexLock lock(state_->mu);
  state_->unheld = n;
}

// Replaces the rows outright, without stamping rowversions. The copy saved by an open transaction
// is left as it was, so a later rollback brings the older rows back.
void TdsTable::SetRows(std::vector<Row> rows) {
  const Column& key = state_->columns[0];
  // Sorted before the lock is taken, so requests wait only for the move. The first column is the
  // clustered key, and each row must have a cell for it.
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return CompareIn(key, a[0], b[0]) < 0; });
  base::MutexLock lock(state_->mu);
  state_->rows = std::move(rows);
}

// Each call gives a new handler on the same state, so requests through one see the changes made
// through another.
TdsServer::Handler TdsTable::Handler(TdsServer::Handler fallback) {
  return [st = state_, fallback](const Request& r) -> Reply {
    // An undo script's keep-identity insert runs its batch through
    // sp_executesql, in the call's own scope.
    const std::string raw = r.Text();
    // Only the matching works on the unwrapped batch. Arg still reads the request's own text and
    // parameters.
    const std::optional<std::string> executed = ExecutedBatch(raw);
    const std::string t = executed ? *executed : raw;
    const std::string& q = st->name;
    // The table's own statements are answered under its lock; anything
    // else goes to the fallback without it.
    std::optional<Reply> mine = [&]() -> std::optional<Reply> {
      base::MutexLock lock(st->mu);
      // Finds a column without regard to case. An unknown name throws, since it means that a
      // statement does not fit this table.
      auto index = [&](const std::string& name) -> size_t {
        for (size_t i = 0; i < st->columns.size(); ++i) {
          if (Lower(st->columns[i].name) == Lower(name)) return i;
        }
        throw std::runtime_error("no column " + name);
      };
      auto columns_of = [&](const std::vector<std::string>& names) {
        std::vector<Column> out;
        for (const auto& n : names) out.push_back(st->columns[index(n)]);
        return out;
      };
      auto project = [&](const std::vector<std::string>& names, const Row& row) {
        Row out;
        for (const auto& n : names) out.push_back(row[index(n)]);
        return out;
      };
      // Stages are found by name alone, whichever connection made them. The reference points into
      // the vector of stages, so it must not be kept across the creation or removal of one.
      auto stage = [&](const std::string& name) KO_REQUIRES(st->mu) -> State::Stage& {
        for (auto& s : st->stages) {
          if (s.name == name) return s;
        }
        throw std::runtime_error("no staging table " + name);
      };
      // Compares the first column only and searches row by row, so it also works while newly added
      // rows are not sorted yet.
      auto find_key = [&](const Cell& key) KO_REQUIRES(st->mu) {
        return std::find_if(st->rows.begin(), st->rows.end(),
                            [&](const Row& row) { return CompareKey(row[0], key) == 0; });
      };
      // Called after inserts. Grouping duplicates, choosing the surplus rows and paging all rely
      // on the rows standing in key order.
      auto sort_rows = [&]() KO_REQUIRES(st->mu) {
        std::sort(st->rows.begin(), st->rows.end(),
                  [&](const Row& a, const Row& b) { return CompareIn(st->columns[0], a[0], b[0]) < 0; });
      };
      // As the server does with a rowversion: every row written gets the
      // next value of the database's counter, and no statement may name it.
      auto stamp = [&](Row& row) KO_REQUIRES(st->mu) {
        // Must run on each row before it is stored or after its cells are changed, and it
        // overwrites whatever the server-made columns held.
        for (size_t k = 0; k < st->columns.size(); ++k) {
          // A period's start is the writing transaction's time, its end the
          // largest datetime2.
          if (st->columns[k].generated_always == 1) row[k] = "2026-12-18 08:00:00.0000000";
          if (st->columns[k].generated_always == 2) row[k] = "9999-12-31 23:59:59.9999999";
          // A user type of 80 marks a rowversion column.
          if (st->columns[k].user_type != 80) continue;
          std::string bytes(8, '\0');
          // The counter is written as eight bytes with the highest first, so 258 ends in 01 02 and
          // byte order follows the counter. A rollback restores rows but not the counter, so a
          // value once given is not given again.
          uint64_t v = ++st->last_version;
          for (int b = 7; b >= 0; --b, v >>= 8) bytes[static_cast<size_t>(b)] = static_cast<char>(v & 0xff);
          row[k] = bytes;
        }
      };
      // This check and the next are made before any row changes, so a refused statement leaves the
      // table as it was.
      auto names_rowversion = [&](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return st->columns[index(n)].user_type == 80;
        });
      };
      auto names_generated = [&](const std::vector<std::string>& names) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return st->columns[index(n)].generated_always != 0;
        });
      };
      // The last part of the name without brackets, as the messages show it: in "[dbo].[Orders]"
      // the last "[" is at 6, and the 14 - 6 - 2 = 6 characters behind it are Orders.
      const std::string bare_name = q.substr(q.rfind('[') + 1, q.size() - q.rfind('[') - 2);
      const auto kInsertGenerated = ServerError{
          13536, 1, 16,
          fmt::format("Cannot insert an explicit value into a GENERATED ALWAYS column in table '{}'. Use "
                      "INSERT with a column list to exclude the GENERATED ALWAYS column, or insert a DEFAULT "
                      "into GENERATED ALWAYS column.",
                      bare_name)};
      const auto kUpdateGenerated =
          ServerError{13537, 1, 16, fmt::format("Cannot update GENERATED ALWAYS columns in table '{}'.", bare_name)};
      const auto kInsertStamp = ServerError{
          273, 1, 16,
          "Cannot insert an explicit value into a timestamp column. Use INSERT with a column list to "
          "exclude the timestamp column, or insert a DEFAULT into the timestamp column."};
      const auto kUpdateStamp = ServerError{272, 1, 16, "Cannot update a timestamp column."};
      // IDENTITY_INSERT as the server keeps it: per session, for one table
      // at a time, and set inside sp_executesql only until the call
      // returns. OBJECTPROPERTY reads the current database, where a
      // temporary table's tempdb id names nothing: its guard is never true.
      auto has_identity = [&](const std::string& table) KO_REQUIRES(st->mu) -> std::optional<bool> {
        // Gives nothing for a name that is neither this table nor a stage, which callers must keep
        // apart from a known table without an identity column. If two stages have one name, the
        // later one counts.
        const std::vector<Column>* cols = nullptr;
        if (table == q) cols = &st->columns;
        for (const auto& s : st->stages) {
          if ("[" + s.name + "]" == table) cols = &s.types;
        }
        if (!cols) return std::nullopt;
        return std::any_of(cols->begin(), cols->end(), [](const Column& c) { return c.identity; });
      };
      const std::vector<IdentitySet> sets = IdentitySets(t);
      // Replays the SETs that stand before `end`, starting from the setting passed in `on` and
      // leaving the result there. An empty `on` means OFF. It stores nothing itself, so callers
      // can ask about a point in the middle of a request.
      auto identity_at = [&](size_t end, std::string& on) KO_REQUIRES(st->mu) -> std::optional<ServerError> {
        for (const IdentitySet& s : sets) {
          if (s.at >= end) break;
          if (s.guard) {
            // The guard may write the table's name as the table has it or without the outer
            // brackets. A guard that names something else is false, and its SET is skipped as if
            // it were not there.
            const bool ours = *s.guard == q || "[" + *s.guard + "]" == q ||
                              Lower(*s.guard) == Lower(q.substr(1, q.size() - 2));
            if (s.guard->starts_with("tempdb..") || !ours || !has_identity(q).value_or(false)) continue;
          }
          const auto has = has_identity(s.table);
          // A SET for a table unknown here is passed over without an error, and the request may
          // still be meant for the fallback.
          if (!has) continue;
          if (!*has) {
            return ServerError{8106, 1, 16,
                               fmt::format("Table '{}' does not have the identity property. Cannot "
                                           "perform SET operation.",
                                           s.table)};
          }
          // Setting it ON again for the same table is allowed. For a second table the first must
          // be set OFF before.
          if (s.on && !on.empty() && on != s.table) {
            return ServerError{8107, 1, 16,
                               fmt::format("IDENTITY_INSERT is already ON for table '{}'. Cannot "
                                           "perform SET operation for table '{}'.",
                                           on, s.table)};
          }
          // An OFF for a table that is not the current one changes nothing.
          if (s.on) on = s.table;
          else if (on == s.table) on.clear();
        }
        return std::nullopt;
      };
      // Whether an insert into `table` (its columns `cols`) naming `named`
      // may run at `pos` of the request.
      auto identity_check = [&](const std::string& table, const std::vector<Column>& cols,
                                const std::vector<std::string>& named,
                                size_t pos) KO_REQUIRES(st->mu) -> std::optional<Reply> {
        // A copy, so the replay below does not touch the session's setting. A connection seen for
        // the first time gets the empty text, which is OFF.
        std::string on = st->identity_insert[r.connection];
        if (auto e = identity_at(pos, on)) return Reply::Fail(*e);
        const std::string bare = table.substr(table.rfind('[') + 1, table.size() - table.rfind('[') - 2);
        for (const Column& c : cols) {
          if (!c.identity) continue;
          const bool names_it = std::any_of(named.begin(), named.end(), [&](const std::string& n) {
            return Lower(n) == Lower(c.name);
          });
          // With the setting OFF, or ON for another table, the identity value must be left to the
          // server. The next check is its mirror image: with it ON for this table, the value must
          // be given.
          if (names_it && on != table) {
            return Reply::Fail(ServerError{
                544, 1, 16,
                fmt::format("Cannot insert explicit value for identity column in table '{}' when "
                            "IDENTITY_INSERT is set to OFF.",
                            bare)});
          }
          if (!names_it && on == table) {
            return Reply::Fail(ServerError{
                545, 1, 16,
                fmt::format("Explicit value must be specified for identity column in table '{}' "
                            "either when IDENTITY_INSERT is set to ON or when a replication user is "
                            "inserting into a NOT FOR REPLICATION identity column.",
                            bare)});
          }
        }
        return std::nullopt;
      };
      // Runs the whole request's SETs first, so that an invalid one fails the request before any
      // branch has changed something.
      if (!sets.empty()) {
        std::string on = st->identity_insert[r.connection];
        if (auto e = identity_at(t.size(), on)) return Reply::Fail(*e);
        // Looks at the raw text, because an unwrapped batch no longer contains the word
        // sp_executesql. In either scoped case the setting ends with the call and is not kept for
        // the session.
        const bool scoped = r.kind == Request::Kind::kRpc || raw.find("sp_executesql") != std::string::npos;
        if (!scoped) st->identity_insert[r.connection] = on;
      }
      // A staged row widened to the table's columns.
      auto widen = [&](const State::Stage& s, const Row& staged) {
        // Starts with all cells null, so a table column missing from the stage stays null. A stage
        // column that the table lacks, such as ko_row, is left out.
        Row row(st->columns.size());
        for (size_t i = 0; i < s.columns.size(); ++i) {
          for (size_t k = 0; k < st->columns.size(); ++k) {
            if (Lower(st->columns[k].name) == Lower(s.columns[i])) row[k] = staged[i];
          }
        }
        return row;
      };
      auto staged_value = [&](const State::Stage& s, const Row& staged, const std::string& column) {
        // A column that the stage lacks throws rather than giving null, since null is a value that
        // could be written or matched.
        for (size_t i = 0; i < s.columns.size(); ++i) {
          if (Lower(s.columns[i]) == Lower(column)) return staged[i];
        }
        throw std::runtime_error("no staged column " + column);
      };
      // Whether a target row matches a staged row in every pair compared.
      auto matches = [&](const State::Stage& s, const Row& staged, const Row& row,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
        // Two nulls count as a match here, as CompareKey returns 0 for them. With no pairs, every
        // row matches.
        for (const auto& [c, sc] : pairs) {
          if (CompareKey(row[index(c)], staged_value(s, staged, sc)) != 0) return false;
        }
        return true;
      };

      // Snapshot isolation in a database that does not allow it (the
      // default: ALLOW_SNAPSHOT_ISOLATION OFF): the level and the
      // transaction are taken, and the transaction's first access to data
      // is refused with error 3952. Such a transaction holds nothing of the
      // table, so its end changes nothing either.
      const int conn = r.connection;
      // A statement parameter and whether it holds bytes.
      const Condition::ArgFn arg_of = [&r](const std::string& name) -> std::pair<Cell, bool> {
        // A cell does not show whether it holds text or bytes, and Condition compares the two
        // differently. A 0x assigned at the statement's head or a binary parameter type marks it
        // as bytes.
        bool bytes = r.Text().find("SET " + name + " = 0x") != std::string::npos;
        for (const Param& p : r.params) {
          if (p.name == name && (p.type == tds::kBigVarBinary || p.type == tds::kBigBinary)) bytes = true;
        }
        return {Arg(r, name), bytes};
      };
      // Only recorded here. The empty result passes the statement on to the fallback, which gives
      // the reply.
      if (t.starts_with("SET TRANSACTION ISOLATION LEVEL ")) {
        if (t == "SET TRANSACTION ISOLATION LEVEL SNAPSHOT") {
          st->snapshot_level.insert(conn);
        } else {
          st->snapshot_level.erase(conn);
        }
        return std::nullopt;
      }
      if (st->snapshot_tx.contains(conn)) {
        if (t == "COMMIT TRANSACTION" || t.find("ROLLBACK TRANSACTION") != std::string::npos) {
          // Returning here keeps the statement from the ROLLBACK branch further down, which works
          // on the one saved copy and could undo the transaction of another connection.
          st->snapshot_tx.erase(conn);
          return std::nullopt;
        }
        if (t.find(q) != std::string::npos) {
          return Reply::Fail(ServerError{
              3952, 1, 16,
              "Snapshot isolation transaction failed accessing database 'kelpotter' because "
              "snapshot isolation is not allowed in this database. Use ALTER DATABASE to allow "
              "snapshot isolation."});
        }
      }
      // Such a transaction takes no copy of the rows and does not set in_transaction, so the
      // branch for an ordinary BEGIN must not be reached.
      if (t == "BEGIN TRANSACTION" && st->snapshot_level.contains(conn)) {
        st->snapshot_tx.insert(conn);
        return std::nullopt;
      }
      // The statements of an undo script, which write their values as
      // literals: an INSERT ... VALUES (in the keep-identity batch too), a
      // DELETE [TOP (1)] and an UPDATE whose conditions are "[c] = <literal>"
      // and "[c] IS NULL" terms. Each literal is read into its column's type
      // as the server converts it; a conversion that fails fails the
      // statement. Nothing for a statement of parameters.
      auto literal = [&]() KO_REQUIRES(st->mu) -> std::optional<Reply> {
        // One "[c] = literal" or "[c] IS NULL" with its column already resolved to an index, used
        // for SET lists and WHERE clauses alike.
        struct Term {
          size_t column;
          std::optional<Literal> value;  // none: IS NULL
        };
        // Reads terms joined by `sep` and returns false at the first thing it cannot read, such as
        // a parameter. IS NULL is accepted only with `where` set, since a SET list writes "=
        // NULL".
        auto terms = [&](LiteralReader& read, std::string_view sep, bool where, std::vector<Term>& out) {
          do {
            auto name = read.Name();
            if (!name) return false;
            const size_t k = index(*name);
            if (where && read.Eat("IS NULL")) {
              out.push_back(Term{k, std::nullopt});
              // In a do-while loop this goes to the loop's condition, so the separator is still
              // read before the next term.
              continue;
            }
            if (!read.Eat("=")) return false;
            auto v = read.Value();
            if (!v) return false;
            out.push_back(Term{k, std::move(*v)});
          } while (read.Eat(sep));
          return true;
        };
        // Keeps the first conversion error. cells() carries on after it, so its result may be used
        // only once this has been found empty.
        std::optional<ServerError> failed;
        auto cells = [&](const std::vector<Term>& in) {
          std::vector<Cell> out;
          for (const Term& term : in) {
            Cell c;
            if (term.value) {
              auto v = FromLiteral(st->columns[term.column], *term.value);
              if (auto* e = std::get_if<ServerError>(&v)) {
                if (!failed) failed = *e;
              } else {
                c = std::get<Cell>(std::move(v));
              }
            }
            out.push_back(std::move(c));
          }
          return out;
        };
        // `values` must come from cells() on the same `where`, so that both have the same indexes.
        auto matching = [&](const std::vector<Term>& where, const std::vector<Cell>& values, const Row& row) {
          for (size_t i = 0; i < where.size(); ++i) {
            const Cell& have = row[where[i].column];
            // "IS NULL" asks for a null cell. "= NULL" is a term with a value whose converted cell
            // is null, and it matches no row, not even one with a null there.
            if (!where[i].value) {
              if (have) return false;
            } else if (!have || !values[i] || CompareKey(have, values[i]) != 0) {
              return false;
            }
          }
          return true;
        };
        const std::string insert = "INSERT INTO " + q + " (";
        // Searched for anywhere in the text, because the SET IDENTITY_INSERT statements of a
        // keep-identity batch come first. For the same reason the text after the closing
        // parenthesis is not checked.
        if (const size_t at = t.find(insert); at != std::string::npos) {
          LiteralReader read(t, at + insert.size());
          std::vector<std::string> names;
          do {
            auto name = read.Name();
            if (!name) return std::nullopt;
            names.push_back(std::move(*name));
          } while (read.Eat(","));
          if (!read.Eat(")") || !read.Eat("VALUES") || !read.Eat("(")) return std::nullopt;
          std::vector<Term> values;
          do {
            auto v = read.Value();
            // A parameter is no literal, so an INSERT with @p1 stops here and is answered by the
            // later branch. The size test guards the lookup of the name on the next line.
            if (!v || values.size() >= names.size()) return std::nullopt;
            values.push_back(Term{index(names[values.size()]), std::move(*v)});
          } while (read.Eat(","));
          if (!read.Eat(")") || values.size() != names.size()) return std::nullopt;
          if (names_rowversion(names)) return Reply::Fail(kInsertStamp);
          if (names_generated(names)) return Reply::Fail(kInsertGenerated);
          if (auto refused = identity_check(q, st->columns, names, at)) return refused;
          // Every value is converted before the row is built, so a failed conversion adds nothing.
          // Columns not named in the statement stay null.
          const std::vector<Cell> converted = cells(values);
          if (failed) return Reply::Fail(*failed);
          Row row(st->columns.size());
          for (size_t i = 0; i < values.size(); ++i) row[values[i].column] = converted[i];
          stamp(row);
          st->rows.push_back(std::move(row));
          sort_rows();
          return Reply::Count(1);
        }
        for (const std::string& head : {"DELETE FROM " + q + " WHERE ", "DELETE TOP (1) FROM " + q + " WHERE "}) {
          if (!t.starts_with(head)) continue;
          LiteralReader read(t, head.size());
          std::vector<Term> where;
          if (!terms(read, "AND", true, where) || !read.AtEnd()) return std::nullopt;
          const std::vector<Cell> values = cells(where);
          if (failed) return Reply::Fail(*failed);
          // With TOP (1), the first match in the table's order is removed and the loop ends, even
          // if other rows are equal to it.
          const bool one = head.starts_with("DELETE TOP (1)");
          int64_t n = 0;
          // erase returns the row after the removed one, so the iterator moves on only when
          // nothing was erased.
          for (auto it = st->rows.begin(); it != st->rows.end() && !(one && n > 0);) {
            if (matching(where, values, *it)) {
              it = st->rows.erase(it);
              ++n;
            } else {
              ++it;
            }
          }
          return Reply::Count(n);
        }
        const std::string update = "UPDATE " + q + " SET ";
        if (t.starts_with(update)) {
          LiteralReader read(t, update.size());
          std::vector<Term> set, where;
          if (!terms(read, ",", false, set) || !read.Eat("WHERE") || !terms(read, "AND", true, where) ||
              !read.AtEnd()) {
            return std::nullopt;
          }
          for (const Term& term : set) {
            if (st->columns[term.column].user_type == 80) return Reply::Fail(kUpdateStamp);
            if (st->columns[term.column].generated_always != 0) return Reply::Fail(kUpdateGenerated);
          }
          // Both sides are converted before the first row is touched, so a failure leaves the
          // table unchanged. Each row is then visited once, and a changed key cannot make it match
          // again.
          const std::vector<Cell> to = cells(set), values = cells(where);
          if (failed) return Reply::Fail(*failed);
          int64_t n = 0;
          for (Row& row : st->rows) {
            if (!matching(where, values, row)) continue;
            for (size_t i = 0; i < set.size(); ++i) row[set[i].column] = to[i];
            stamp(row);
            ++n;
          }
          return Reply::Count(n);
        }
        return std::nullopt;
      };

      // The rows of each group of rows equal in the PARTITION BY columns
      // (each "HASHBYTES('SHA2_256', CAST([c] AS VARBINARY(MAX)))"), the
      // first of each, in clustered order, left out: ROW_NUMBER() > 1.
      auto surplus = [&]() KO_REQUIRES(st->mu) {
        // Returns row indexes in ascending order, which the deleting branches depend on. For rows
        // that hold A, B, A, A in these columns it gives 2 and 3.
        const auto cols = Names(Between(t, "PARTITION BY ", " ORDER BY "));
        std::vector<size_t> out;
        for (size_t i = 0; i < st->rows.size(); ++i) {
          for (size_t j = 0; j < i; ++j) {
            bool same = true;
            // Cells are compared exactly, as equal hashes would mean equal bytes. "a" and "A", or
            // "1" and "1.0", are therefore different here, while two nulls are the same.
            for (const auto& c : cols) same = same && st->rows[i][index(c)] == st->rows[j][index(c)];
            if (same) {
              out.push_back(i);
              break;
            }
          }
        }
        return out;
      };
      // The staging table's name with its number, or the empty text if the request names none. 11
      // is the length of "#ko_dedupe_".
      const std::string dedupe_stage = [&] {
        const size_t a = t.find("#ko_dedupe_");
        if (a == std::string::npos) return std::string();
        size_t b = a + 11;
        while (b < t.size() && t[b] >= '0' && t[b] <= '9') ++b;
        return t.substr(a, b - a);
      }();
      if (t.starts_with("WITH ranked AS ( SELECT %%physloc%%") && t.find(" FROM " + q) != std::string::npos) {
        // Row indexes take the part of the physical locations. They are kept under the stage's
        // name until it is dropped, and they are not adjusted when rows are inserted or removed in
        // between.
        st->located[dedupe_stage] = surplus();
        return Reply::Done();
      } else if (t.starts_with("SELECT COUNT_BIG(*) FROM #ko_dedupe_")) {
        ResultSet rs;
        rs.columns = {col::Int("", 8)};
        rs.rows = {{std::to_string(st->located[dedupe_stage].size())}};
        return Reply::Rows(rs);
      } else if (t.find("INNER JOIN #ko_dedupe_") != std::string::npos && t.find("%%physloc%%") != std::string::npos) {
        // The rows now at the staged places.
        std::vector<size_t> at;
        // Indexes past the end are left out, since the table may have become shorter after they
        // were staged.
        for (size_t loc : st->located[dedupe_stage]) {
          if (loc < st->rows.size()) at.push_back(loc);
        }
        if (t.starts_with("DELETE ko_target FROM " + q)) {
          // Deletes from the highest index down, so the lower ones still point at the same rows.
          // For 2 and 3, removing 2 first would move the other row to index 2.
          for (auto it = at.rbegin(); it != at.rend(); ++it) st->rows.erase(st->rows.begin() + static_cast<std::ptrdiff_t>(*it));
          return Reply::Count(static_cast<int64_t>(at.size()));
        }
        const auto names = Names(Between(t, "SELECT ", " FROM "));
        ResultSet rs;
        rs.columns = columns_of(names);
        for (size_t loc : at) rs.rows.push_back(project(names, st->rows[loc]));
        return Reply::Rows(rs);
      } else if (t.starts_with("DROP TABLE #ko_dedupe_")) {
        st->located.erase(dedupe_stage);
        return Reply::Done();
      } else if (t.starts_with("WITH ranked AS (") && t.find(" FROM " + q) != std::string::npos &&
                 t.find(") SELECT COUNT_BIG(*) FROM ranked WHERE ko_rn > 1") != std::string::npos) {
        // Counts the surplus rows without removing them.
        ResultSet rs;
        rs.columns = {col::Int("", 8)};
        rs.rows = {{std::to_string(surplus().size())}};
        return Reply::Rows(rs);
      } else if (t.starts_with("WITH ranked AS (") && t.find(" FROM " + q) != std::string::npos &&
                 t.find(") DELETE FROM ranked OUTPUT ") != std::string::npos) {
        // The removed rows, as the statement's OUTPUT hands them over.
        const auto at = surplus();
        // The output is built from the rows before they are erased, because the indexes in `at`
        // hold only until then.
        const auto names = Names(Between(t, " OUTPUT ", " WHERE ko_rn > 1"));
        ResultSet rs;
        rs.columns = columns_of(names);
        for (size_t loc : at) rs.rows.push_back(project(names, st->rows[loc]));
        for (auto it = at.rbegin(); it != at.rend(); ++it) st->rows.erase(st->rows.begin() + static_cast<std::ptrdiff_t>(*it));
        return Reply::Rows(rs);
      } else if (t == "BEGIN TRANSACTION") {
        // There is one saved copy for the table, not one per connection, so a second BEGIN
        // replaces it. The three transaction branches return nothing, and the fallback also sees
        // these statements.
        st->saved = st->rows;
        st->in_transaction = true;
      } else if (t == "COMMIT TRANSACTION") {
        st->in_transaction = false;
      } else if (t.find("ROLLBACK TRANSACTION") != std::string::npos) {
        // Without an open transaction the saved copy may be old, so the rows are left alone. The
        // stages are cleared in either case.
        if (st->in_transaction) st->rows = st->saved;
        st->in_transaction = false;
        st->stages.clear();
      } else if (r.kind == Request::Kind::kBulkLoad) {
        // The load itself does not name its table, so the stage comes from the connection's last
        // "insert bulk". Rows are appended, so several loads add up. Without a target the request
        // goes to the fallback.
        for (const auto& [conn, name] : st->bulk_target) {
          if (conn != r.connection) continue;
          auto& s = stage(name);
          // Each value is stored in the stage column's own type, as the
          // server converts a bulk-copied value (a datetime2(7) reading
          // into a datetime2(3) column keeps three digits).
          for (Row row : r.bulk_rows) {
            for (size_t i = 0; i < row.size() && i < s.types.size(); ++i) row[i] = Stored(s.types[i], row[i]);
            s.rows.push_back(std::move(row));
          }
          return Reply::Count(static_cast<int64_t>(r.bulk_rows.size()));
        }
      } else if (t.find("FROM " + q + " WHERE 1 = 0") != std::string::npos) {
        // The condition is false for every row, so the reply is the column descriptions with no
        // rows.
        ResultSet rs;
        rs.columns = st->columns;
        return Reply::Rows(rs);
      } else if (t.find("HAVING COUNT(*) > 1") != std::string::npos && t.find("FROM " + q) != std::string::npos) {
        // Duplicate keys: their figures, or the groups themselves.
        std::vector<std::pair<Cell, int64_t>> groups;
        // Equal keys stand next to each other in a table sorted by key, so comparing with the last
        // group is enough.
        for (const Row& row : st->rows) {
          if (!groups.empty() && CompareKey(groups.back().first, row[0]) == 0) {
            ++groups.back().second;
          } else {
            groups.emplace_back(row[0], 1);
          }
        }
        std::erase_if(groups, [](const auto& g) { return g.second < 2; });
        ResultSet rs;
        if (t.starts_with("SELECT COUNT(*), COALESCE(")) {
          int64_t extra = 0, largest = 0;
          // The keys 5, 5, 5, 7, 8, 8 leave two groups of 3 and 2 rows: the reply is 2 groups, 2 +
          // 1 = 3 surplus rows, and 3 as the largest group.
          for (const auto& g : groups) extra += g.second - 1, largest = std::max(largest, g.second);
          rs.columns = {col::Int("", 4), col::Int("", 4), col::Int("", 4)};
          rs.rows = {{std::to_string(groups.size()), std::to_string(extra), std::to_string(largest)}};
        } else {
          // Largest groups first. The stable sort leaves groups of equal size in key order.
          std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
          rs.columns = {st->columns[0], col::Int("row_count", 4)};
          for (const auto& g : groups) rs.rows.push_back({g.first, std::to_string(g.second)});
        }
        return Reply::Rows(rs);
      } else if (t.starts_with("SELECT TOP 1 stage.[ko_row]") && t.find(" FROM " + q) != std::string::npos) {
        // The first staged row that does not match exactly one row; with
        // "OR EXISTS", a row matching none counts only while its key is there.
        auto& s = stage(StageName(t, "FROM [#ko_"));
        // The pairs are read only from the stretch between the inner WHERE and the end of the
        // subquery. The conditions behind EXISTS compare keys alone and are read separately as
        // key_pairs.
        const size_t inner = t.find(" WHERE ");
        const size_t outer = t.find(") AS ko_check WHERE ");
        const auto pairs = Pairs(t.substr(inner, outer - inner));
        const size_t exists = t.find("EXISTS (SELECT 1 FROM");
        const auto key_pairs = exists == std::string::npos ? decltype(pairs){} : Pairs(t.substr(exists));
        // The stage must have a ko_row column, as this index is used without a check.
        const size_t ordinal = std::find(s.columns.begin(), s.columns.end(), "ko_row") - s.columns.begin();
        // Sorts a copy, so the stage keeps its own order. CompareKey puts row 10 after row 9,
        // which an order by text would not.
        std::vector<Row> staged_rows = s.rows;
        std::sort(staged_rows.begin(), staged_rows.end(),
                  [&](const Row& a, const Row& b) { return CompareKey(a[ordinal], b[ordinal]) < 0; });
        ResultSet rs;
        rs.columns = {col::Int("ko_row", 4), col::Int("n", 4)};
        for (const Row& staged : staged_rows) {
          int64_t n = 0;
          for (const Row& row : st->rows) n += matches(s, staged, row, pairs) ? 1 : 0;
          // Zero means that no row is as expected, two or more that the staged row does not single
          // one out.
          bool bad = n != 1;
          if (exists != std::string::npos && n == 0) {
            // With EXISTS, a row that is gone altogether passes, while one whose key is there with
            // other values is reported.
            bad = std::any_of(st->rows.begin(), st->rows.end(),
                              [&](const Row& row) { return matches(s, staged, row, key_pairs); });
          }
          if (!bad) continue;
          rs.rows.push_back({staged[ordinal], std::to_string(n)});
          break;
        }
        return Reply::Rows(rs);
      } else if (t.starts_with("SELECT COUNT(*) FROM " + q) || t.starts_with("SELECT COUNT_BIG(*) FROM " + q)) {
        // "[a] = @p1 AND [b] = @p2", or such groups joined by OR.
        std::vector<std::vector<std::pair<std::string, std::string>>> groups;
        const std::string where = t.substr(t.find(q) + q.size());
        // The "<=" lets an empty condition give one empty group, which matches every row. The 4
        // added below is the length of " OR ".
        for (size_t at = 0; at <= where.size();) {
          size_t end = where.find(" OR ", at);
          if (end == std::string::npos) end = where.size();
          groups.push_back(Assignments(std::string_view(where).substr(at, end - at)));
          at = end + 4;
        }
        // Rows a test counts without holding them (a table larger than an
        // INT counts) belong to the whole table's count only.
        const bool whole = groups.size() == 1 && groups[0].empty();
        int64_t n = whole ? st->unheld : 0;
        std::optional<Condition> cond;
        if (where.starts_with(" WHERE ")) {
          // The full condition grammar is tried first, and the groups above serve only for a text
          // that it cannot read. 7 is the length of " WHERE ".
          cond.emplace(std::string_view(where).substr(7), st->columns, arg_of);
          try {
            if (!cond->On(nullptr)) cond.reset();
          } catch (const Condition::Refused& refused) {
            return Reply::Fail(refused.error);
          }
        }
        for (const Row& row : st->rows) {
          if (cond) {
            // The check with a null row has shown that the text parses, so each row gives a value.
            n += *cond->On(&row) ? 1 : 0;
            continue;
          }
          bool any = false;
          for (const auto& terms : groups) {
            bool match = true;
            for (const auto& [c, p] : terms) {
              match = match && CompareKey(row[index(c)], Arg(r, p)) == 0;
            }
            any = any || match;
          }
          n += any ? 1 : 0;
        }
        // COUNT(*) is an INT, COUNT_BIG(*) a BIGINT.
        const bool big = t.starts_with("SELECT COUNT_BIG(*)");
        // 2147483647 still fits. One row more fails COUNT(*), while COUNT_BIG(*) returns it.
        if (!big && n > INT32_MAX) {
          return Reply::Fail(ServerError{8115, 2, 16, "Arithmetic overflow error converting expression to data type int."});
        }
        ResultSet rs;
        rs.columns = {col::Int("", big ? 8 : 4)};
        rs.rows = {{std::to_string(n)}};
        return Reply::Rows(rs);
      } else if (t.starts_with("SELECT TOP 0 ") && t.find(" INTO [#ko_") != std::string::npos) {
        State::Stage s;
        // "[a]", "[a] AS [ko_before_1]" (a's type) or "CAST(0 AS INT) AS [ko_row]".
        // As the server's SELECT INTO does, an identity column selected once
        // (under any alias) makes an identity column of the new table; one
        // selected more than once, or inside an expression, does not.
        const auto items = SelectItems(Between(t, "SELECT TOP 0 ", " INTO "));
        // Uses are counted over the whole list before any column is made. In "[id], [v], [id] AS
        // [ko_before_1]" the count for id is 2, so neither copy is an identity column.
        std::map<std::string, int> uses;
        for (const std::string& item : items) {
          if (!item.starts_with("CAST(")) ++uses[Lower(Names(item).front())];
        }
        for (const std::string& item : items) {
          const auto names = Names(item);
          const bool cast = item.starts_with("CAST(0 AS INT)");
          // The first bracketed name is the source and the last one the name in the new table.
          // Without an alias they are the same. The CAST(0 AS INT) form has only its alias, so its
          // type is made here.
          Column c = cast ? col::Int(names.back(), 4) : st->columns[index(names.front())];
          if (cast || uses[Lower(names.front())] > 1) c.identity = false;
          c.name = names.back();
          s.columns.push_back(c.name);
          s.types.push_back(std::move(c));
        }
        s.name = StageName(t, "INTO [#ko_");
        // The new stage has column types but no rows. The types matter later, because values put
        // into the stage are converted to them.
        st->stages.push_back(std::move(s));
        return Reply::Done();
      } else if (t.find("FROM sys.foreign_keys fk") != std::string::npos &&
                 t.find("OBJECT_ID(@p1)") != std::string::npos) {
        // OBJECT_ID resolves a name without its schema in dbo; a name of
        // another table finds no key of this one.
        const Cell named = Arg(r, "@p1");
        ResultSet rs;
        rs.columns = {col::NVarChar("name", 128),     col::NVarChar("name", 128),
                      col::NVarChar("name", 128),     col::NVarChar("name", 128),
                      col::NVarChar("name", 128),     col::NVarChar("delete_desc", 60),
                      col::NVarChar("update_desc", 60)};
        if (named && (*named == q || "[dbo]." + *named == q)) {
          for (const ReferencingKey& k : st->referencing) {
            // One row for each column pair, so a key over two columns gives two rows with the same
            // key name. child_columns and parent_columns must be equally long and in the same
            // order.
            for (size_t i = 0; i < k.child_columns.size(); ++i) {
              rs.rows.push_back({k.name, k.child_schema, k.child_table, k.child_columns[i],
                                 k.parent_columns[i], k.on_delete, k.on_update});
            }
          }
        }
        return Reply::Rows(rs);
      } else if (t.find("FROM tempdb.sys.columns") != std::string::npos) {
        // The name comes with its database in front, so everything before "#ko_" is cut off to get
        // the name under which the stage is kept.
        const Cell object = Arg(r, "@p1");
        return SysColumnsReply(stage(object->substr(object->find("#ko_"))).types);
      } else if (t.find("is_identity FROM sys.columns") != std::string::npos && Arg(r, "@p1") == q) {
        // The computed and identity columns: identities and rowversions here.
        ResultSet rs;
        rs.columns = {col::NVarChar("name", 128), col::Bit("is_computed"), col::Bit("is_identity")};
        // A GENERATED ALWAYS column only when the statement asks for one.
        const bool asks_generated = t.find("'GeneratedAlwaysType'") != std::string::npos;
        for (const Column& c : st->columns) {
          // Identity columns are reported as not computed. The columns that the server fills
          // itself are reported as computed, which tells the reader that they cannot be written.
          if (c.identity) rs.rows.push_back({c.name, "0", "1"});
          if (c.user_type == 80 || (asks_generated && c.generated_always != 0)) rs.rows.push_back({c.name, "1", "0"});
        }
        return Reply::Rows(rs);
      } else if (t.starts_with("SELECT c.name FROM sys.columns AS c") && t.find("'GeneratedAlwaysType'") != std::string::npos &&
                 Arg(r, "@p1") == q) {
        // The columns the server stamps: GENERATED ALWAYS ones.
        ResultSet rs;
        rs.columns = {col::NVarChar("name", 128)};
        for (const Column& c : st->columns) {
          if (c.generated_always != 0) rs.rows.push_back({c.name});
        }
        return Reply::Rows(rs);
      } else if (t.find("FROM sys.columns") != std::string::npos &&
                 (Arg(r, "@p1") == q.substr(1, q.size() - 2) ||
                  (Arg(r, "@p1") == q && t.find("COLLATIONPROPERTY") != std::string::npos))) {
        // The client's read of a table's column types names the table by its
        // name, or, for a single-row write, as the statement writes it.
        return SysColumnsReply(st->columns);
      } else if (t.find("select * from #ko_") != std::string::npos) {
        // Returns only the stage's column descriptions, even if it already holds rows.
        ResultSet rs;
        rs.columns = stage(StageName(t, "from #ko_")).types;
        return Reply::Rows(rs);
      } else if (t.starts_with("insert bulk #ko_")) {
        const std::string name = StageName(t, "bulk #ko_");
        // Removes the connection's earlier target first, so each connection has one at most and a
        // load cannot go to two stages.
        std::erase_if(st->bulk_target, [&](const auto& e) { return e.first == r.connection; });
        st->bulk_target.emplace_back(r.connection, name);
        return Reply::Done();
      } else if (t.find("INSERT INTO [#ko_") != std::string::npos) {
        auto& s = stage(StageName(t, "INTO [#ko_"));
        const auto names = Names(Between(t, "] (", ")"));
        if (auto refused = identity_check("[" + s.name + "]", s.types, names, t.find("INSERT INTO [#ko_"))) {
          return refused;
        }
        // Stage columns that the statement does not name stay null.
        Row row(s.columns.size());
        for (size_t i = 0; i < names.size(); ++i) {
          for (size_t k = 0; k < s.columns.size(); ++k) {
            if (Lower(s.columns[k]) == Lower(names[i])) {
              // Parameters are numbered by the position in the column list, from 1: the second
              // name takes @p2, wherever that column stands in the stage.
              row[k] = Stored(s.types[k], Arg(r, fmt::format("@p{}", i + 1)));
            }
          }
        }
        s.rows.push_back(std::move(row));
        return Reply::Count(1);
      } else if (t.find("INSERT INTO " + q + " (") != std::string::npos && t.find("FROM [#ko_") != std::string::npos) {
        auto& s = stage(StageName(t, "FROM [#ko_"));
        const auto named = Names(Between(t, q + " (", ")"));
        if (names_rowversion(named)) return Reply::Fail(kInsertStamp);
        if (names_generated(named)) return Reply::Fail(kInsertGenerated);
        if (auto refused = identity_check(q, st->columns, named, t.find("INSERT INTO " + q))) return refused;
        // With NOT EXISTS, a staged row whose key is already in the table is skipped and not
        // counted.
        const bool missing_only = t.find("WHERE NOT EXISTS") != std::string::npos;
        int64_t n = 0;
        for (const Row& staged : s.rows) {
          Row row = widen(s, staged);
          if (missing_only && find_key(row[0]) != st->rows.end()) continue;
          stamp(row);
          st->rows.push_back(std::move(row));
          ++n;
        }
        // Sorted once after the loop. find_key does not need the order, so the rows can be
        // appended unsorted until then.
        sort_rows();
        return Reply::Count(n);
      } else if (t.starts_with("UPDATE target SET ") && t.find(" FROM " + q) != std::string::npos) {
        auto& s = stage(StageName(t, "JOIN [#ko_"));
        const auto set = Names(Between(t, "UPDATE target SET ", " FROM "));
        if (names_rowversion(set)) return Reply::Fail(kUpdateStamp);
        if (names_generated(set)) return Reply::Fail(kUpdateGenerated);
        // Starts at " ON " because the SET list is also written as target and stage pairs. Read
        // from the start of the text, the new values would become conditions, and a row that needs
        // the update would not match.
        const auto on = Pairs(t.substr(t.find(" ON ")));
        int64_t n = 0;
        for (const Row& staged : s.rows) {
          for (Row& row : st->rows) {
            if (!matches(s, staged, row, on)) continue;
            for (const auto& c : set) row[index(c)] = staged_value(s, staged, c);
            stamp(row);
            ++n;
          }
        }
        return Reply::Count(n);
      } else if (t.starts_with("DELETE target FROM " + q)) {
        auto& s = stage(StageName(t, "JOIN [#ko_"));
        const auto on = Pairs(t.substr(t.find(" ON ")));
        const size_t before = st->rows.size();
        // A table row goes once, however many staged rows match it, and the count is the
        // difference in size.
        std::erase_if(st->rows, [&](const Row& row) {
          return std::any_of(s.rows.begin(), s.rows.end(),
                             [&](const Row& staged) { return matches(s, staged, row, on); });
        });
        return Reply::Count(static_cast<int64_t>(before - st->rows.size()));
      } else if (t.starts_with("DROP TABLE [#ko_")) {
        const std::string name = StageName(t, "TABLE [#ko_");
        // Succeeds even if there is no stage of that name.
        std::erase_if(st->stages, [&](const State::Stage& s) { return s.name == name; });
        return Reply::Done();
      } else if (std::optional<Reply> done = literal(); done) {
        // Has to be tried before the branches below, which look for the same statement heads.
        // literal() gives nothing when it meets a parameter, and those branches then read the
        // statement.
        return std::move(*done);
      } else if (t.find("DELETE FROM " + q + " WHERE ") != std::string::npos) {
        // The conditions are column and parameter pairs joined by AND, and each must hold for a
        // row to be removed.
        const auto cond = Assignments(t.substr(t.find(" WHERE ")));
        const size_t before = st->rows.size();
        std::erase_if(st->rows, [&](const Row& row) {
          bool match = true;
          for (const auto& [c, p] : cond) match = match && CompareKey(row[index(c)], Arg(r, p)) == 0;
          return match;
        });
        return Reply::Count(static_cast<int64_t>(before - st->rows.size()));
      } else if (t.find("INSERT INTO " + q + " (") != std::string::npos && t.find("VALUES (") != std::string::npos) {
        const auto names = Names(Between(t, q + " (", ")"));
        if (names_rowversion(names)) return Reply::Fail(kInsertStamp);
        if (names_generated(names)) return Reply::Fail(kInsertGenerated);
        if (auto refused = identity_check(q, st->columns, names, t.find("INSERT INTO " + q))) return refused;
        Row row(st->columns.size());
        for (size_t i = 0; i < names.size(); ++i) {
          const size_t k = index(names[i]);
          // The value is stored in the form that the column's type gives it, so later comparisons
          // and reads see what the server would have kept.
          row[k] = Stored(st->columns[k], Arg(r, fmt::format("@p{}", i + 1)));
        }
        stamp(row);
        st->rows.push_back(std::move(row));
        sort_rows();
        return Reply::Count(1);
      } else if (t.find("UPDATE " + q + " SET ") != std::string::npos) {
        // Looks for " SET " only after the UPDATE, since the request may open with a "SET @p1 =
        // N''" for an empty parameter.
        const size_t set_at = t.find(" SET ", t.find("UPDATE " + q));
        const size_t where = t.find(" WHERE ", set_at);
        const auto set = Assignments(t.substr(set_at, where - set_at));
        const auto cond = Assignments(t.substr(where));
        // All columns are checked before the loop over the rows, so a forbidden one fails the
        // statement with nothing written.
        for (const auto& [c, p] : set) {
          if (st->columns[index(c)].user_type == 80) return Reply::Fail(kUpdateStamp);
          if (st->columns[index(c)].generated_always != 0) return Reply::Fail(kUpdateGenerated);
        }
        int64_t n = 0;
        for (Row& row : st->rows) {
          // The conditions are tested before the new values go in, so a statement may change a
          // column that it also compares.
          bool match = true;
          for (const auto& [c, p] : cond) match = match && CompareKey(row[index(c)], Arg(r, p)) == 0;
          if (!match) continue;
          for (const auto& [c, p] : set) row[index(c)] = Stored(st->columns[index(c)], Arg(r, p));
          stamp(row);
          ++n;
        }
        return Reply::Count(n);
      } else if (t.starts_with("SELECT ") && t.find(" FROM " + q) != std::string::npos) {
        // A key page ("SELECT TOP n ... ORDER BY") or a whole stream.
        size_t limit = st->rows.size();
        std::string list = Between(t, "SELECT ", " FROM ");
        // "TOP 500 [k], [v]" has its second blank at 7: the three characters from position 4 give
        // the limit 500, and the rest is the column list.
        if (list.starts_with("TOP ")) {
          const size_t sp = list.find(' ', 4);
          limit = std::stoul(list.substr(4, sp - 4));
          list = list.substr(sp + 1);
        }
        const auto names = Names(list);
        // Ordered by the key's text ("CAST([k] AS VARCHAR(8000)) COLLATE
        // ..._BIN2", the upper-case text a uniqueidentifier converts to),
        // or by the column in the server's own order.
        const std::string as_text = "CAST([" + st->columns[0].name + "] AS VARCHAR(8000)) COLLATE Latin1_General_100_BIN2";
        // Two orders are possible for the same key, and paging must filter by the one it sorts by.
        // Mixing them would skip rows or return them twice.
        const bool by_text = t.find("ORDER BY " + as_text) != std::string::npos;
        auto upper = [](const Cell& c) {
          Cell out = c;
          if (out) {
            for (char& ch : *out) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
          }
          return out;
        };
        auto compare = [&](const Cell& a, const Cell& b) {
          // In text order the row's key is turned to upper case, while the bound is used as it was
          // sent.
          return by_text ? CompareKey(upper(a), b) : CompareIn(st->columns[0], a, b);
        };
        std::vector<Row> ordered = st->rows;
        if (by_text) {
          // Sorts the copy, since the table itself must stay in the server's order of the key.
          std::stable_sort(ordered.begin(), ordered.end(),
                           [&](const Row& a, const Row& b) { return CompareKey(upper(a[0]), upper(b[0])) < 0; });
        }
        Cell after;
        // The bound is the last key already read and is itself left out, so the next page begins
        // behind it.
        const bool paged = t.find("] > @p1") != std::string::npos || t.find(as_text + " > @p1") != std::string::npos;
        if (paged) after = Arg(r, "@p1");
        // A look-up by key values: "WHERE [k] IN (@p1, @p2, ...)".
        std::optional<size_t> in_column;
        std::vector<Cell> in_values;
        if (const size_t in = t.find("] IN (@p"); in != std::string::npos) {
          // Searches backwards from the IN for the bracket that opens its column name. The closing
          // parenthesis then ends the list of parameters, so parameters further on are not taken.
          const size_t open = t.rfind('[', in);
          in_column = index(t.substr(open + 1, in - open - 1));
          const size_t close = t.find(')', in);
          for (size_t at = t.find("@p", in); at != std::string::npos && at < close;
               at = t.find("@p", at + 2)) {
            size_t end = at + 2;
            while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
            in_values.push_back(Arg(r, t.substr(at, end - at)));
          }
        }
        // A read of the rows under a condition ("WHERE ([k] = @p1) OR ...").
        std::optional<Condition> cond;
        if (const std::string head = " FROM " + q + " WHERE ("; t.find(head) != std::string::npos &&
                                                                 t.find(" ORDER BY ") == std::string::npos &&
                                                                 !in_column && !paged) {
          // The 1 taken off keeps the opening parenthesis in the condition's text. Without it the
          // closing one would be left over, and the text would not parse.
          cond.emplace(std::string_view(t).substr(t.find(head) + head.size() - 1), st->columns, arg_of);
          try {
            if (!cond->On(nullptr)) cond.reset();
          } catch (const Condition::Refused& refused) {
            return Reply::Fail(refused.error);
          }
        }
        ResultSet rs;
        rs.columns = columns_of(names);
        for (const Row& row : ordered) {
          // Tested against the rows already chosen, not the rows looked at, so TOP limits the
          // result after the filters below. TOP 0 gives no rows.
          if (rs.rows.size() >= limit) break;
          if (cond && !*cond->On(&row)) continue;
          if (paged && compare(row[0], after) <= 0) continue;
          if (in_column && std::none_of(in_values.begin(), in_values.end(), [&](const Cell& v) {
                return CompareKey(row[*in_column], v) == 0;
              })) {
            continue;
          }
          rs.rows.push_back(project(names, row));
        }
        return Reply::Rows(rs);
      }
      return std::nullopt;
    }();
    // The lock ended with the lambda above, so the fallback may take its time or call into this
    // table without blocking itself.
    if (mine) return std::move(*mine);
    return fallback ? fallback(r) : Reply::Done();
  };
}

}  // namespace kelpotter::datasource::sqlserver::testing
