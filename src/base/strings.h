// Text helpers shared by every package: Unicode-aware trimming and simple
// case mapping, UTF-8 decoding, and the double-quoted form that messages use
// for names and values.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kelpotter::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune at s[pos]; sets size to the bytes consumed (1 for an
// invalid byte, which decodes as kRuneError).
char32_t DecodeRune(std::string_view s, size_t pos, size_t* size);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Each invalid byte sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Number of runes (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t r);
// Removes White_Space runes from both ends only.
std::string_view TrimSpace(std::string_view s);

// Simple (one rune to one rune) Unicode case mapping; bytes that are not
// valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Trimmed and lower-cased: how option values such as drivers and formats
// are matched.
std::string TrimLower(std::string_view s);

// The double-quoted, escaped form of a text (Go's %q): printable runes stay,
// quotes and backslashes are escaped, control and invalid bytes become
// \n, \t, \xNN, \uNNNN forms.
std::string Quote(std::string_view s);

// Splits at every occurrence of sep; an empty text gives one empty part.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool EqualFold(std::string_view a, std::string_view b);

// "1,234,567"; negatives keep their "-" in front.
std::string GroupThousands(int64_t n);

// Whether text holds word at a place where it cuts no word of the text: at
// each end of the place either the byte inside or the byte outside is not
// a word byte (an ASCII letter or digit, "_", or any non-ASCII byte). So
// "e" stands alone in "user e" and in "'e'", not in "secure"; "kelp" in
// "kelp.only", not in "kelpotter".
bool ContainsWholeWord(std::string_view text, std::string_view word);
// Replaces each such place of word in text by replacement.
void ReplaceWholeWords(std::string& text, std::string_view word, std::string_view replacement);

// Shortest text that reads back to the same double ("0.1", "1e-07").
std::string ShortestDouble(double d);
// The double nearest to the shortest text of f: it reads back as f when
// rounded to float, and prints as f's own short digits.
double WidenFloat(float f);

// Writes the last `width` decimal digits of v at p, zeros in front, and
// returns the end. Inline and two digits at a time: the fields of every
// date and time text a read makes or a canonical text spells come here.
inline char* PutDigits(char* p, uint64_t v, int width) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* const end = p + width;
  char* q = end;
  for (; q - p >= 2; v /= 100) {
    q -= 2;
    std::memcpy(q, kPairs + 2 * (v % 100), 2);
  }
  if (q != p) *--q = static_cast<char>('0' + v % 10);
  return end;
}

}  // namespace kelpotter::base
