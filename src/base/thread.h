// Starting a thread where the program can do without one: every place that
// runs work beside the caller (a read ahead, a cancellation, the other side
// of a compare) has a way to go on when the system gives no thread, and
// says which way next to its call.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace kelpotter::base {

// Starts fn on `thread` (which must not be running); false, with `thread`
// untouched and fn not run, when the system cannot start one
// (std::thread's std::system_error: resource_unavailable_try_again).
template <typename F>
bool StartThread(std::thread& thread, F&& fn) {
  try {
    thread = std::thread(std::forward<F>(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kelpotter::base
