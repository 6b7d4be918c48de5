/*
 * Walks UTF-8 text one rune at a time and builds trimming, case mapping, quoting and repair on
 * that walk. DecodeRune gives each step its value and length, IsInvalidAt tells a broken byte from
 * a real U+FFFD, and AppendRune writes runes back. A broken byte counts as one step, so the loops
 * move forward on any input. Outside ASCII, case mapping and the printable test share one locale,
 * made on first use. Splitting and whole-word search work on bytes.
 */
#include "base/strings.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cwctype>
#include <locale.h>

namespace kelpotter::base {

// pos must lie inside s, since the first byte is read unchecked. A sequence is taken only if it is
// complete and in its shortest form; otherwise one byte is consumed and the caller tries again at
// the next. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
char32_t DecodeRune(std::string_view s, size_t pos, size_t* size) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const size_t left = s.size() - pos;
  auto cont = [&](size_t i) {
    return i < left && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]) & 0x3F; };
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *size = 2;
    return (char32_t(b0 & 0x1F) << 6) | at(1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(b0 & 0x0F) << 12) | (char32_t(at(1)) << 6) | at(2);
    // Refuses overlong forms and surrogates: ED A0 80 would give 0xD800.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *size = 3;
      return r;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(b0 & 0x07) << 18) | (char32_t(at(1)) << 12) |
                 (char32_t(at(2)) << 6) | at(3);
    // The lead byte alone does not bound the value: F4 90 80 80 would give 0x110000.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *size = 4;
      return r;
    }
  }
  *size = 1;
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past the last code point have no UTF-8 form; U+FFFD in their place keeps
  // the output valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
// A real U+FFFD decodes to the same value as a broken byte but with size 3, so the value alone
// cannot decide.
bool IsInvalidAt(std::string_view s, size_t pos, size_t size, char32_t r) {
  return r == kRuneError && size == 1 &&
         !(s.size() - pos >= 3 && s.substr(pos, 3) == "\xEF\xBF\xBD");
}
}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (IsInvalidAt(s, i, n, r)) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (IsInvalidAt(s, i, n, r)) {
      // One U+FFFD for each broken byte: ED A0 80 becomes three of them.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    DecodeRune(s, i, &n);
    i += n;
  }
  return count;
}

bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The result is a view into s and lives only as long as the text behind it.
std::string_view TrimSpace(std::string_view s) {
  // Most texts begin and end with a printable ASCII byte, and such a byte
  // is a whole rune of its own: nothing is trimmed, and the walk over every
  // rune in between is spared.
  if (!s.empty()) {
    auto is_kept = [](unsigned char c) { return c > ' ' && c < 0x80; };
    if (is_kept(static_cast<unsigned char>(s.front())) &&
        is_kept(static_cast<unsigned char>(s.back()))) {
      return s;
    }
  }
  size_t start = 0;
  size_t end = 0;  // end of the last rune that is not white space
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    bool space;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      space = c == ' ' || (c >= 0x09 && c <= 0x0D);
    } else {
      char32_t r = DecodeRune(s, i, &n);
      space = IsWhiteSpace(r) && !IsInvalidAt(s, i, n, r);
    }
    if (!space) {
      if (!seen) start = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  if (!seen) return s.substr(s.size());
  return s.substr(start, end - start);
}

namespace {
locale_t UnicodeLocale() {
  // C.UTF-8 carries glibc's full Unicode case tables without depending on
  // the user's locale settings.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Falls back where C.UTF-8 is not installed; case mapping outside ASCII cannot be relied on
    // then.
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// f must map ASCII to ASCII, as its result for such a byte is stored as a single char.
template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (IsInvalidAt(s, i, n, r)) {
      // Copied raw, since AppendRune would turn the byte into the three bytes of U+FFFD.
      out.push_back(s[i]);
    } else {
      AppendRune(out, f(r));
    }
    i += n;
  }
  return out;
}
}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), UnicodeLocale()));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), UnicodeLocale()));
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }
std::string TrimLower(std::string_view s) { return ToLower(TrimSpace(s)); }

// Compares the simple lower-case forms, one rune to one rune, so "ß" does not equal "ss".
bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

namespace {
// Besides invisible format characters this takes in the private-use ranges from E000 and F0000, so
// Quote escapes those too.
bool IsFormatChar(char32_t r) {
  return r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
         r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if (IsWhiteSpace(r) || IsFormatChar(r)) return false;
  return iswgraph_l(static_cast<wint_t>(r), UnicodeLocale()) != 0;
}

// Writes the low digits of v, highest first: 0xA0 with 4 digits gives "00a0".
void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (IsInvalidAt(s, i, n, r)) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += n;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would be found at start again and again without moving it, so the loop
  // below would not end.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string GroupThousands(int64_t n) {
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose magnitude
  // 9223372036854775808 does not fit the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(u);
  std::string out;
  // 1234567 has 7 digits, so one leads and groups of three follow; 999 leaves remainder 0 and
  // leads with all three.
  int lead = static_cast<int>(digits.size() % 3);
  if (lead == 0) lead = 3;
  out.append(digits, 0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) {
    out.push_back(',');
    out.append(digits, i, 3);
  }
  return neg ? "-" + out : out;
}

std::string ShortestDouble(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

double WidenFloat(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  // A plain cast of 0.1f would print as 0.10000000149011612; going through the digits "0.1" gives
  // the double 0.1.
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

namespace {

bool IsWordByte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Every byte of a multi-byte rune counts, so a match right beside an accented letter cuts that
  // word.
  return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') ||
         (u >= 'A' && u <= 'Z');
}

// n must be at least 1, as the last byte of the match is read at end - 1; both callers turn an
// empty word away first.
bool CutsAWord(std::string_view text, size_t at, size_t n) {
  if (at > 0 && IsWordByte(text[at - 1]) && IsWordByte(text[at])) return true;
  size_t end = at + n;
  return end < text.size() && IsWordByte(text[end - 1]) && IsWordByte(text[end]);
}

}  // namespace

bool ContainsWholeWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // Moves on by one byte, not by the word's length, since matches can overlap: for "a a" in "ba a
  // a" the match at 1 cuts "ba", but the one at 3 stands.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (!CutsAWord(text, at, word.size())) return true;
  }
  return false;
}

// word and replacement must not point into text, which changes while they are in use.
void ReplaceWholeWords(std::string& text, std::string_view word, std::string_view replacement) {
  if (word.empty()) return;
  for (size_t at = text.find(word); at != std::string::npos;) {
    if (CutsAWord(text, at, word.size())) {
      at = text.find(word, at + 1);
      continue;
    }
    text.replace(at, word.size(), replacement);
    // Goes on behind the inserted text, so a replacement that holds the word is not replaced
    // again: "x" by "x y" changes each place once.
    at = text.find(word, at + replacement.size());
  }
}

}  // namespace kelpotter::base
