// The canonical form of a text: trimmed, repaired when it was decoded twice
// (UTF-8 bytes read as Windows-1252), with the leftover traces of such
// readings replaced and typographic punctuation folded to ASCII.
//
// This runs for every text cell read, so pure ASCII returns after one scan
// and one copy, and the code-page repair runs only for texts that hold one
// of its trigger characters.
#include <cstring>
#include <string>

#include "base/strings.h"
#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

bool IsASCII(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) & 0x80) return false;
  }
  return true;
}

bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimASCII(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsASCIISpace(s[b])) ++b;
  while (e > b && IsASCIISpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool StartsWith(std::string_view s, size_t i, std::string_view p) {
  return s.size() - i >= p.size() && std::memcmp(s.data() + i, p.data(), p.size()) == 0;
}

// The UTF-8 forms of the characters whose presence asks for the repair:
// Â Ã â € ™ œ ž š, the usual first characters of a doubly decoded sequence.
bool HasTrigger(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const auto d = static_cast<unsigned char>(s[i + 1]);
    switch (c) {
      case 0xC3:
        if (d == 0x82 || d == 0x83 || d == 0xA2) return true;
        break;
      case 0xC5:
        if (d == 0x93 || d == 0xBE || d == 0xA1) return true;
        break;
      case 0xE2:
        if (i + 2 < s.size() && ((d == 0x82 && static_cast<unsigned char>(s[i + 2]) == 0xAC) ||
                                 (d == 0x84 && static_cast<unsigned char>(s[i + 2]) == 0xA2))) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// The Windows-1252 byte of a character, or -1. Bytes 0x81, 0x8D, 0x8F,
// 0x90 and 0x9D stand for no character, so nothing maps to them.
int Windows1252Byte(char32_t r) {
  if (r < 0x80 || (r >= 0xA0 && r <= 0xFF)) return static_cast<int>(r);
  switch (r) {
    case 0x20AC: return 0x80;
    case 0x201A: return 0x82;
    case 0x0192: return 0x83;
    case 0x201E: return 0x84;
    case 0x2026: return 0x85;
    case 0x2020: return 0x86;
    case 0x2021: return 0x87;
    case 0x02C6: return 0x88;
    case 0x2030: return 0x89;
    case 0x0160: return 0x8A;
    case 0x2039: return 0x8B;
    case 0x0152: return 0x8C;
    case 0x017D: return 0x8E;
    case 0x2018: return 0x91;
    case 0x2019: return 0x92;
    case 0x201C: return 0x93;
    case 0x201D: return 0x94;
    case 0x2022: return 0x95;
    case 0x2013: return 0x96;
    case 0x2014: return 0x97;
    case 0x02DC: return 0x98;
    case 0x2122: return 0x99;
    case 0x0161: return 0x9A;
    case 0x203A: return 0x9B;
    case 0x0153: return 0x9C;
    case 0x017E: return 0x9E;
    case 0x0178: return 0x9F;
    default: return -1;
  }
}

bool Invalid(char32_t r, size_t size) { return r == base::kRuneError && size == 1; }

// Writes every character as its Windows-1252 byte; the result replaces the
// text only when those bytes are themselves valid UTF-8.
bool RepairMojibake(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    const char32_t r = base::DecodeRune(s, i, &n);
    if (Invalid(r, n)) return false;
    const int b = Windows1252Byte(r);
    if (b < 0) return false;
    out->push_back(static_cast<char>(b));
    i += n;
  }
  return base::ValidUTF8(*out);
}

// "â€" begins nine of the replacement pairs; what follows it picks the pair.
constexpr std::string_view kEuroPrefix = "\xC3\xA2\xE2\x82\xAC";
struct Pair {
  std::string_view old_tail;  // after kEuroPrefix
  std::string_view replacement;
};
constexpr Pair kEuroPairs[] = {
    {"\xE2\x80\x9C", "-"},           // U+201C: en dash read as Windows-1252
    {"\xE2\x80\x9D", "-"},           // U+201D: em dash
    {"\xCB\x9C", "'"},               // U+02DC
    {"\xE2\x84\xA2", "'"},           // U+2122
    {"\xC5\x93", "\""},              // U+0153
    {"\xC2\x9D", "\""},              // U+009D, the undefined byte kept as is
    {"\xEF\xBF\xBD", "\""},          // U+FFFD, the undefined byte replaced
    {"\xC2\xA2", "\xE2\x80\xA2"},    // U+00A2: bullet
    {"\xC2\xA6", "..."},             // U+00A6: ellipsis
};
constexpr std::string_view kDivision = "\xC3\x83\xC2\xB7";  // Ã·
constexpr std::string_view kCapA = "\xC3\x82";              // Â

// The replacement pair that begins at s[i], in table order: its length and
// new text. Every old text begins with the two bytes C3 82, C3 83 or C3 A2.
bool MatchPair(std::string_view s, size_t i, size_t* old_len, std::string_view* replacement) {
  if (StartsWith(s, i, kEuroPrefix)) {
    for (const Pair& p : kEuroPairs) {
      if (StartsWith(s, i + kEuroPrefix.size(), p.old_tail)) {
        *old_len = kEuroPrefix.size() + p.old_tail.size();
        *replacement = p.replacement;
        return true;
      }
    }
    return false;
  }
  if (StartsWith(s, i, kDivision)) {
    *old_len = kDivision.size();
    *replacement = "\xC3\xB7";  // ÷
    return true;
  }
  if (StartsWith(s, i, kCapA)) {
    if (StartsWith(s, i + 2, " ")) {
      *old_len = 3;
      *replacement = " ";
    } else if (StartsWith(s, i + 2, "\xC2\xA0")) {
      *old_len = 4;
      *replacement = " ";
    } else {
      *old_len = 2;
      *replacement = "";
    }
    return true;
  }
  return false;
}

bool MayStartPair(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) != 0xC3 || i + 1 >= s.size()) return false;
  const auto d = static_cast<unsigned char>(s[i + 1]);
  return d == 0x82 || d == 0x83 || d == 0xA2;
}

