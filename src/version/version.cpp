/*
 * Fixes the build's identity strings from macros, each of which must expand to a string literal
 * and has a fallback when undefined.
 */
#include "version/version.h"

#ifndef KELPOTTER_BUILD_VERSION
#define KELPOTTER_BUILD_VERSION "dev"
#endif
#ifndef KELPOTTER_BUILD_COMMIT
#define KELPOTTER_BUILD_COMMIT "none"
#endif
#ifndef KELPOTTER_BUILD_DATE
#define KELPOTTER_BUILD_DATE ""
#endif
#ifndef KELPOTTER_BUILD_UPDATE_URL
#define KELPOTTER_BUILD_UPDATE_URL ""
#endif

namespace kelpotter::version {

// Const arrays default to internal linkage; the header's extern declarations make these linkable
// elsewhere.
const char Version[] = KELPOTTER_BUILD_VERSION;
const char Commit[] = KELPOTTER_BUILD_COMMIT;
const char Date[] = KELPOTTER_BUILD_DATE;
const char UpdateURL[] = KELPOTTER_BUILD_UPDATE_URL;

}  // namespace kelpotter::version
