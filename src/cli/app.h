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

Outcome run_command(platform::Platform& platform, const std::vector<std::string>& args,
                    size_t block_size = kBlockSize);

// The banner, about text, key wait and usage lines.
void show_usage(Run& run);

}  // namespace zt::cli
