#include "datasource/sqlserver/dsn.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "base/percent.h"
#include "base/strings.h"

namespace kelpotter::datasource::sqlserver {
namespace {

std::unexpected<Error> Invalid(std::string_view why) {
  return Fail(fmt::format("invalid SQL Server connection string: {}", why));
}

// Percent-decoding; `plus_is_space` for query parts. The text is never put
// into the error: it may be a password.
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space, std::string_view what) {
  auto out = base::PercentDecode(s, base::BadEscape::kRefuse, plus_is_space);
  if (!out) return Invalid(fmt::format("bad percent-encoding in the {}", what));
  return std::move(*out);
}

std::optional<bool> ParseBool(std::string_view v) {
  const std::string s = base::TrimLower(v);
  if (s == "true" || s == "yes" || s == "1") return true;
  if (s == "false" || s == "no" || s == "0") return false;
  return std::nullopt;
}

std::optional<int> ParseInt(std::string_view v, int lo, int hi) {
  std::string_view s = base::TrimSpace(v);
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || n < lo || n > hi) {
    return std::nullopt;
  }
  return n;
}

// Host names and addresses only: the host is written into a FreeTDS
// configuration section, so no character may start a comment, a section or
// a new line there.
Result<void> CheckHost(std::string_view host) {
  if (host.empty()) return Invalid("no host is given");
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':';
    if (!ok) return Invalid(fmt::format("the host {} is not a host name or address", base::Quote(host)));
  }
  return {};
}

Result<void> SetPort(ConnectionConfig& cfg, std::string_view port) {
  auto n = ParseInt(port, 1, 65535);
  if (!n) return Invalid(fmt::format("the port {} is not a number from 1 to 65535", base::Quote(port)));
  cfg.port = *n;
  return {};
}

// "host", "host,port", "tcp:host,port" (the ADO server value).
Result<void> SetServer(ConnectionConfig& cfg, std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.size() >= 4 && base::EqualFold(v.substr(0, 4), "tcp:")) v.remove_prefix(4);
  if (v.find('\\') != std::string_view::npos) {
    return Invalid("named instances are not supported; give the instance's port");
  }
  std::string_view host = v;
  if (auto comma = v.find(','); comma != std::string_view::npos) {
    host = base::TrimSpace(v.substr(0, comma));
    KO_TRY(SetPort(cfg, v.substr(comma + 1)));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  cfg.host = std::string(host);
  return CheckHost(cfg.host);
}

Result<void> SetOption(ConnectionConfig& cfg, std::string_view raw_key, std::string_view value) {
  const std::string key = base::TrimLower(raw_key);
  if (key == "server" || key == "data source" || key == "address" || key == "addr" ||
      key == "network address") {
    return SetServer(cfg, value);
  }
  if (key == "port") return SetPort(cfg, value);
  if (key == "user id" || key == "uid" || key == "user" || key == "username") {
    cfg.user = std::string(value);
    return {};
  }
  if (key == "password" || key == "pwd") {
    cfg.password = std::string(value);
    return {};
  }
  if (key == "database" || key == "initial catalog") {
    cfg.database = std::string(base::TrimSpace(value));
    return {};
  }
  if (key == "app name" || key == "application name" || key == "app") {
    cfg.app_name = std::string(base::TrimSpace(value));
    return {};
  }
  if (key == "encrypt") {
    const std::string v = base::TrimLower(value);
    if (v == "strict") {
      return Invalid(
          "encrypt=strict needs TDS 8.0, which this build's FreeTDS library does not speak; "
          "use encrypt=true");
    }
    if (v == "true" || v == "yes" || v == "mandatory" || v == "1") {
      cfg.encrypt = Encrypt::kMandatory;
    } else if (v == "false" || v == "no" || v == "optional" || v == "0") {
      cfg.encrypt = Encrypt::kOptional;
    } else if (v == "disable") {
      cfg.encrypt = Encrypt::kDisable;
    } else {
      return Invalid(fmt::format(
          "encrypt must be true, false or disable, not {}", base::Quote(value)));
    }
    return {};
  }
  if (key == "trustservercertificate" || key == "trust server certificate") {
    auto b = ParseBool(value);
    if (!b) return Invalid(fmt::format("{} must be true or false", key));
    cfg.trust_server_certificate = *b;
    return {};
  }
  if (key == "certificate" || key == "ca file") {
    std::string_view v = value;
    if (v.empty() || base::TrimSpace(v).size() != v.size()) {
      return Invalid("certificate must be a file path without surrounding blanks");
    }
    for (char c : v) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ';' || c == '#') {
        return Invalid("certificate path may not hold control characters, ';' or '#'");
      }
    }
    cfg.ca_file = std::string(v);
    return {};
  }
  if (key == "login timeout" || key == "connection timeout" || key == "connect timeout" ||
      key == "dial timeout") {
    auto n = ParseInt(value, 0, 3600);
    if (!n) return Invalid(fmt::format("{} must be a number of seconds from 0 to 3600", key));
    cfg.login_timeout_seconds = *n;
    return {};
  }
  return Invalid(fmt::format("unknown option {}", base::Quote(key)));
}

