// The date and time of the build, as the compiler gives them (they follow
// SOURCE_DATE_EPOCH when it is set, so that builds reproduce).
#pragma once

namespace zt::cli {
extern const char kBuildDate[];
extern const char kBuildTime[];
}  // namespace zt::cli
