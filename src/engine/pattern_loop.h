// The loop over the file patterns of the command line.
#pragma once

#include "report/run_state.h"

namespace zt::engine {

// Processes every ordinary file that each pattern (argument 3 on) names.
// Failures are reported and end the run from inside.
void run_patterns(RunState& run);

}  // namespace zt::engine
