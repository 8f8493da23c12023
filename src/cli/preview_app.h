// zt-preview OLD NEW PATTERN...: what zt would change, as a unified diff on
// standard output; the counts, the usage line and diagnostics on standard
// error. `main`
// calls it with the real platform; tests call it with the test double.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "run/run.h"

namespace zt::cli {

// The exit status, as grep gives it: 0 when some file would change, 1 when
// none would, 2 after an error (a usage error included) or at a file at
// which zt would end its run; `--help` alone prints the usage on standard
// output, status 0. `workers` threads
// look at the files ahead, as zt's do (default_workers); 1 looks at each at
// its turn. `sharing` as zt's.
int run_preview(platform::Platform& platform, const std::vector<std::string>& args,
                size_t block_size = kBlockSize, unsigned workers = 1,
                const WalkSharing& sharing = {});

}  // namespace zt::cli
