// The compare renderers behind Render, exposed for the tests and for the
// batch runner's summary lines.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "diff/diff.h"

namespace kelpotter::output::internal {

Result<std::string> RenderCompareJSON(const diff::Result& result);
std::string RenderCompareText(const diff::Result& result);
std::string RenderCompareMarkdown(const diff::Result& result);
// "Summary: 98 matched, 2 changed, ..." without a line feed.
std::string OneLineSummary(const diff::Result& result);
// The console view's lines of sampled differences, unstyled.
std::vector<std::string> CompareMismatchLines(const diff::Result& result);

}  // namespace kelpotter::output::internal
