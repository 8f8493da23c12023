// The run's one pipeline, for every number of workers: the source gives the
// candidates in order, the probe looks at each (on the reader threads ahead,
// or at its turn with one worker), the action works on each file at its
// turn (zt: the copy; zt-preview: the diff), and the committer swaps the
// changed files in strictly in order. The serial run is this same code with
// no reader and no sync thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/directories.h"
#include "engine/temp_names.h"
#include "run/run.h"
#include "search/aligned_buffer.h"
#include "search/searcher.h"

namespace zt::engine {

// How far a run reads ahead, and how many files it keeps in flight: from the
// workers it may use and the files it may have open. One place decides it,
// for zt and zt-preview alike.
struct Limits {
  unsigned readers = 0;        // reader threads; 0 looks at each file at its turn
  size_t window = 1;           // items taken ahead of the main loop at most
  size_t most_work_files = 1;  // work files at once; 1 swaps each in at once
  size_t recent_kept = 0;      // swapped-in files remembered, against stale looks
  size_t most_unsynced = 1;    // directories kept open until they are synced
  size_t listed_ahead = 0;     // directories a walk keeps listed, and open, ahead of it
  size_t descriptors = 0;      // about the most descriptors open at once; 0 with no threads
};
// How far ahead a run may read and sync with `workers` threads, given the
// files it may open and the bytes it may still map (each thread a stack and
// a block buffer of `block_size`).
Limits plan_limits(size_t open_files, unsigned workers, size_t address_space_room = SIZE_MAX,
                   size_t block_size = kBlockSize);
// The same from what `host` allows, with the descriptor table made as large
// as the limits may need. Called before the run's first thread starts: the
// kernel grows a table that threads share only once every thread is past
// the old one, which holds each of them up.
Limits plan_for(platform::Host& host, unsigned workers, size_t block_size);

// Processes every ordinary file that each pattern (argument 3 on) names.
// Failures are reported and end the run from inside (RunEnded).
void run_patterns(Run& run);

}  // namespace zt::engine
