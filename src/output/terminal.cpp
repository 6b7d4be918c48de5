/*
 * Prepares text for a console: it makes control and direction characters in data visible, wraps
 * text in colour codes, and decides whether a stream accepts such codes. Escaping has to come
 * before colouring, because the escaper would also turn the program's own codes into visible text.
 * The colour test goes from the null check through the environment to the descriptor, and leaves
 * the last word to the platform layer.
 */
#include "output/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/strings.h"
#include "output/terminal_internal.h"

namespace kelpotter::output {
namespace {

// One whole UTF-8 sequence of two to four bytes.
char32_t DecodeRune(std::string_view s) {
  // The step through unsigned char stops a byte of 0x80 or more from being sign-extended where
  // char is signed. Example: E2 80 AE gives 0x2000 | 0 | 0x2e = U+202E.
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  if (s.size() == 2) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
  if (s.size() == 3) return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
}

// The invisible marks, embeddings, overrides and isolates that reorder the
// text around them: a key holding U+202E shows its neighbours reversed, so
// that what the operator reads is not what is stored.
bool IsDirectionControl(char32_t r) {
  return r == 0x061c || r == 0x200e || r == 0x200f || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

bool IsTerminalFile(std::FILE* file) {
  if (file == nullptr) return false;
  const int fd = fileno(file);
  return fd >= 0 && isatty(fd) == 1;
}

std::string EscapeForTerminal(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&](const char* form, unsigned v) {
    // The longest form is a backslash, "u" and four digits, six characters plus the terminator.
    // Four digits are enough because the largest value passed is U+2069.
    char buf[8];
    std::snprintf(buf, sizeof buf, form, v);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      if (keep_line_breaks && (b == '\n' || b == '\t')) {
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        hex("\\x%02x", b);
      }
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      continue;
    }
    // A whole UTF-8 sequence is copied, except the C1 controls U+0080 to
    // U+009F; a stray byte of 0x80 to 0x9F is an 8-bit control itself.
    size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 0;
    // C0, C1 and stray continuation bytes have length 0 and fail here; F5 and above get length 4
    // but are refused by the last test. The length check comes before the loop so that a sequence
    // cut off at the end of the text is never read past it.
    bool whole = len > 0 && i + len <= text.size() && len <= 4 && b < 0xf5;
    for (size_t k = 1; whole && k < len; ++k) {
      whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    // Only this one byte is used up, so the next is judged afresh. In E2 1B the E2 is copied and
    // the 1B still comes out as "\x1b".
    if (!whole) {
      if (b < 0xa0) {
        hex("\\x%02x", b);
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    // For lead byte C2 the code point equals the second byte: C2 9B is U+009B, so that byte can be
    // printed as it is.
    if (len == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      hex("\\u%04x", static_cast<unsigned char>(text[i + 1]));
    } else if (char32_t r = DecodeRune(text.substr(i, len)); IsDirectionControl(r)) {
      hex("\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(text.substr(i, len));
    }
    // The loop's own increment adds the last byte of the sequence.
    i += len - 1;
  }
  return out;
}

std::map<std::string, std::string> ANSICodes() {
  return {
      {"reset", std::string(kANSIReset)}, {"dim", std::string(kANSIDim)},
      {"bold", std::string(kANSIBold)},   {"blue", std::string(kANSIBlue)},
      {"green", std::string(kANSIGreen)}, {"yellow", std::string(kANSIYellow)},
      {"red", std::string(kANSIRed)},     {"white", std::string(kANSIWhite)},
      {"muted", std::string(kANSIMuted)},
  };
}

std::string ANSIStyleEnabled(bool enabled, std::string_view code, std::string_view text) {
  if (!enabled) return std::string(text);
  std::string out;
  out.reserve(code.size() + text.size() + kANSIReset.size());
  out.append(code).append(text).append(kANSIReset);
  return out;
}

bool SupportsANSIFile(std::FILE* file) {
  if (file == nullptr) return false;
  // The environment is read on each call, so a change takes effect at the next test.
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  if (const char* term = std::getenv("TERM");
      term != nullptr && base::EqualFold(base::TrimSpace(term), "dumb")) {
    return false;
  }
  int fd = fileno(file);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // Pipes and regular files end here. The null device is a character device too and passes, so the
  // platform check below has to tell it from a console.
  if (!S_ISCHR(st.st_mode)) return false;
  return internal::VirtualTerminalEnabled(fd);
}

bool SupportsANSIWriter(const base::Writer* writer) {
  return writer != nullptr && writer->File() != nullptr && SupportsANSIFile(writer->File());
}

}  // namespace kelpotter::output