// Appends the folded form of one valid character.
void AppendFolded(std::string& out, std::string_view s, size_t i, size_t n, char32_t r) {
  switch (r) {
    case 0x00A0: out.push_back(' '); return;
    case 0x00F7: out.push_back('/'); return;
    case 0x2013: case 0x2014: case 0x2022: out.push_back('-'); return;
    case 0x2018: case 0x2019: case 0x201B: out.push_back('\''); return;
    case 0x201A: out.push_back(','); return;
    case 0x201C: case 0x201D: out.push_back('"'); return;
    case 0x2026: out.append("..."); return;
    case base::kRuneError: return;  // a real U+FFFD is dropped as well
    default: out.append(s.data() + i, n);
  }
}

// Folds every character of s; bytes that are not valid UTF-8 are dropped
// one at a time.
void Fold(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n;
    const char32_t r = base::DecodeRune(s, i, &n);
    if (!Invalid(r, n)) AppendFolded(out, s, i, n, r);
    i += n;
  }
}

// The replacement table and the folds in one pass. Valid UTF-8 keeps its
// character boundaries through the table (old and new texts are whole
// characters), so folding each character right away gives what folding
// the replaced text would. Returns false at the first invalid byte: there
// the table's byte-wise scan could join bytes differently, so the caller
// runs the two steps apart.
bool ReplaceAndFold(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t old_len;
    std::string_view replacement;
    if (MayStartPair(s, i) && MatchPair(s, i, &old_len, &replacement)) {
      Fold(replacement, out);
      i += old_len;
      continue;
    }
    size_t n;
    const char32_t r = base::DecodeRune(s, i, &n);
    if (Invalid(r, n)) return false;
    AppendFolded(out, s, i, n, r);
    i += n;
  }
  return true;
}

std::string Replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t old_len;
    std::string_view replacement;
    if (MayStartPair(s, i) && MatchPair(s, i, &old_len, &replacement)) {
      out.append(replacement);
      i += old_len;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

std::string TextCanonical(std::string_view text) {
  if (IsASCII(text)) return std::string(TrimASCII(text));

  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {};
  std::string repaired;
  if (HasTrigger(s) && RepairMojibake(s, &repaired)) s = repaired;

  std::string out;
  out.reserve(s.size());
  if (!ReplaceAndFold(s, out)) {
    out.clear();
    Fold(Replace(s), out);
  }

  const std::string_view trimmed = base::TrimSpace(out);
  if (trimmed.size() == out.size()) return out;
  const size_t start = static_cast<size_t>(trimmed.data() - out.data());
  out.erase(start + trimmed.size());
  out.erase(0, start);
  return out;
}

}  // namespace kelpotter::normalize
