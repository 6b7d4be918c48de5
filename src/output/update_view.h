// Console views of the update check: the full answer of `version --check`
// and the short notice shown before a command when a newer release exists.
// Pure functions; with styled false the text holds no escape code.
#pragma once

#include <string>

#include "update/update.h"

namespace kelpotter::output {

std::string RenderUpdateTerminal(bool styled, const update::CheckResult& result);
// Meant for a result with an update available; it does not look.
std::string RenderUpdateNoticeTerminal(bool styled, const update::CheckResult& result);

}  // namespace kelpotter::output
