// Test support: the background context, for calls a test never cancels.
#pragma once

#include "base/context.h"

namespace kelpotter::base::testing {

inline const Context& Bg() { return *Context::Background(); }

}  // namespace kelpotter::base::testing
