// The compare report in the three report formats. Renderers are pure: they
// read the result, return a newly built text and keep no state, so several
// threads may render at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "diff/diff.h"

namespace kelpotter::output {

// format "json", "text" or "markdown", trimmed, in any letter case. Any
// other name fails with "unsupported format %q" naming it as passed in; a
// time the JSON form cannot hold fails with the encoder's error.
Result<std::string> Render(std::string_view format, const diff::Result& result);

}  // namespace kelpotter::output
