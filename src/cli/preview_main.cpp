// zt-preview's entry: the shell's argv in, the exit status out. A reader of
// the diff that goes away ends it by SIGPIPE, as it would any diff.
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/preview_app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Nothing runs, and nothing is printed, unless no file the run opens can
  // take the place of a closed standard descriptor.
  if (!zt::platform::reopen_closed_standard_descriptors()) return 1;
  zt::platform::keep_freed_memory();
  std::vector<std::string> args(argv, argv + argc);
  auto& platform = zt::platform::posix_platform();
  // As many readers as zt has, so that it looks at the files as fast.
  const unsigned workers = zt::cli::default_workers(platform);
  return zt::cli::run_preview(platform, args, zt::kBlockSize, workers);
}
