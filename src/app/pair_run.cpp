#include "app/pair_run.h"

#include "app/sync_panel.h"

namespace kelpotter::app {

Result<ClientPair> OpenClientPair(const Context& ctx, ProgressReporter& reporter,
                                  const std::string& left_driver, const std::string& left_dsn,
                                  const std::string& right_driver, const std::string& right_dsn) {
  reporter.Reportf(kConnectingLeft, left_driver);
  auto left_client = OpenClient(ctx, left_driver, left_dsn);
  if (!left_client) return FailWrap("connect left datasource", left_client.error());
  ClientHolder left(std::move(*left_client));
  reporter.Reportf(kConnectedLeft);

  reporter.Reportf(kConnectingRight, right_driver);
  auto right_client = OpenClient(ctx, right_driver, right_dsn);
  if (!right_client) return FailWrap("connect right datasource", right_client.error());
  ClientHolder right(std::move(*right_client));
  reporter.Reportf(kConnectedRight);
  return ClientPair{std::move(left), std::move(right)};
}

}  // namespace kelpotter::app
