// One run of the command, from the argument vector to its outcome. `main`
// calls it with the real platform; tests call it with the test double.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/run.h"

namespace zt::cli {

struct Outcome {
  int status = 0;            // the exit status
  bool interrupted = false;  // ended by the interrupt key: end by SIGINT
};

// `workers` threads read files ahead of the pattern loop; 1 is the serial run.
// `sharing`: how one walk serves later patterns (a test may change it).
Outcome run_command(platform::Platform& platform, std::vector<std::string> args,
                    size_t block_size = kBlockSize, unsigned workers = 1,
                    const WalkSharing& sharing = {});

// The readers a run uses: one per online core, at most 16; the environment's
// ZT_WORKERS (a number from 1) sets it instead.
unsigned default_workers(platform::Platform& platform);

// The banner, about text, key wait and usage lines.
void show_usage(Run& run);

}  // namespace zt::cli
