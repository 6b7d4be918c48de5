// What this build is: set when the program is built, read by the version
// command and the update check.
#pragma once

namespace kelpotter::version {

extern const char Version[];  // "0.1.0"
extern const char Commit[];   // short commit, or "none"
extern const char Date[];     // build date, or ""
// The default address of the update manifest (an https address ending in
// "appcast.json"), or "" when this build has none.
extern const char UpdateURL[];

}  // namespace kelpotter::version
