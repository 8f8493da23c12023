// What lasts the whole run and what its endings read: the arguments, the
// decoded strings, the pattern in hand, the counters, the console, and the
// file in process while there is one. `run_command` creates it (a test may,
// to drive a run in-process) and every part receives it; who may change
// which field is said beside it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "report/console.h"
#include "run/file.h"

namespace zt {

// Thrown to end a run early: every failure, a bad string and an acted-on
// interrupt leave through it, and `run_command` catches it. The process
// itself ends only in `main`.
struct RunEnded {
  int status;
  bool interrupted;
};

// Files copied into their work files and being made durable, not yet
// swapped in. The engine keeps them, so that several syncs overlap; every
// ending first completes them in order, as the serial run would have, or
// abandons them when it is one of them that failed.
class PendingFiles {
 public:
  virtual ~PendingFiles() = default;
  // Swaps each in, in order, printing what it prints there; a failure of
  // one ends the run at it.
  virtual void complete_all() = 0;
  // The same for those at the front that are already durable, without
  // waiting: at a safe point of the file in process, so that what it printed
  // shows soon.
  virtual void complete_ready() = 0;
  // Forgets them: their work files deleted unreported, what was printed
  // after them dropped. The run ends before their turn.
  virtual void abandon() = 0;
};

inline constexpr size_t kStringMax = 256;
// Read and write buffers of the copy.
inline constexpr size_t kBlockSize = 1 << 20;

struct Run {
  explicit Run(platform::Platform& p, size_t block = kBlockSize, unsigned reading_threads = 1)
      : platform(p), console(p), block_size(block), workers(reading_threads) {}

  platform::Platform& platform;
  report::Console console;
  const size_t block_size;
  // Threads that read files ahead of the pattern loop; 1 is the serial run.
  const unsigned workers;

  // The argument vector as the shell built it; set by `run_command`. The
  // pattern loop upper-cases each pattern entry in place.
  std::vector<std::string> saved_argv;
  int saved_argc() const { return static_cast<int>(saved_argv.size()); }

  // Decoded strings; set once by the front end before the pattern loop.
  std::array<uint8_t, kStringMax> old_string{};
  std::array<uint8_t, kStringMax> new_string{};
  int old_len = 0;
  int new_len = 0;

  // Pattern loop: which pattern is in hand (from 3; 0 before the loop) and
  // whether the run deletes. Set by the pattern loop only.
  int pattern_index = 0;
  bool delete_mode = false;

  // Changed files for the summary: the commit adds, the summary resets.
  int64_t files_changed = 0;

  // The error number of the last failed operation; shown by the next error line.
  int last_error = 0;

  // The directories (as typed) in which a file was swapped in and that are
  // not yet synced, in the order of their first swap: the swap adds,
  // sync_directories empties.
  std::vector<std::string> unsynced_directories;
  std::unordered_set<std::string> unsynced_set;
  // The files (device and inode) that the last swaps replaced, at most
  // `recent_swaps_kept` of them: a look taken ahead at one of them saw what
  // is no longer there. Reading ahead keeps as many as it looks ahead.
  std::deque<std::pair<dev_t, ino_t>> recent_swaps;
  size_t recent_swaps_kept = 0;
  void record_swap(const std::string& directory, const platform::FileInfo& replaced) {
    if (unsynced_set.insert(directory).second) unsynced_directories.push_back(directory);
    if (recent_swaps_kept == 0) return;
    if (recent_swaps.size() == recent_swaps_kept) recent_swaps.pop_front();
    recent_swaps.emplace_back(replaced.dev, replaced.ino);
  }
  bool replaced_lately(const platform::FileInfo& info) const {
    for (const auto& swap : recent_swaps)
      if (swap.first == info.dev && swap.second == info.ino) return true;
    return false;
  }

  // Found and neither committed nor left alone yet; null between files. The
  // engine owns it and sets this while it exists.
  FileInProcess* file = nullptr;

  // The files being made durable, where syncs overlap; set while the
  // pending ones are completed, so that an ending there goes no further.
  PendingFiles* pending = nullptr;
  bool completing = false;
  // The interrupt key is being acted on: the files before the one in
  // process complete first, as they did before the key in a serial run.
  bool acting_on_key = false;
};

}  // namespace zt
