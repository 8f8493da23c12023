// The state of one run. It lives in one object that `run_command` creates
// (or a test, to drive a run in-process) and that every part receives; who
// may change which field is said beside it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/streams.h"
#include "platform/platform.h"
#include "report/console.h"

namespace zt {

// Thrown to end a run: every failure, the end of the usage screen, a bad
// string and an acted-on interrupt leave through it, and `run_command`
// catches it. The process itself ends only in `main`.
struct RunEnded {
  int status;
  bool interrupted;
};

inline constexpr size_t kStringMax = 256;
// Read and write buffers of the copy.
inline constexpr size_t kBlockSize = 1 << 20;

struct RunState {
  RunState(platform::Platform& p, size_t block = kBlockSize)
      : platform(p), console(p), work_stream(p, block), block_size(block) {}

  platform::Platform& platform;
  report::Console console;

  // The argument vector as the shell built it; set by `run_command`. The
  // pattern loop upper-cases each pattern entry in place.
  int saved_argc = 0;
  std::vector<std::string> saved_argv;

  // Decoded strings; set once by the front end before the pattern loop.
  std::array<uint8_t, kStringMax> old_string{};
  std::array<uint8_t, kStringMax> new_string{};
  int old_len = 0;
  int new_len = 0;

  // Pattern loop: which pattern is in hand (from 3; 0 before the loop) and
  // whether the run deletes. Set by the pattern loop only.
  int pattern_index = 0;
  bool delete_mode = false;

  // The file in process. The pattern loop sets input_path and the directory
  // part of work_path and backup_path; the work file code appends the
  // generated names. They keep their values until the next file.
  std::string input_path;
  std::string work_path;
  std::string backup_path;
  std::string work_name;
  std::string backup_name;
  // Found and neither committed nor left alone yet: an interrupt then names it.
  bool file_in_process = false;
  // A work file of this run exists under work_path (created, not yet swapped
  // in or deleted): only then is there anything to delete.
  bool work_file_exists = false;

  engine::InputStream input_stream;
  engine::WorkStream work_stream;
  size_t block_size;

  // Replacements in the file in process (matcher) and changed files for the
  // summary (work file code adds, the summary resets).
  uint64_t match_count = 0;
  int64_t files_changed = 0;

  // The generated-name counter: the base ("_" + process id in base 32 + ".")
  // and the number of the last three letters handed out (-1: none yet). Runs
  // on over all files and patterns of the run; the work file code owns it.
  std::string temp_base;
  int temp_counter = -1;

  // The error number of the last failed operation; shown by the next error line.
  int last_error = 0;
};

}  // namespace zt
