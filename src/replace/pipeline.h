// The run's one pipeline, for every number of workers: the source gives the
// candidates in order, the probe looks at each (on the reader threads ahead,
// or at its turn with one worker), the action works on each file at its
// turn (zt: the copy; zt-preview: the diff), and the committer swaps the
// changed files in strictly in order. The serial run is this same code with
// no reader and no sync thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commit/temp_names.h"
#include "run/run.h"
#include "search/aligned_buffer.h"
#include "search/searcher.h"
#include "walk/directories.h"

namespace zt::engine {

// Processes every ordinary file that each pattern (argument 3 on) names.
// Failures are reported and end the run from inside (RunEnded).
void run_patterns(Run& run);

}  // namespace zt::engine
