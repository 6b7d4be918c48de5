// The restore report in the three report formats. A restore has no console
// view: the text report is printed as it is, on a console too. Pure
// functions: they read the result, return a newly built text and keep no
// state, so several threads may render at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/kinds.h"
#include "restore/restore.h"

namespace kelpotter::output {

// The report in the format; a time the JSON form cannot hold fails with
// the encoder's error.
Result<std::string> RenderRestore(config::ReportFormat format, const restore::Result& result);

namespace internal {
std::string RenderRestoreText(const restore::Result& result);
std::string RenderRestoreMarkdown(const restore::Result& result);
}  // namespace internal

}  // namespace kelpotter::output
