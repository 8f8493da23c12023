// The loop over the file patterns of the command line.
#pragma once

#include "run/run.h"

namespace zt::engine {

// Processes every ordinary file that each pattern (argument 3 on) names.
// Failures are reported and end the run from inside (RunEnded).
void run_patterns(Run& run);

}  // namespace zt::engine
