// The compare and sync reports in the three report formats. Renderers are
// pure: they read the result, return a newly built text and keep no state,
// so several threads may render at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/kinds.h"
#include "diff/diff.h"
#include "syncer/syncer.h"

namespace kelpotter::output {

// The report in the format; a time the JSON form cannot hold fails with
// the encoder's error.
Result<std::string> Render(config::ReportFormat format, const diff::Result& result);

// The sync plan and, for an applied run, what was written; the same
// failures as Render.
Result<std::string> RenderSync(config::ReportFormat format, const syncer::Result& result);

}  // namespace kelpotter::output
