// Console views of the update check: the full answer of `version --check`
// and the short notice shown before a command when a newer release exists.
// Pure functions; with styled false the text holds no escape code.
#pragma once

#include <optional>
#include <string>

#include "base/timefmt.h"

namespace kelpotter::output {

// What the views show of an update check's answer.
struct UpdateFacts {
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string DownloadURL;
  std::string Notes;
  std::string NotesURL;
  std::optional<base::Instant> CheckedAt;  // absent: no "Checked" line
  bool UpdateAvailable = false;
};

std::string RenderUpdateTerminal(bool styled, const UpdateFacts& facts);
// Meant for facts with an update available; it does not look.
std::string RenderUpdateNoticeTerminal(bool styled, const UpdateFacts& facts);

}  // namespace kelpotter::output
