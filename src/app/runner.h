// What the mode runners share: the environment fallback of drivers and
// connection strings, opening a client by driver name, the optional
// parsers of column lists and value rules, and the checks that keep key
// columns out of those lists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/options.h"
#include "config/rules.h"
#include "datasource/client.h"

namespace kelpotter::app {

// The value of the variable named by env_option (trimmed) when that is not
// blank, else of default_var; trimmed either way. A named variable that is
// unset gives "" and the default is not read.
std::string ResolveEnv(std::string_view env_option, const char* default_var);

// Fills a blank field from ResolveEnv when that gives a value; a field that
// is not blank is kept as written.
void ResolveField(std::string& field, std::string_view env_option, const char* default_var);

// The environment fallback of both drivers (KELPOTTER_LEFT_DRIVER,
// KELPOTTER_RIGHT_DRIVER) and of both connection strings
// (KELPOTTER_LEFT_DSN, KELPOTTER_RIGHT_DSN) of a two-sided record.
void ResolveDrivers(config::TablePair& pair);
void ResolveDSNs(config::TablePair& pair);

// The connection string goes to the driver unchanged. A cancelled ctx
// ends the connection attempt.
Result<std::unique_ptr<datasource::Client>> OpenClient(const Context& ctx, config::Driver driver,
                                                       const std::string& dsn);

// Closes the client when the holder goes, whatever way the runner leaves;
// a close error changes nothing.
class ClientHolder {
 public:
  ClientHolder() = default;
  explicit ClientHolder(std::unique_ptr<datasource::Client> c) : client_(std::move(c)) {}
  ClientHolder(ClientHolder&&) = default;
  ClientHolder& operator=(ClientHolder&&) = delete;
  ~ClientHolder() {
    if (client_) (void)client_->Close();
  }
  datasource::Client& operator*() const { return *client_; }
  datasource::Client* operator->() const { return client_.get(); }

 private:
  std::unique_ptr<datasource::Client> client_;
};

// Absent (empty) for a blank text, else the parser's answer.
Result<std::vector<std::string>> ParseOptionalIdentifierList(std::string_view text,
                                                             std::string_view label);
Result<std::optional<config::DateTimeTimezoneMap>> ParseOptionalDateTimeTimezones(
    std::string_view text);
Result<std::optional<config::EquivalentValueMap>> ParseOptionalEquivalentValues(
    std::string_view text);

// "ignore-column cannot include key column %q" for the first key column,
// in key order, that the list names (trimmed, any case). The key is its
// parsed columns or its text, parsed here.
Result<void> EnsureDisjointKeyAndIgnore(const std::vector<std::string>& keys,
                                        const std::vector<std::string>& columns);
Result<void> EnsureDisjointKeyAndIgnore(std::string_view key,
                                        const std::vector<std::string>& columns);
// "equivalent-value cannot include key column %q".
Result<void> EnsureDisjointKeyAndEquivalentValues(
    const std::vector<std::string>& keys, const std::optional<config::EquivalentValueMap>& rules);
Result<void> EnsureDisjointKeyAndEquivalentValues(
    std::string_view key, const std::optional<config::EquivalentValueMap>& rules);

}  // namespace kelpotter::app
