#include "engine/pattern_loop.h"

#include <cerrno>
#include <vector>

#include "engine/process_file.h"
#include "engine/wildcard.h"
#include "report/messages.h"
#include "run/endings.h"
#include "run/interrupt.h"

namespace zt::engine {

namespace {

// The ordinary files among the entries that the pattern's last component
// finds in its directory, in byte order of their names.
void list_files(Run& run, DirectoryCache& directories, const PatternParts& parts,
                std::vector<std::string>* files) {
  std::vector<std::string> names;
  files->clear();
  if (!directories.find(run.platform, parts.directory, parts.name, &names)) return;
  size_t seen = 0;
  for (const auto& name : names) {
    if ((++seen & 255) == 0) check_interrupt(run);
    platform::FileInfo info;
    // Ordinary files only: links are never followed. A name the system
    // refuses to look at (a path too long, say) stays, so that its open
    // reports why; one that has gone since the listing is passed over.
    if (run.platform.lstat((parts.directory + name).c_str(), &info) == 0) {
      if (info.is_regular()) files->push_back(name);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      files->push_back(name);
    }
  }
}

}  // namespace

void run_patterns(Run& run) {
  Tools tools(run);
  std::vector<std::string> files;
  for (run.pattern_index = 3; run.pattern_index < run.saved_argc(); ++run.pattern_index) {
    check_interrupt(run);
    std::string& entry = run.saved_argv[static_cast<size_t>(run.pattern_index)];
    // The directory is used as typed; messages show the pattern upper-cased.
    PatternParts parts = split_pattern(entry);
    entry = upper_ascii(entry);
    list_files(run, tools.directories, parts, &files);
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
