// The search and replacement arguments decoded into the run's one
// Replacement, for zt and zt-preview alike.
#pragma once

#include <string>
#include <vector>

#include "report/console.h"
#include "run/replacement.h"

namespace zt::cli {

// Decodes `args[1]` and `args[2]` into `*replacement`. A string that does not
// decode is refused on `console` by its error line, and the result is false.
bool decode_replacement(report::Console& console, const std::vector<std::string>& args,
                        Replacement* replacement);

}  // namespace zt::cli
