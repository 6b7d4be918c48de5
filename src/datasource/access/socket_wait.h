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

// Streaming reads let the server's packets gather in the socket before
// they read on: a reader faster than the server otherwise sleeps and wakes
// for every few KiB, and each wakeup costs more than reading what woke it.

// The bytes a wait on socket fd may let gather: none on a socket other
// than TCP (a Unix socket's poll ignores the low-water mark), and at most
// `most` and a quarter of the receive buffer, so that the mark never makes
// the kernel grow the buffer or clamp the window to it.
int GatherBytesOf(int fd, int most);

// Waits, once some input is there, until `bytes` are or for `longest` at
// most; a signal ends the wait early too. 0, or the error that left the
// socket with its low-water mark, which would keep every later wait from
// seeing a short answer: the socket is then shut down.
int GatherOnSocket(int fd, int bytes, std::chrono::microseconds longest);

}  // namespace kelpotter::datasource
