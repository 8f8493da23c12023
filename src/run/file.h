// The file in process: everything that lasts from its turn in the pattern
// loop to its commit. The engine makes one for each file and drops it after;
// while it exists the run points at it, so that a failure or the interrupt
// key can close, delete and name what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "run/streams.h"

namespace zt {

struct FileInProcess {
  FileInProcess(platform::Platform& platform, AlignedBuffer& write_buffer, std::string dir,
                const std::string& name)
      : directory(std::move(dir)), input_path(directory + name), work(platform, write_buffer) {}

  // The pattern's directory as typed ("" is the current one), and the file's
  // path: that directory and the entry's name as stored.
  const std::string directory;
  const std::string input_path;

  // The generated names and their paths in `directory`, once they are made.
  std::string work_name;
  std::string backup_name;
  std::string work_path;
  std::string backup_path;

  platform::FileInfo info{};  // from its open
  InputStream input;
  WorkStream work;
  // A work file of this run exists under work_path (created, not yet swapped
  // in or deleted): only then is there anything to delete.
  bool work_file_exists = false;

  // Replacements made in the file so far.
  uint64_t match_count = 0;
};

}  // namespace zt
