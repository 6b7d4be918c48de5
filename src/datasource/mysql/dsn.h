// The MySQL connection strings this tool accepts (MariaDB Connector/C takes
// none of its own): the forms and options are listed in the README's "MySQL
// and MariaDB connection strings".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpotter::datasource::mysql {

enum class TlsMode {
  kDisabled,    // tls=false (the default): plain connection
  kPreferred,   // tls=preferred: TLS when the server offers it, not verified
  kSkipVerify,  // tls=skip-verify: TLS required, certificate not verified
  kVerify,      // tls=true: TLS required, certificate and host name verified
};

struct Config {
  std::string user;
  std::string password;
  std::string host;    // empty for a Unix socket
  unsigned port = 3306;
  std::string socket;  // the Unix socket path of the unix(...) form
  std::string database;
  TlsMode tls = TlsMode::kDisabled;
  std::string ssl_ca;
  std::string ssl_cert;
  std::string ssl_key;
  // Whole seconds; 0 means no limit.
  unsigned connect_timeout = 10;
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;
};

// Parses one connection string. Errors never repeat the password, nor any
// part of the string before the last "@" of the user information.
Result<Config> ParseDSN(std::string_view dsn);

}  // namespace kelpotter::datasource::mysql
