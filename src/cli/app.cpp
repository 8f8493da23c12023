#include "cli/app.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "cli/replacement_args.h"
#include "replace/replace.h"
#include "report/messages.h"
#include "run/endings.h"

namespace zt::cli {

namespace {

// The two strings decoded first: a bad one is reported and ends the run
// before any file is opened.
void replace_in_files(Run& run) {
  if (!decode_replacement(run.console, run.saved_argv, &run.replacement)) end_run(run, 1);
  run.pattern_index = 3;
  engine::run_patterns(run);
}

// The line of a refusal no step took, with the summary of the pattern in
// hand and the swaps so far made durable; status 1. Whatever of it still
// finds no memory is left out.
int no_memory_left(Run& run) {
  try {
    set_last_error(run, ENOMEM);
    error_line(run, report::msg::kErrReadDirectory, {report::Arg::name(".")});
    end_run(run, 1);
  } catch (const RunEnded& end) {
    return end.status;
  } catch (const std::bad_alloc&) {
    run.console.flush();
  }
  return 1;
}

}  // namespace

Outcome run_command(platform::Platform& platform, std::vector<std::string> args, size_t block_size,
                    unsigned workers, const WalkSharing& sharing) {
  platform.install_interrupt_handler();
  Run run(platform, block_size, workers);
  run.sharing = sharing;
  run.saved_argv = std::move(args);
  try {
    run.spare_memory.reset(new char[Run::kSpareMemory]);
    if (run.saved_argv.empty()) run.saved_argv.emplace_back("zt");
    if (run.saved_argc() < 4)
      show_usage(run);
    else
      replace_in_files(run);
  } catch (const RunEnded& end) {
    return Outcome{end.status, end.interrupted};
  } catch (const std::bad_alloc&) {
    // Refused where no step could take it (before the first pattern, or in
    // an ending that had no room left): its line, as far as memory allows.
    run.let_spare_memory_go();
    return Outcome{no_memory_left(run), false};
  }
  run.console.flush();
  return Outcome{run.console.error_printed() ? 1 : 0, false};
}

unsigned default_workers(platform::Platform& platform) {
  constexpr unsigned kMostWorkers = 16;
  std::string setting;
  if (platform.environment("ZT_WORKERS", &setting) && !setting.empty()) {
    char* end = nullptr;
    unsigned long n = std::strtoul(setting.c_str(), &end, 10);
    if (*end == '\0' && n >= 1) return n < kMostWorkers ? static_cast<unsigned>(n) : kMostWorkers;
  }
  unsigned cores = platform.online_cores();
  return cores < kMostWorkers ? cores : kMostWorkers;
}

}  // namespace zt::cli
