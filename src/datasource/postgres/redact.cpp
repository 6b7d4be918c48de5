// Keeps passwords out of error texts. libpq repeats pieces of a connection
// string it cannot read ("invalid percent-encoded token", "missing = after
// ..."), and a password may sit in either form of the string, so errors are
// cleaned both by pattern and by the password's own text.
#include <algorithm>
#include <vector>

#include "base/percent.h"
#include "base/strings.h"
#include "datasource/postgres/internal.h"

namespace kelpotter::datasource::postgres::internal {
namespace {

constexpr std::string_view kMask = "xxxxx";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// A "%" without two hexadecimal digits after it stays as libpq keeps it.
std::string PercentDecode(std::string_view s) { return *base::PercentDecode(s, base::BadEscape::kKeep); }

size_t UriPrefix(std::string_view dsn) {
  if (StartsWithFold(dsn, "postgresql://")) return 13;
  if (StartsWithFold(dsn, "postgres://")) return 11;
  return 0;
}

void AddSecret(std::vector<std::string>& out, std::string s) {
  if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

// Every password-like text of the string: the URI userinfo password (up to
// the last "@", as the user meant it) as written and percent-decoded,
// "password" query parameters, and key=value passwords as written and
// unescaped.
std::vector<std::string> Secrets(std::string_view dsn) {
  std::vector<std::string> out;
  if (size_t start = UriPrefix(dsn); start > 0) {
    std::string_view rest = dsn.substr(start);
    size_t auth_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, auth_end);
    size_t last_at = authority.rfind('@');
    if (last_at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, last_at);
      size_t colon = userinfo.find(':');
      if (colon != std::string_view::npos) {
        std::string_view pass = userinfo.substr(colon + 1);
        AddSecret(out, std::string(pass));
        AddSecret(out, PercentDecode(pass));
        // An unencoded "@" in the password ends it early for libpq, which
        // then takes the rest for the host and may name it in an error.
        if (size_t at = pass.find('@'); at != std::string_view::npos) {
          AddSecret(out, std::string(pass.substr(at + 1)) + "@");
        }
      }
    }
    if (auth_end != std::string_view::npos) {
      size_t q = rest.find('?', auth_end);
      while (q != std::string_view::npos) {
        size_t key_start = q + 1;
        size_t amp = rest.find('&', key_start);
        std::string_view param = rest.substr(key_start, amp == std::string_view::npos ? amp : amp - key_start);
        size_t eq = param.find('=');
        if (eq != std::string_view::npos && PercentDecode(param.substr(0, eq)) == "password") {
          std::string_view v = param.substr(eq + 1);
          AddSecret(out, std::string(v));
          AddSecret(out, PercentDecode(v));
        }
        q = amp;
      }
    }
    return out;
  }
  // key = value pairs; values may be single-quoted with backslash escapes.
  size_t i = 0;
  const size_t n = dsn.size();
  while (i < n) {
    while (i < n && IsSpace(dsn[i])) ++i;
    size_t key_start = i;
    while (i < n && dsn[i] != '=' && !IsSpace(dsn[i])) ++i;
    std::string_view key = dsn.substr(key_start, i - key_start);
    while (i < n && IsSpace(dsn[i])) ++i;
    if (i >= n || dsn[i] != '=') {
      if (i == key_start) ++i;
      continue;
    }
    ++i;
    while (i < n && IsSpace(dsn[i])) ++i;
    size_t value_start = i;
    std::string value;
    if (i < n && dsn[i] == '\'') {
      ++i;
      while (i < n && dsn[i] != '\'') {
        if (dsn[i] == '\\' && i + 1 < n) ++i;
        value.push_back(dsn[i++]);
      }
      if (i < n) ++i;
    } else {
      while (i < n && !IsSpace(dsn[i])) {
        if (dsn[i] == '\\' && i + 1 < n) ++i;
        value.push_back(dsn[i++]);
      }
    }
    if (key == "password") {
      std::string raw(dsn.substr(value_start, i - value_start));
      if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        AddSecret(out, raw.substr(1, raw.size() - 2));
      }
      AddSecret(out, std::move(raw));
      AddSecret(out, std::move(value));
    }
  }
  return out;
}

// "password = value" in any case, the value bare or quoted.
void MaskPasswordPairs(std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = std::string::npos;
    for (size_t k = pos; k + 8 <= text.size(); ++k) {
      if (StartsWithFold(std::string_view(text).substr(k), "password")) {
        found = k;
        break;
      }
    }
    if (found == std::string::npos) return;
    size_t i = found + 8;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') {
      pos = found + 8;
      continue;
    }
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t value_start = i;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      char q = text[i++];
      while (i < text.size() && text[i] != q) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
      if (i < text.size()) ++i;
    } else {
      while (i < text.size() && !IsSpace(text[i]) && text[i] != '&' && text[i] != '"' &&
             text[i] != '\'') {
        ++i;
      }
    }
    text.replace(value_start, i - value_start, kMask);
    pos = value_start + kMask.size();
  }
}

// "scheme://user:secret@" anywhere in the text.
void MaskUriUserinfo(std::string& text) {
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    size_t start = pos + 3;
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && !IsSpace(text[end]) &&
           text[end] != '"') {
      ++end;
    }
    std::string_view authority(text.data() + start, end - start);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) {
        text.replace(start + colon + 1, at - colon - 1, kMask);
      }
    }
    pos = start;
  }
}

}  // namespace

std::string RedactSecrets(std::string_view text, std::string_view dsn) {
  std::string out(text);
  auto secrets = Secrets(dsn);
  // Longest first, so that a piece of a password never leaves the rest.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // The string with its password fields masked: a password that it also
  // shows elsewhere (as the user or the database name) reads as that name
  // in a message, and stays readable.
  std::string elsewhere(dsn);
  MaskPasswordPairs(elsewhere);
  MaskUriUserinfo(elsewhere);
  for (const auto& s : secrets) {
    // Only where the password stands as a word of its own: "e" in
    // "connection" or "secure" is no password.
    if (base::ContainsWholeWord(elsewhere, s)) continue;
    if (s.back() == '@') {
      base::ReplaceWholeWords(out, s, std::string(kMask) + "@");
    } else {
      base::ReplaceWholeWords(out, s, kMask);
    }
  }
  MaskPasswordPairs(out);
  MaskUriUserinfo(out);
  return out;
}

}  // namespace kelpotter::datasource::postgres::internal
