// The sync renderers behind RenderSync, exposed for the tests.
#pragma once

#include <string>

#include "base/error.h"
#include "syncer/syncer.h"

namespace kelpotter::output::internal {

Result<std::string> RenderSyncJSON(const syncer::Result& result);
std::string RenderSyncText(const syncer::Result& result);
std::string RenderSyncMarkdown(const syncer::Result& result);

}  // namespace kelpotter::output::internal
