// SQL Server connection strings: the URL form
//   sqlserver://user:pass@host:port?database=db&encrypt=true
// and the ADO form
//   server=host,port;user id=user;password=pass;database=db;encrypt=true
// (the README's "SQL Server connection strings" lists every option).
// Parsing never puts the password, or any text that might hold part of it,
// into an error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpotter::datasource::sqlserver {

enum class Encrypt {
  kDisable,    // no TLS at all, not even for the login packet
  kOptional,   // TLS only where the server insists; the certificate is not checked
  kMandatory,  // TLS for the whole session, certificate verified unless trusted
};

struct ConnectionConfig {
  std::string host;
  int port = 1433;
  std::string user;
  std::string password;
  std::string database;
  std::string app_name = "kelpotter";
  Encrypt encrypt = Encrypt::kOptional;
  // Opts out of certificate verification; only ever set by name.
  bool trust_server_certificate = false;
  // PEM file of the certificate authorities to trust; empty: the system's.
  std::string ca_file;
  int login_timeout_seconds = 30;

  // True when the session is encrypted and the server's certificate and
  // host name are checked.
  bool VerifiesCertificate() const {
    return encrypt == Encrypt::kMandatory && !trust_server_certificate;
  }
};

Result<ConnectionConfig> ParseConnectionString(std::string_view dsn);

// The FreeTDS configuration section that carries the connection's network
// and TLS settings (the login record cannot carry them). Holds no secret.
std::string FreeTDSConfigSection(const ConnectionConfig& config, std::string_view section);

}  // namespace kelpotter::datasource::sqlserver
