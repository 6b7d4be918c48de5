// Waiting on a client library's socket while a connection is set up, in a
// way that a cancelled run ends at once: the wait also watches a descriptor
// that the context's cancellation hook signals, so no tick or sleep decides
// how soon a Ctrl-C is seen.
#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kelpotter::datasource {

// Waits until fd reports one of events (POLLIN, POLLOUT, ...), until the
// give-up time passes, or until ctx ends (cancelled or past its deadline).
// Returns the events that occurred, 0 when the give-up time passed, or the
// context's error.
Result<short> WaitForSocket(const Context& ctx, int fd, short events,
                            std::optional<std::chrono::steady_clock::time_point> give_up);

}  // namespace kelpotter::datasource
