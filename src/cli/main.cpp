// The command's entry: the shell's argv in, the exit status (or SIGINT) out.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  // Nothing runs, and nothing is printed, unless no file the run opens can
  // take the place of a closed standard descriptor.
  if (!zt::platform::reopen_closed_standard_descriptors()) return 1;
  zt::platform::keep_freed_memory();
  std::vector<std::string> args(argv, argv + argc);
  auto& platform = zt::platform::posix_platform();
  const unsigned workers = zt::cli::default_workers(platform);
  zt::cli::Outcome outcome =
      zt::cli::run_command(platform, std::move(args), zt::kBlockSize, workers);
  if (outcome.interrupted) {
    // End by the signal itself, so that a calling shell sees it and stops.
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
  }
  return outcome.status;
}
