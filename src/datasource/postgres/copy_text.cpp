// The lines of COPY's text format. A page read through COPY splits and
// unescapes every line here, so nothing is copied: a field without a
// backslash is used where it stands, and one with backslashes is undone in
// the line's own buffer, which only ever shrinks.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/percent.h"
#include "datasource/postgres/internal.h"

namespace kelpotter::datasource::postgres::internal {
namespace {

bool Octal(char c) { return c >= '0' && c <= '7'; }

// Undoes the escapes of [p, end), whose first backslash is at b; returns
// the new end. The server writes only \b \f \n \r \t \v and \\ (and the
// delimiter, a tab, as \t), but reads octal and hex escapes too, and any
// other escaped character as itself: all are undone the way it reads them.
char* Unescape(char* b, const char* end) {
  char* out = b;
  const char* in = b;
  while (in < end) {
    char c = *in++;
    if (c != '\\' || in == end) {
      *out++ = c;
      continue;
    }
    c = *in++;
    switch (c) {
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'v': c = '\v'; break;
      case 'x':
        if (in < end && base::HexDigitValue(*in) >= 0) {
          int v = base::HexDigitValue(*in++);
          if (in < end && base::HexDigitValue(*in) >= 0) v = v << 4 | base::HexDigitValue(*in++);
          c = static_cast<char>(v);
        }
        break;
      default:
        if (Octal(c)) {
          int v = c - '0';
          for (int k = 0; k < 2 && in < end && Octal(*in); ++k) v = v << 3 | (*in++ - '0');
          c = static_cast<char>(v & 0377);
        }
        break;
    }
    *out++ = c;
  }
  return out;
}

// The first tab or backslash in [q, end), or end: sixteen bytes at a look
// where the processor compares them at once, since every byte of every line
// a page reads passes through here.
char* FindSpecial(char* q, char* const end) {
#if defined(__SSE2__)
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end - q >= 16; q += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, backslash)));
    if (hits != 0) return q + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  while (q < end && *q != '\t' && *q != '\\') ++q;
  return q;
}

}  // namespace

bool SplitCopyLine(char* line, size_t len, std::vector<CopyField>& fields) {
  fields.clear();
  if (len == 0 || line[len - 1] != '\n') return false;
  char* const end = line + len - 1;
  char* field = line;
  char* escaped = nullptr;  // the field's first backslash
  auto finish = [&](char* stop) {
    CopyField& f = fields.emplace_back();
    f.data = field;
    if (!escaped) {
      f.size = static_cast<size_t>(stop - field);
    } else if (escaped == field && stop - field == 2 && field[1] == 'N') {
      f.data = nullptr;
      f.null = true;
    } else {
      f.size = static_cast<size_t>(Unescape(escaped, stop) - field);
    }
  };
  for (char* q = line;;) {
    q = FindSpecial(q, end);
    if (q == end) {
      finish(end);
      return true;
    }
    if (*q == '\t') {
      finish(q);
      field = q + 1;
      escaped = nullptr;
      q = field;
      continue;
    }
    // A backslash takes the byte after it, a tab or another backslash
    // included, into the field.
    if (!escaped) escaped = q;
    q += q + 1 < end ? 2 : 1;
  }
}

}  // namespace kelpotter::datasource::postgres::internal
