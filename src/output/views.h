// Console views: short styled summaries shown on a console in place of the
// text report. Pure functions; with styled false the text holds no escape
// code at all.
#pragma once

#include <string>

#include "diff/diff.h"
#include "syncer/syncer.h"

namespace kelpotter::output {

std::string RenderCompareTerminal(bool styled, const diff::Result& result);
std::string RenderSyncTerminal(bool styled, const syncer::Result& result);

}  // namespace kelpotter::output
