// The sync renderers behind RenderSync, exposed for the tests.
#pragma once

#include <string>

#include "base/error.h"
#include "syncer/syncer.h"

namespace kelpotter::output::internal {

Result<std::string> RenderSyncJSON(const syncer::Result& result);
std::string RenderSyncText(const syncer::Result& result);
std::string RenderSyncMarkdown(const syncer::Result& result);

// "key=K column=C value=V type=T: why" of a value the left cannot hold
// exactly; in Markdown the first four parts are code spans.
std::string InexactLine(const syncer::InexactValue& v, bool markdown);

}  // namespace kelpotter::output::internal
