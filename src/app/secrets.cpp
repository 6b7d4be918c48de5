#include "app/secrets.h"

#include <algorithm>
#include <vector>

#include "base/percent.h"
#include "base/strings.h"

namespace kelpotter::app {
namespace {

constexpr std::string_view kMask = "xxxxx";
// Shorter values would blot out ordinary words of a message; the drivers
// clean such passwords from their own texts already.
constexpr size_t kMinSecretLength = 3;

void Add(std::vector<std::string>& out, std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() < kMinSecretLength) return;
  std::string text(s);
  std::string decoded = *base::PercentDecode(text, base::BadEscape::kKeep);
  if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  if (decoded != text && decoded.size() >= kMinSecretLength &&
      std::find(out.begin(), out.end(), decoded) == out.end()) {
    out.push_back(std::move(decoded));
  }
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ' ';
}

// Values of "password=" and "pwd=" entries in libpq's space-separated and
// SQL Server's semicolon-separated forms, quoted or not.
void AddKeyValuePasswords(std::vector<std::string>& out, std::string_view dsn) {
  std::string lower = base::ToLower(dsn);
  for (std::string_view key : {"password", "pwd"}) {
    for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
      if (at > 0 && IsKeyChar(lower[at - 1]) && lower[at - 1] != ' ') continue;
      size_t i = at + key.size();
      while (i < dsn.size() && dsn[i] == ' ') ++i;
      if (i >= dsn.size() || dsn[i] != '=') continue;
      ++i;
      while (i < dsn.size() && dsn[i] == ' ') ++i;
      if (i < dsn.size() && (dsn[i] == '\'' || dsn[i] == '"' || dsn[i] == '{')) {
        char close = dsn[i] == '{' ? '}' : dsn[i];
        size_t end = dsn.find(close, i + 1);
        Add(out, dsn.substr(i + 1, end == std::string_view::npos ? std::string_view::npos
                                                                 : end - i - 1));
        continue;
      }
      size_t semi = dsn.find(';', i);
      Add(out, dsn.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i));
      size_t space = dsn.find_first_of(" \t;", i);
      Add(out, dsn.substr(i, space == std::string_view::npos ? std::string_view::npos
                                                             : space - i));
    }
  }
}

// "scheme://user:password@host/..." and "user:password@tcp(host)/...".
void AddUserInfoPassword(std::vector<std::string>& out, std::string_view dsn) {
  std::string_view rest = dsn;
  if (size_t scheme = dsn.find("://"); scheme != std::string_view::npos) {
    rest = dsn.substr(scheme + 3);
  }
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return;
  std::string_view info = rest.substr(0, at);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return;
  Add(out, info.substr(colon + 1));
}

}  // namespace

std::vector<std::string> ConnectionSecrets(std::string_view dsn) {
  std::vector<std::string> out;
  Add(out, dsn);
  AddUserInfoPassword(out, dsn);
  AddKeyValuePasswords(out, dsn);
  // The longest first, so a password inside the whole string is not cut
  // out before the string itself is.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

std::string RedactConnectionSecrets(std::string_view text,
                                    std::initializer_list<std::string_view> dsns) {
  std::string out(text);
  for (std::string_view dsn : dsns) {
    for (const std::string& secret : ConnectionSecrets(dsn)) {
      for (size_t at = out.find(secret); at != std::string::npos;
           at = out.find(secret, at + kMask.size())) {
        out.replace(at, secret.size(), kMask);
      }
    }
  }
  return out;
}

Error RedactError(Error err, std::initializer_list<std::string_view> dsns) {
  std::string message = err.Message();
  std::string cleaned = RedactConnectionSecrets(message, dsns);
  if (cleaned == message) return err;
  return Error(std::move(cleaned), err.Kind());
}

}  // namespace kelpotter::app
