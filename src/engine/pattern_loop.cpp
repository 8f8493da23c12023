#include "engine/pattern_loop.h"

#include <cerrno>
#include <vector>

#include "engine/directory_cache.h"
#include "engine/file_process.h"
#include "engine/searcher.h"
#include "engine/wildcard.h"
#include "report/failure.h"
#include "report/interrupt.h"
#include "report/messages.h"

namespace zt::engine {

void run_patterns(RunState& run) {
  Searcher searcher(run.old_string.data(), static_cast<size_t>(run.old_len));
  AlignedBuffer read_buffer(kCarryRoom + run.block_size);
  DirectoryCache directories;
  std::vector<std::string> names;
  std::vector<std::string> files;

  for (run.pattern_index = 3; run.pattern_index < run.saved_argc; ++run.pattern_index) {
    report::check_interrupt(run);
    std::string& entry = run.saved_argv[static_cast<size_t>(run.pattern_index)];
    // The directory is used as typed; messages show the pattern upper-cased.
    PatternParts parts = split_pattern(entry);
    entry = upper_ascii(entry);

    files.clear();
    if (directories.find(run.platform, parts.directory, parts.name, &names)) {
      size_t seen = 0;
      for (const auto& name : names) {
        if ((++seen & 255) == 0) report::check_interrupt(run);
        platform::FileInfo info;
        // Ordinary files only: links are never followed. A name the system
        // refuses to look at (a path too long, say) stays, so that its open
        // reports why; one that has gone since the listing is passed over.
        if (run.platform.lstat((parts.directory + name).c_str(), &info) == 0) {
          if (info.is_regular()) files.push_back(name);
        } else if (errno != ENOENT && errno != ENOTDIR) {
          files.push_back(name);
        }
      }
    }
    report::check_interrupt(run);
    if (files.empty()) {
      run.console.print(report::msg::kNoMatchingFiles, {entry});
      continue;
    }
    run.console.print(report::msg::kProcessingPattern, {entry});
    if (run.saved_argv[2] == "\x04") run.delete_mode = true;

    for (const auto& name : files) {
      report::check_interrupt(run);
      run.input_path = parts.directory + name;
      run.work_path = parts.directory;
      run.backup_path = parts.directory;
      run.work_name.clear();
      run.backup_name.clear();
      FileJob job{searcher, read_buffer};
      process_file(run, job);
    }
    report::check_interrupt(run);
    report::print_summary(run);
    run.input_path.clear();
    run.work_path.clear();
    run.backup_path.clear();
    run.work_name.clear();
    run.backup_name.clear();
  }
}

}  // namespace zt::engine
