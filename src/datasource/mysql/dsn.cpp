#include "datasource/mysql/dsn.h"

#include <charconv>
#include <set>

#include "base/percent.h"
#include "base/strings.h"

namespace kelpotter::datasource::mysql {
namespace {

using base::Quote;

std::unexpected<Error> Bad(std::string_view what) {
  return Fail("invalid mysql connection string: " + std::string(what));
}

// Fails, naming what was decoded, on a "%" that is not followed by two
// hexadecimal digits.
Result<std::string> PercentDecode(std::string_view in, std::string_view what) {
  auto out = base::PercentDecode(in, base::BadEscape::kRefuse);
  if (!out) return Bad("invalid percent-encoding in " + std::string(what));
  return std::move(*out);
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFold(s.substr(0, prefix.size()), prefix);
}

Result<void> ParsePort(std::string_view text, unsigned* port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535 || text.size() > 5) {
    return Bad("invalid port " + Quote(text));
  }
  *port = value;
  return {};
}

// "host", "host:port", "[v6]" or "[v6]:port".
Result<void> ParseHostPort(std::string_view text, Config* cfg) {
  std::string_view host = text;
  std::string_view port;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Bad("missing ] after an IPv6 address");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Bad("unexpected text after the IPv6 address");
      port = rest.substr(1);
      has_port = true;
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    has_port = true;
    if (port.find(':') != std::string_view::npos) {
      return Bad("an IPv6 address must stand in brackets");
    }
  }
  if (host.empty()) return Bad("missing host");
  cfg->host = std::string(host);
  if (has_port) KO_TRY(ParsePort(port, &cfg->port));
  return {};
}

// "30", "30s", "1500ms", "2m", "1h" to whole seconds (a fraction of a second
// rounds up: the client counts in seconds, and rounding down could make a
// timeout of "500ms" mean none at all).
Result<unsigned> ParseSeconds(std::string_view key, std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string_view unit = text.substr(digits);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, n);
  bool ok = digits > 0 && digits <= 9 && ec == std::errc();
  (void)end;
  uint64_t seconds = 0;
  if (ok) {
    if (unit.empty() || unit == "s") {
      seconds = n;
    } else if (unit == "ms") {
      seconds = (n + 999) / 1000;
    } else if (unit == "m") {
      seconds = n * 60;
    } else if (unit == "h") {
      seconds = n * 3600;
    } else {
      ok = false;
    }
  }
  if (!ok || seconds > 365ull * 24 * 3600) {
    return Bad("invalid value " + Quote(text) + " for option " + Quote(key) +
               " (want a number of seconds, or a number with ms, s, m or h)");
  }
  return static_cast<unsigned>(seconds);
}

Result<void> ParseOptions(std::string_view text, Config* cfg) {
  std::set<std::string, std::less<>> seen;
  bool tls_given = false;
  bool tls_files = false;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t amp = text.find('&', pos);
    std::string_view item =
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Bad("option " + Quote(item) + " has no value");
    std::string key(item.substr(0, eq));
    KO_TRY(std::string value, PercentDecode(item.substr(eq + 1), "option " + Quote(key)));
    if (!seen.insert(key).second) return Bad("option " + Quote(key) + " is given more than once");
    if (key == "tls") {
      tls_given = true;
      if (value == "true") {
        cfg->tls = TlsMode::kVerify;
      } else if (value == "false") {
        cfg->tls = TlsMode::kDisabled;
      } else if (value == "skip-verify") {
        cfg->tls = TlsMode::kSkipVerify;
      } else if (value == "preferred") {
        cfg->tls = TlsMode::kPreferred;
      } else {
        return Bad("invalid value " + Quote(value) +
                   " for option \"tls\" (want true, false, skip-verify or preferred)");
      }
    } else if (key == "ssl-ca" || key == "ssl-cert" || key == "ssl-key") {
      if (value.empty()) return Bad("option " + Quote(key) + " needs a file path");
      tls_files = true;
      (key == "ssl-ca" ? cfg->ssl_ca : key == "ssl-cert" ? cfg->ssl_cert : cfg->ssl_key) = value;
    } else if (key == "connect-timeout") {
      KO_TRY(cfg->connect_timeout, ParseSeconds(key, value));
    } else if (key == "read-timeout") {
      KO_TRY(cfg->read_timeout, ParseSeconds(key, value));
    } else if (key == "write-timeout") {
      KO_TRY(cfg->write_timeout, ParseSeconds(key, value));
    } else {
      return Bad("unknown option " + Quote(key));
    }
  }
  if (cfg->ssl_cert.empty() != cfg->ssl_key.empty()) {
    return Bad("options \"ssl-cert\" and \"ssl-key\" must be given together");
  }
  if (tls_files) {
    // Certificate files ask for TLS; a string that names them and also
    // switches TLS off contradicts itself.
    if (!tls_given) cfg->tls = TlsMode::kVerify;
    if (cfg->tls == TlsMode::kDisabled) {
      return Bad("options \"ssl-ca\", \"ssl-cert\" and \"ssl-key\" need TLS, but tls=false");
    }
  }
  return {};
}

