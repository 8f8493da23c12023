// zt's action on the pipeline: at each file's turn, the copy of a file with
// an occurrence into its work file, handed to the committer, which swaps the
// changed files in strictly in order; the lines of each pattern and the run.
#pragma once

#include "run/run.h"

namespace zt::engine {

// Processes every ordinary file that each pattern (argument 3 on) names.
// Failures are reported and end the run from inside (RunEnded).
void run_patterns(Run& run);

}  // namespace zt::engine
