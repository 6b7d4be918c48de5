#include <cctype>
#include <cstdlib>

#include "base/strings.h"
#include "datasource/sql/dialect.h"
#include "restore/internal.h"

namespace kelpotter::restore::internal {
namespace {

using datasource::Value;

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool mysql = false;

  bool AtEnd() const { return i >= s.size(); }
  void Blanks() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  bool Take(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
};

using datasource::IsWordChar;
using datasource::QuotedEnd;

// A quoted name ("a" or `a`), as its inner text.
std::optional<std::string> QuotedName(Cursor& c) {
  const char q = c.mysql ? '`' : '"';
  if (c.AtEnd() || c.s[c.i] != q) return std::nullopt;
  const size_t end = QuotedEnd(c.s, c.i, q, false);
  if (end == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t k = c.i + 1; k < end; ++k) {
    out.push_back(c.s[k]);
    if (c.s[k] == q) ++k;  // a doubled quote
  }
  c.i = end + 1;
  return out;
}

// A dotted path of quoted names, joined again with ".".
std::optional<std::string> QuotedPath(Cursor& c) {
  auto first = QuotedName(c);
  if (!first) return std::nullopt;
  std::string out = *first;
  while (c.i < c.s.size() && c.s[c.i] == '.') {
    ++c.i;
    auto next = QuotedName(c);
    if (!next) return std::nullopt;
    out += "." + *next;
  }
  return out;
}

// The literal at the cursor as the value it stands for, for the forms the
// undo writers give a value that the type check reads: a plain '...' text
// (its inner bytes; escapes are no part of a number, a date, a moment or a
// UUID), a number, TRUE or FALSE. Nothing for NULL, byte strings, escape
// strings and a literal followed by a cast, which the check leaves alone;
// `ok` false for text no literal starts with.
std::optional<Value> Literal(Cursor& c, bool& ok) {
  ok = true;
  std::string_view s = c.s;
  if (c.AtEnd()) {
    ok = false;
    return std::nullopt;
  }
  std::optional<Value> out;
  const char first = s[c.i];
  if (first == '\'') {
    const size_t end = QuotedEnd(s, c.i, '\'', c.mysql);
    if (end == std::string_view::npos) {
      ok = false;
      return std::nullopt;
    }
    std::string text;
    for (size_t k = c.i + 1; k < end; ++k) {
      text.push_back(s[k]);
      if (s[k] == '\'' && k + 1 < end && s[k + 1] == '\'') ++k;
    }
    out = Value::Text(std::move(text));
    c.i = end + 1;
  } else if ((first == 'E' || first == 'e' || first == 'X' || first == 'x') && c.i + 1 < s.size() &&
             s[c.i + 1] == '\'') {
    const size_t end = QuotedEnd(s, c.i + 1, '\'', true);
    if (end == std::string_view::npos) {
      ok = false;
      return std::nullopt;
    }
    c.i = end + 1;
  } else if (first == '-' || std::isdigit(static_cast<unsigned char>(first)) || first == '.') {
    size_t end = c.i + 1;
    while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.' ||
                              ((s[end] == '+' || s[end] == '-') &&
                               (s[end - 1] == 'e' || s[end - 1] == 'E')))) {
      ++end;
    }
    const std::string text(s.substr(c.i, end - c.i));
    c.i = end;
    bool integer = text != "-" && text.find_first_not_of("-0123456789", 0) == std::string::npos &&
                   text.find('-', 1) == std::string::npos;
    if (integer) {
      errno = 0;
      char* stop = nullptr;
      const long long n = std::strtoll(text.c_str(), &stop, 10);
      if (errno == 0 && *stop == '\0') {
        out = Value::Int(n);
      } else {
        out = Value::Text(text);  // beyond 64 bits: its digits
      }
    } else {
      char* stop = nullptr;
      const double d = std::strtod(text.c_str(), &stop);
      if (stop == nullptr || *stop != '\0') {
        ok = false;
        return std::nullopt;
      }
      out = Value::Float64(d);
    }
  } else {
    size_t end = c.i;
    while (end < s.size() && IsWordChar(s[end])) ++end;
    const std::string word = base::ToUpper(s.substr(c.i, end - c.i));
    c.i = end;
    if (word == "TRUE" || word == "FALSE") {
      out = Value::Bool(word == "TRUE");
    } else if (word != "NULL") {
      ok = false;
      return std::nullopt;
    }
  }
  if (c.s.substr(c.i, 2) == "::") return std::nullopt;
  return out;
}

}  // namespace

std::optional<UndoStatementValues> ReadUndoStatementValues(std::string_view line, bool mysql) {
  Cursor c{line, 0, mysql};
  UndoStatementValues out;
  if (c.Take("DELETE FROM ")) {
  } else if (c.Take("UPDATE ")) {
  } else {
    return std::nullopt;
  }
  auto table = QuotedPath(c);
  if (!table) return std::nullopt;
  out.table = std::move(*table);
  // Every "<quoted name> = <literal>" of the SET list and the conditions,
  // read left to right; whatever stands between them is passed over,
  // quoted runs whole.
  while (!c.AtEnd()) {
    const char ch = line[c.i];
    if (ch == (mysql ? '`' : '"')) {
      auto name = QuotedPath(c);
      if (!name) return std::nullopt;
      if (c.Take(" = ")) {
        bool ok = true;
        auto value = Literal(c, ok);
        if (!ok) {
          // A name compared with another name, or a sub-select: not a value.
          continue;
        }
        if (value) {
          const size_t dot = name->rfind('.');
          out.values.emplace_back(dot == std::string::npos ? *name : name->substr(dot + 1),
                                  std::move(*value));
        }
      }
      continue;
    }
    if (ch == '\'') {
      const size_t end = QuotedEnd(line, c.i, '\'', mysql || (c.i > 0 && (line[c.i - 1] == 'E' ||
                                                                          line[c.i - 1] == 'e')));
      if (end == std::string_view::npos) return std::nullopt;
      c.i = end + 1;
      continue;
    }
    ++c.i;
  }
  return out;
}

}  // namespace kelpotter::restore::internal
