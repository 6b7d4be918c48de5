/*
 * Renders a JSON tree as text in one recursive walk that appends to a single output string, and
 * parses text back into a tree. The indented and compact forms share this walk; a negative indent
 * selects the compact one. Strings and object keys go through the same escaping, and floats
 * through one formatter. Parser exceptions and years out of range come back as failed results.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/strings.h"

namespace kelpotter::base::json {
namespace {

// Unchanged bytes are copied in runs: start is the first byte not yet written, so each escape
// first flushes start to i, then moves start past the bytes it replaced.
void AppendString(std::string& out, const std::string& s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    // The length tells a broken byte from a real U+FFFD in the text, which takes three bytes and
    // is copied as it is.
    bool invalid = r == kRuneError && n == 1;
    if (invalid || r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      if (invalid) {
        out += "\\ufffd";
      } else {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      }
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

// Depth counts the enclosing containers: indent 2 at depth 2 gives four spaces, and indent 0 still
// breaks the line.
void AppendNewline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * depth), ' ');
}

void Write(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += FloatText(v.get<double>());
      return;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        AppendNewline(out, indent, depth + 1);
        Write(out, e, indent, depth + 1);
      }
      // The closing bracket goes back to the container's own depth, one level less than its
      // elements.
      AppendNewline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendNewline(out, indent, depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (indent >= 0) out.push_back(' ');
        Write(out, it.value(), indent, depth + 1);
      }
      AppendNewline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string DumpIndented(const Json& value) {
  std::string out;
  Write(out, value, 2, 0);
  return out;
}

std::string DumpCompact(const Json& value) {
  std::string out;
  Write(out, value, -1, 0);
  return out;
}

std::string TimeText(const Instant& t) { return FormatRFC3339Nano(t.UTC()); }

Result<std::string> CheckedTimeText(const Instant& t) {
  // The year is taken after the conversion, since a zone offset can move a time across New Year.
  Instant utc = t.UTC();
  int64_t year = ToCivil(utc).year;
  if (year < 0 || year > 9999) {
    return Fail("encode time: year " + std::to_string(year) + " outside of range [0,9999]");
  }
  return FormatRFC3339Nano(utc);
}

std::string FloatText(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";  // JSON has no form for them
  char buf[64];
  double a = std::fabs(d);
  // Zero is kept out of the exponent form. The bounds also keep fixed text short enough for buf:
  // at most 21 digits before the point, or five zeros after it ahead of the significant digits.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as Go writes it.
    size_t n = s.size();
    // to_chars writes at least two exponent digits. "1.5e-07" loses its zero, while "1e-10" and
    // "1e+21" don't match and stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace kelpotter::base::json
