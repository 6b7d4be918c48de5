// The markers of a statement's text, found as the server's lexer finds
// them. A page read through COPY cannot bind arguments, so its markers are
// replaced by literals first; the operator's filter is raw SQL inside that
// text, so whatever the lexer is not sure of sends the page the way that
// binds its arguments instead.
#include <charconv>

#include "datasource/postgres/internal.h"

namespace kelpotter::datasource::postgres::internal {
namespace {

// The server's identifier characters: bytes past ASCII count as letters.
bool IdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IdentCont(char c) { return IdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::optional<std::vector<Placeholder>> Run() {
    std::vector<Placeholder> out;
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\0' || c == ';') return std::nullopt;
      if (At("--")) {
        SkipLineComment();
      } else if (At("/*")) {
        if (!SkipBlockComment()) return std::nullopt;
      } else if (c == '\'') {
        if (!SkipQuoted('\'', false)) return std::nullopt;
      } else if (c == '"') {
        if (!SkipQuoted('"', false)) return std::nullopt;
      } else if ((c == 'e' || c == 'E') && Next(1) == '\'') {
        ++i_;
        if (!SkipQuoted('\'', true)) return std::nullopt;
        // A string on a following line continues this one, with its
        // escapes: read alone, a quote escaped there would end it.
        if (Continued()) return std::nullopt;
      } else if (IdentStart(c)) {
        while (i_ < s_.size() && IdentCont(s_[i_])) ++i_;
      } else if (Digit(c) || (c == '.' && Digit(Next(1)))) {
        while (i_ < s_.size() && (IdentStart(s_[i_]) || Digit(s_[i_]) || s_[i_] == '.')) ++i_;
        // Servers before 15 end a number at its first letter and read a
        // name from there; later ones refuse the junk. Either way a "$" or
        // a quote after it is no text to guess at.
        if (i_ < s_.size() && (s_[i_] == '$' || s_[i_] == '\'' || s_[i_] == '"')) {
          return std::nullopt;
        }
      } else if (c == '$') {
        if (Digit(Next(1))) {
          size_t end = i_ + 1;
          while (end < s_.size() && Digit(s_[end])) ++end;
          if (end < s_.size() && IdentCont(s_[end])) return std::nullopt;
          int n = 0;
          auto [p, ec] = std::from_chars(s_.data() + i_ + 1, s_.data() + end, n);
          if (ec != std::errc() || p != s_.data() + end || n <= 0) return std::nullopt;
          out.push_back(Placeholder{i_, end - i_, n});
          i_ = end;
        } else if (!SkipDollarQuoted()) {
          return std::nullopt;
        }
      } else {
        if (c == '(') ++depth;
        if (c == ')' && --depth < 0) return std::nullopt;
        ++i_;
      }
    }
    if (depth != 0) return std::nullopt;
    return out;
  }

 private:
  char Next(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool At(std::string_view what) const { return s_.substr(i_, what.size()) == what; }

  // To the end of the line, which a carriage return ends too.
  void SkipLineComment() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
  }

  bool SkipBlockComment() {
    int depth = 0;
    while (i_ < s_.size()) {
      if (At("/*")) {
        ++depth;
        i_ += 2;
      } else if (At("*/")) {
        i_ += 2;
        if (--depth == 0) return true;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // From the opening quote past the closing one; a doubled quote stands
  // for itself, and with `escapes` a backslash takes the next byte along.
  bool SkipQuoted(char quote, bool escapes) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (escapes && c == '\\') {
        i_ += 2;
      } else if (c == quote) {
        if (Next(1) != quote) {
          ++i_;
          return true;
        }
        i_ += 2;
      } else {
        ++i_;
      }
    }
    return false;
  }

  // Whether a quote follows after white space and line comments: the
  // server joins such strings into one when a newline comes between them.
  bool Continued() const {
    size_t j = i_;
    while (j < s_.size()) {
      if (Space(s_[j])) {
        ++j;
      } else if (s_.substr(j, 2) == "--") {
        while (j < s_.size() && s_[j] != '\n' && s_[j] != '\r') ++j;
      } else {
        break;
      }
    }
    return j < s_.size() && s_[j] == '\'';
  }

  // $tag$...$tag$, the tag empty or a name without "$" that starts with no
  // digit. The body ends at the first repeat of the opening delimiter.
  bool SkipDollarQuoted() {
    size_t end = i_ + 1;
    if (end < s_.size() && IdentStart(s_[end])) {
      while (end < s_.size() && IdentCont(s_[end]) && s_[end] != '$') ++end;
    }
    if (end >= s_.size() || s_[end] != '$') return false;
    const std::string_view delimiter = s_.substr(i_, end + 1 - i_);
    const size_t close = s_.find(delimiter, end + 1);
    if (close == std::string_view::npos) return false;
    i_ = close + delimiter.size();
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<Placeholder>> FindPlaceholders(std::string_view sql) {
  return Lexer(sql).Run();
}

std::optional<std::string> InlinePlaceholders(std::string_view sql,
                                              std::span<const std::string> literals) {
  auto found = FindPlaceholders(sql);
  if (!found) return std::nullopt;
  // A marker used twice takes one type for both places, which two literals
  // need not; an argument never named makes the server ask its type.
  std::vector<bool> used(literals.size(), false);
  size_t size = sql.size();
  for (const Placeholder& p : *found) {
    const size_t k = static_cast<size_t>(p.number) - 1;
    if (k >= literals.size() || used[k]) return std::nullopt;
    used[k] = true;
    size += literals[k].size();
  }
  if (found->size() != literals.size()) return std::nullopt;
  std::string out;
  out.reserve(size);
  size_t from = 0;
  for (const Placeholder& p : *found) {
    out.append(sql.substr(from, p.at - from));
    out += literals[static_cast<size_t>(p.number) - 1];
    from = p.at + p.size;
  }
  out.append(sql.substr(from));
  return out;
}

}  // namespace kelpotter::datasource::postgres::internal
