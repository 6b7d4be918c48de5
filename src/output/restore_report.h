// The restore report in the three report formats. A restore has no console
// view: the text report is printed as it is, on a console too. Pure
// functions: they read the result, return a newly built text and keep no
// state, so several threads may render at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "restore/restore.h"

namespace kelpotter::output {

// format "json", "text" or "markdown", trimmed, in any letter case. Any
// other name fails with "unsupported format %q" naming it as passed in; a
// time the JSON form cannot hold fails with the encoder's error.
Result<std::string> RenderRestore(std::string_view format, const restore::Result& result);

namespace internal {
std::string RenderRestoreText(const restore::Result& result);
std::string RenderRestoreMarkdown(const restore::Result& result);
}  // namespace internal

}  // namespace kelpotter::output
