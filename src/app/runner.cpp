#include "app/runner.h"

#include <cstdlib>
#include <set>

#include "base/strings.h"
#include "config/identifiers.h"
#include "datasource/mysql/mysql.h"
#include "datasource/postgres/postgres.h"
#include "datasource/sqlserver/sqlserver.h"

namespace kelpotter::app {
namespace {

std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

}  // namespace

std::string ResolveEnv(std::string_view env_option, const char* default_var) {
  std::string_view named = base::TrimSpace(env_option);
  if (!named.empty()) return Env(std::string(named));
  return Env(default_var);
}

void ResolveField(std::string& field, std::string_view env_option, const char* default_var) {
  if (!base::TrimSpace(field).empty()) return;
  std::string value = ResolveEnv(env_option, default_var);
  if (!value.empty()) field = std::move(value);
}

void ResolveDrivers(config::TablePair& pair) {
  ResolveField(pair.Left.Driver, pair.Left.DriverEnv, "KELPOTTER_LEFT_DRIVER");
  ResolveField(pair.Right.Driver, pair.Right.DriverEnv, "KELPOTTER_RIGHT_DRIVER");
}

void ResolveDSNs(config::TablePair& pair) {
  ResolveField(pair.Left.DSN, pair.Left.DSNEnv, "KELPOTTER_LEFT_DSN");
  ResolveField(pair.Right.DSN, pair.Right.DSNEnv, "KELPOTTER_RIGHT_DSN");
}

Result<std::unique_ptr<datasource::Client>> OpenClient(const Context& ctx, config::Driver driver,
                                                       const std::string& dsn) {
  switch (driver) {
    case config::Driver::kMySQL: return datasource::mysql::New(dsn, ctx);
    case config::Driver::kPostgres: return datasource::postgres::New(dsn, ctx);
    case config::Driver::kSQLServer: return datasource::sqlserver::New(dsn, ctx);
  }
  return Fail("unreachable driver");
}

Result<std::vector<std::string>> ParseOptionalIdentifierList(std::string_view text,
                                                             std::string_view label) {
  if (base::TrimSpace(text).empty()) return std::vector<std::string>{};
  return config::ParseIdentifierList(text, label);
}

Result<std::optional<config::DateTimeTimezoneMap>> ParseOptionalDateTimeTimezones(
    std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::optional<config::DateTimeTimezoneMap>{};
  return config::ParseDateTimeTimezoneSpec(text);
}

Result<std::optional<config::EquivalentValueMap>> ParseOptionalEquivalentValues(
    std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::optional<config::EquivalentValueMap>{};
  return config::ParseEquivalentValueSpec(text);
}

Result<void> EnsureDisjointKeyAndIgnore(std::string_view key,
                                        const std::vector<std::string>& columns) {
  if (base::TrimSpace(key).empty() || columns.empty()) return {};
  KO_TRY(auto keys, config::ParseIdentifierList(key, "key"));
  return EnsureDisjointKeyAndIgnore(keys, columns);
}

Result<void> EnsureDisjointKeyAndIgnore(const std::vector<std::string>& keys,
                                        const std::vector<std::string>& columns) {
  if (columns.empty()) return {};
  std::set<std::string> listed;
  for (const auto& c : columns) listed.insert(base::TrimLower(c));
  for (const auto& k : keys) {
    if (listed.contains(base::TrimLower(k))) {
      return Fail("ignore-column cannot include key column " + base::Quote(k));
    }
  }
  return {};
}

Result<void> EnsureDisjointKeyAndEquivalentValues(
    std::string_view key, const std::optional<config::EquivalentValueMap>& rules) {
  if (base::TrimSpace(key).empty() || !rules || rules->empty()) return {};
  KO_TRY(auto keys, config::ParseIdentifierList(key, "key"));
  return EnsureDisjointKeyAndEquivalentValues(keys, rules);
}

Result<void> EnsureDisjointKeyAndEquivalentValues(
    const std::vector<std::string>& keys, const std::optional<config::EquivalentValueMap>& rules) {
  if (!rules) return {};
  for (const auto& k : keys) {
    if (rules->contains(base::TrimLower(k))) {
      return Fail("equivalent-value cannot include key column " + base::Quote(k));
    }
  }
  return {};
}

}  // namespace kelpotter::app