void SplitUserInfo(std::string_view info, std::string_view* user, std::string_view* password) {
  size_t colon = info.find(':');
  *user = info.substr(0, colon);
  *password = colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1);
}

// mysql://user:password@host:port/database?options
Result<Config> ParseURI(std::string_view rest) {
  Config cfg;
  // The last "@" ends the user information, so that a password with an
  // unencoded "@" still works and nothing quoted in an error can hold it.
  size_t at = rest.rfind('@');
  std::string_view after = rest;
  if (at != std::string_view::npos) {
    std::string_view user, password;
    SplitUserInfo(rest.substr(0, at), &user, &password);
    KO_TRY(cfg.user, PercentDecode(user, "the user name"));
    KO_TRY(cfg.password, PercentDecode(password, "the password"));
    after = rest.substr(at + 1);
  }
  size_t end = after.find_first_of("/?");
  KO_TRY(ParseHostPort(after.substr(0, end), &cfg));
  if (end == std::string_view::npos) return cfg;
  std::string_view tail = after.substr(end);
  std::string_view options;
  if (tail.front() == '/') {
    size_t q = tail.find('?');
    KO_TRY(cfg.database, PercentDecode(tail.substr(1, q == std::string_view::npos ? q : q - 1),
                                       "the database name"));
    if (q != std::string_view::npos) options = tail.substr(q + 1);
  } else {
    options = tail.substr(1);
  }
  KO_TRY(ParseOptions(options, &cfg));
  return cfg;
}

// user:password@tcp(host:port)/database?options and
// user:password@unix(/path/to/socket)/database?options
Result<Config> ParseNetForm(std::string_view dsn) {
  Config cfg;
  size_t tcp = dsn.rfind("@tcp(");
  size_t unix = dsn.rfind("@unix(");
  size_t at = std::string_view::npos;
  if (tcp != std::string_view::npos && (unix == std::string_view::npos || tcp > unix)) {
    at = tcp;
  } else if (unix != std::string_view::npos) {
    at = unix;
  }
  std::string_view addr;
  if (at != std::string_view::npos) {
    std::string_view user, password;
    SplitUserInfo(dsn.substr(0, at), &user, &password);
    cfg.user = std::string(user);
    cfg.password = std::string(password);
    addr = dsn.substr(at + 1);
  } else if (dsn.starts_with("tcp(") || dsn.starts_with("unix(")) {
    addr = dsn;
  } else {
    return Bad(
        "expected mysql://user:password@host:port/database, "
        "user:password@tcp(host:port)/database or user:password@unix(/path)/database");
  }
  bool is_unix = addr.starts_with("unix(");
  addr.remove_prefix(is_unix ? 5 : 4);
  // A socket path may hold ")": the address ends at the first ")" that is
  // followed by the database, the options or the end.
  size_t close = std::string_view::npos;
  for (size_t i = addr.find(')'); i != std::string_view::npos; i = addr.find(')', i + 1)) {
    if (i + 1 == addr.size() || addr[i + 1] == '/' || addr[i + 1] == '?') {
      close = i;
      break;
    }
  }
  if (close == std::string_view::npos) {
    return Bad(is_unix ? "missing ) after unix(" : "missing ) after tcp(");
  }
  std::string_view inner = addr.substr(0, close);
  if (is_unix) {
    if (inner.empty()) return Bad("missing socket path in unix()");
    cfg.socket = std::string(inner);
  } else {
    KO_TRY(ParseHostPort(inner, &cfg));
  }
  std::string_view tail = addr.substr(close + 1);
  if (tail.empty()) return cfg;
  std::string_view options;
  if (tail.front() == '/') {
    size_t q = tail.find('?');
    cfg.database = std::string(tail.substr(1, q == std::string_view::npos ? q : q - 1));
    if (q != std::string_view::npos) options = tail.substr(q + 1);
  } else {
    options = tail.substr(1);
  }
  KO_TRY(ParseOptions(options, &cfg));
  return cfg;
}

}  // namespace

Result<Config> ParseDSN(std::string_view dsn) {
  if (StartsWithFold(dsn, "mysql://")) return ParseURI(dsn.substr(8));
  return ParseNetForm(dsn);
}

}  // namespace kelpotter::datasource::mysql
