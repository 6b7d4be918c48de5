// Canonical texts of the values that databases store in different
// spellings: JSON documents, UUIDs and times of day.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/percent.h"
#include "base/strings.h"
#include "normalize/normalize.h"

namespace kelpotter::normalize {
namespace {

// Deeper documents are left to compare as text: the reader recurses.
constexpr int kMaxDepth = 256;

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A JSON string in one spelling: only the quote, the backslash and the
// control characters escaped, every other character as itself.
void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Reads one JSON text (RFC 8259) and writes it in one canonical form: no
// white space, object members in byte order of their keys (the last of a
// repeated key kept, as PostgreSQL's jsonb keeps it), strings unescaped and
// escaped again in one way, numbers as their exact reduced value. Two
// documents that jsonb and json would store in different spellings (keys
// reordered, spacing, 1.0 and 1.00, "\u00e9" and "é") get the same form.
class JsonCanonicalizer {
 public:
  explicit JsonCanonicalizer(std::string_view s) : s_(s) {}

  std::optional<std::string> Run() {
    std::string out;
    SkipSpace();
    if (!Value(out, 0)) return std::nullopt;
    SkipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && IsJsonSpace(s_[i_])) ++i_;
  }

  bool Value(std::string& out, int depth) {
    if (depth > kMaxDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Object(out, depth);
      case '[': return Array(out, depth);
      case '"': {
        std::string text;
        if (!String(text)) return false;
        AppendJsonString(out, text);
        return true;
      }
      case 't': return Literal(out, "true");
      case 'f': return Literal(out, "false");
      case 'n': return Literal(out, "null");
      default: return Number(out);
    }
  }

  bool Literal(std::string& out, std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    out += word;
    return true;
  }

  bool Object(std::string& out, int depth) {
    ++i_;  // '{'
    std::vector<std::pair<std::string, std::string>> members;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out += "{}";
      return true;
    }
    for (;;) {
      SkipSpace();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !String(key)) return false;
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      SkipSpace();
      std::string value;
      if (!Value(value, depth + 1)) return false;
      members.emplace_back(std::move(key), std::move(value));
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        break;
      }
      return false;
    }
    // Stable: of a repeated key the last member is the one kept below.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (size_t m = 0; m < members.size(); ++m) {
      if (m + 1 < members.size() && members[m + 1].first == members[m].first) continue;
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, members[m].first);
      out += ':';
      out += members[m].second;
    }
    out += '}';
    return true;
  }

  bool Array(std::string& out, int depth) {
    ++i_;  // '['
    out += '[';
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out += ']';
      return true;
    }
    for (bool first = true;; first = false) {
      SkipSpace();
      if (!first) out += ',';
      if (!Value(out, depth + 1)) return false;
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        out += ']';
        return true;
      }
      return false;
    }
  }

  bool Hex4(char32_t* out) {
    if (i_ + 4 > s_.size()) return false;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = base::HexDigitValue(s_[i_ + k]);
      if (h < 0) return false;
      v = v << 4 | static_cast<char32_t>(h);
    }
    i_ += 4;
    *out = v;
    return true;
  }

  // The decoded characters of a string; a lone surrogate escape is no JSON
  // that a database stores.
  bool String(std::string& out) {
    ++i_;  // '"'
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t r = 0;
          if (!Hex4(&r)) return false;
          if (r >= 0xD800 && r <= 0xDBFF) {
            char32_t low = 0;
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            return false;
          }
          base::AppendRune(out, r);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool Number(std::string& out) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    const std::string_view text = s_.substr(start, i_ - start);
    // By exact value, as jsonb stores numbers: 1.50 and 1.5 are one number.
    // A number too large for exact reading keeps its spelling.
    if (auto n = NumericCanonical(text)) {
      out.append(*n, 2, std::string::npos);
    } else {
      out += text;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool IsHexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return base::HexDigitValue(c) >= 0; });
}

}  // namespace

std::optional<std::string> JsonCanonical(std::string_view text) {
  auto doc = JsonCanonicalizer(text).Run();
  if (!doc) return std::nullopt;
  return "s:" + *doc;
}

std::optional<std::string> UuidCanonical(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return std::nullopt;
  }
  if (!IsHexDigits(hex)) return std::nullopt;
  hex = base::ToLower(hex);
  std::string out = "s:";
  out.reserve(38);
  out.append(hex, 0, 8).append("-").append(hex, 8, 4).append("-").append(hex, 12, 4);
  out.append("-").append(hex, 16, 4).append("-").append(hex, 20, 12);
  return out;
}

std::optional<std::string> TimeCanonical(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  size_t i = 0;
  std::string out = "s:";
  if (i < s.size() && s[i] == '-') {
    out += '-';
    ++i;
  }
  const size_t hours_at = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == hours_at || i - hours_at > 3) return std::nullopt;
  std::string_view hours = s.substr(hours_at, i - hours_at);
  while (hours.size() > 2 && hours.front() == '0') hours.remove_prefix(1);
  if (hours.size() < 2) out += '0';
  out += hours;
  for (int part = 0; part < 2; ++part) {
    if (i + 3 > s.size() || s[i] != ':' || !IsDigit(s[i + 1]) || !IsDigit(s[i + 2]) ||
        s[i + 1] > '5') {
      return std::nullopt;
    }
    out.append(s.substr(i, 3));
    i += 3;
  }
  if (i < s.size() && s[i] == '.') {
    const size_t frac_at = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == frac_at) return std::nullopt;
    std::string_view frac = s.substr(frac_at, i - frac_at);
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    if (!frac.empty()) out.append(".").append(frac);
  }
  if (i != s.size()) return std::nullopt;
  if (out == "s:-00:00:00") return "s:00:00:00";
  return out;
}

}  // namespace kelpotter::normalize
