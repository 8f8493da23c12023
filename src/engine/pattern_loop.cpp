#include "engine/pattern_loop.h"

#include <vector>

#include "engine/process_file.h"
#include "engine/wildcard.h"
#include "report/messages.h"
#include "run/endings.h"
#include "run/interrupt.h"

namespace zt::engine {

void run_patterns(Run& run) {
  Tools tools(run);
  std::vector<std::string> files;
  for (run.pattern_index = 3; run.pattern_index < run.saved_argc(); ++run.pattern_index) {
    check_interrupt(run);
    std::string& entry = run.saved_argv[static_cast<size_t>(run.pattern_index)];
    // The directory is used as typed; messages show the pattern upper-cased.
    PatternParts parts = split_pattern(entry);
    entry = upper_ascii(entry);
    list_ordinary_files(run.platform, tools.directories, parts.directory, parts.name, &files,
                        [&run] { check_interrupt(run); });
    check_interrupt(run);
    if (files.empty()) {
      run.console.print(report::msg::kNoMatchingFiles, {entry});
      continue;
    }
    run.console.print(report::msg::kProcessingPattern, {entry});
    if (run.saved_argv[2] == "\x04") run.delete_mode = true;
    for (const auto& name : files) {
      check_interrupt(run);
      process_file(run, tools, parts.directory, name);
    }
    check_interrupt(run);
    // Every swap of the run durable before its last summary says so.
    if (run.pattern_index == run.saved_argc() - 1) sync_directories(run);
    print_summary(run);
  }
  sync_directories(run);
}

}  // namespace zt::engine
