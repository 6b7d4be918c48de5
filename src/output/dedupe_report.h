// The dedupe report in the three report formats and its console view. Pure
// functions: they read the result, return a newly built text and keep no
// state, so several threads may render at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/kinds.h"
#include "dedupe/dedupe.h"

namespace kelpotter::output {

// The report in the format; a time the JSON form cannot hold fails with
// the encoder's error.
Result<std::string> RenderDedupe(config::ReportFormat format, const dedupe::Result& result);

// The short summary shown on a console in place of the text report; with
// styled false it holds no escape code at all.
std::string RenderDedupeTerminal(bool styled, const dedupe::Result& result);

namespace internal {
Result<std::string> RenderDedupeJSON(const dedupe::Result& result);
std::string RenderDedupeText(const dedupe::Result& result);
std::string RenderDedupeMarkdown(const dedupe::Result& result);
}  // namespace internal

}  // namespace kelpotter::output