Result<ConnectionConfig> ParseURL(std::string_view rest) {
  ConnectionConfig cfg;
  if (rest.find('#') != std::string_view::npos) {
    return Invalid("'#' must be percent-encoded as %23");
  }
  size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view()
                                                                  : rest.substr(authority_end);
  std::string_view path = tail.substr(0, tail.find('?'));
  std::string_view query = path.size() < tail.size() ? tail.substr(path.size() + 1) : "";
  if (!path.empty() && path != "/") {
    return Invalid(
        "a path is not supported (named instances need their port; '/' in a password must be "
        "percent-encoded as %2F)");
  }

  std::string_view hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    std::string_view user = userinfo.substr(0, userinfo.find(':'));
    KO_TRY(cfg.user, PercentDecode(user, false, "user name"));
    if (user.size() < userinfo.size()) {
      KO_TRY(cfg.password, PercentDecode(userinfo.substr(user.size() + 1), false, "password"));
    }
  }
  KO_TRY(std::string host, PercentDecode(hostport, false, "host"));
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return Invalid("an IPv6 address has no closing ']'");
    cfg.host = std::string(h.substr(1, close - 1));
    std::string_view after = h.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid("text follows the IPv6 address");
      KO_TRY(SetPort(cfg, after.substr(1)));
    }
  } else {
    size_t colon = h.find(':');
    if (colon != std::string_view::npos && h.find(':', colon + 1) != std::string_view::npos) {
      return Invalid("an IPv6 address must stand in brackets");
    }
    cfg.host = std::string(h.substr(0, colon));
    if (colon != std::string_view::npos) KO_TRY(SetPort(cfg, h.substr(colon + 1)));
  }
  if (cfg.host.find('\\') != std::string::npos) {
    return Invalid("named instances are not supported; give the instance's port");
  }
  KO_TRY(CheckHost(cfg.host));

  int part = 0;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string_view item = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    ++part;
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        return Invalid(fmt::format("query part {} has no '='", part));
      }
      KO_TRY(std::string key, PercentDecode(item.substr(0, eq), true, "option name"));
      KO_TRY(std::string value, PercentDecode(item.substr(eq + 1), true, "option value"));
      KO_TRY(SetOption(cfg, key, value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return cfg;
}

Result<ConnectionConfig> ParseADO(std::string_view s) {
  ConnectionConfig cfg;
  bool have_server = false;
  size_t pos = 0;
  int part = 0;
  while (pos < s.size()) {
    ++part;
    size_t end_key = s.find_first_of("=;", pos);
    if (end_key == std::string_view::npos || s[end_key] == ';') {
      std::string_view piece =
          s.substr(pos, end_key == std::string_view::npos ? end_key : end_key - pos);
      if (!base::TrimSpace(piece).empty()) {
        return Invalid(fmt::format("part {} has no '='", part));
      }
      if (end_key == std::string_view::npos) break;
      pos = end_key + 1;
      continue;
    }
    std::string key = base::TrimLower(s.substr(pos, end_key - pos));
    if (key.empty()) return Invalid(fmt::format("part {} has no key", part));
    size_t i = end_key + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && (s[i] == '{' || s[i] == '"' || s[i] == '\'')) {
      const char close = s[i] == '{' ? '}' : s[i];
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == close) {
          if (i + 1 < s.size() && s[i + 1] == close) {  // doubled: a literal quote
            value.push_back(close);
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value.push_back(s[i++]);
      }
      if (!closed) return Invalid(fmt::format("the value of {} has no closing quote", base::Quote(key)));
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size() && s[i] != ';') {
        return Invalid(fmt::format("the value of {} has text after its closing quote", base::Quote(key)));
      }
    } else {
      size_t semi = s.find(';', i);
      value = std::string(base::TrimSpace(s.substr(i, semi == std::string_view::npos ? semi : semi - i)));
      i = semi == std::string_view::npos ? s.size() : semi;
    }
    if (key == "server" || key == "data source" || key == "address" || key == "addr" ||
        key == "network address") {
      have_server = true;
    }
    KO_TRY(SetOption(cfg, key, value));
    pos = i < s.size() ? i + 1 : s.size();
  }
  if (!have_server) return Invalid("no server is given (server=host,port)");
  return cfg;
}

}  // namespace

Result<ConnectionConfig> ParseConnectionString(std::string_view dsn) {
  std::string_view s = base::TrimSpace(dsn);
  constexpr std::string_view kScheme = "sqlserver://";
  if (s.size() >= kScheme.size() && base::EqualFold(s.substr(0, kScheme.size()), kScheme)) {
    return ParseURL(s.substr(kScheme.size()));
  }
  if (s.find("://") != std::string_view::npos) {
    return Invalid("a URL must start with sqlserver://");
  }
  if (s.find('=') == std::string_view::npos) {
    return Invalid("expected sqlserver://user:pass@host:port?options or server=host,port;...");
  }
  return ParseADO(s);
}

std::string FreeTDSConfigSection(const ConnectionConfig& cfg, std::string_view section) {
  std::string out = fmt::format("[{}]\n", section);
  out += fmt::format("\thost = {}\n\tport = {}\n", cfg.host, cfg.port);
  out += "\ttds version = 7.4\n\tclient charset = UTF-8\n\ttext size = 2147483647\n";
  switch (cfg.encrypt) {
    case Encrypt::kDisable: out += "\tencryption = off\n"; break;
    case Encrypt::kOptional: out += "\tencryption = request\n"; break;
    case Encrypt::kMandatory: out += "\tencryption = require\n"; break;
  }
  if (cfg.VerifiesCertificate()) {
    // Without a CA file FreeTDS accepts any certificate.
    out += fmt::format("\tca file = {}\n", cfg.ca_file.empty() ? "system" : cfg.ca_file);
    out += "\tcheck certificate hostname = yes\n";
  }
  return out;
}

}  // namespace kelpotter::datasource::sqlserver
