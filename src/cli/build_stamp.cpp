/*
 * Defines the build stamp strings, fixed when this source is compiled.
 */
#include "cli/build_stamp.h"

namespace zt::cli {
const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;
}  // namespace zt::cli
