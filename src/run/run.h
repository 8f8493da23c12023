// What lasts the whole run and what its endings read: the arguments, the
// decoded strings, the pattern in hand, the counters, the console, the
// directories to make durable, and the file in process while there is one.
// `run_command` creates it (a test may, to drive a run in-process) and every
// part receives it; who may change which field is said beside it. The order
// of the files in flight is the committer's own (commit/committer.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "report/console.h"
#include "run/crew.h"
#include "run/directory.h"
#include "run/file.h"
#include "run/limits.h"
#include "run/replacement.h"

namespace zt {

// Thrown to end a run early: every failure, a bad string and an acted-on
// interrupt leave through it, and `run_command` catches it. The process
// itself ends only in `main`.
struct RunEnded {
  int status;
  bool interrupted;
};

// Whatever holds descriptors of the old contents of files swapped in, to let
// them go later (the committer, on its sync threads).
class OldContents {
 public:
  // Closes every one of them; returns once none is open any more.
  virtual void let_go_all() = 0;

 protected:
  ~OldContents() = default;
};

struct Run {
  explicit Run(platform::Platform& p, size_t block = kBlockSize, unsigned reading_threads = 1)
      : platform(p), console(p), crew(p), block_size(block), workers(reading_threads) {}

  platform::Platform& platform;
  report::Console console;
  Crew crew;
  const size_t block_size;
  // Threads that read files ahead of the main loop; 1 is the serial run.
  const unsigned workers;
  // How a walk serves later patterns; set by `run_command`.
  WalkSharing sharing;

  // The argument vector as the shell built it; set by `run_command`. The
  // pattern loop upper-cases each pattern entry in place.
  std::vector<std::string> saved_argv;
  int saved_argc() const { return static_cast<int>(saved_argv.size()); }

  // The decoded strings; set once by the command line before the pattern loop.
  Replacement replacement;

  // Pattern loop: which pattern is in hand (from 3; 0 before the loop) and
  // whether the run deletes. Set by the pattern loop only.
  int pattern_index = 0;
  bool delete_mode = false;

  // Changed files for the summary: the commit adds, the summary resets.
  int64_t files_changed = 0;

  // The error number of the last failed operation; shown by the next error line.
  int last_error = 0;

  // The directories in which a file was swapped in and that are not yet
  // synced, in the order of their first swap, held open so that each is
  // synced through its own descriptor: the swap adds, sync_directories
  // empties. Past `most_unsynced` of them they are synced early, so that the
  // run never holds many descriptors for them.
  std::vector<DirectoryRef> unsynced_directories;
  size_t most_unsynced = 256;
  // Room for them all, asked for before the first swap: a swap made is
  // always recorded, with no memory to ask for then.
  void reserve_unsynced() { unsynced_directories.reserve(most_unsynced); }
  // Returns true when it is time to sync them.
  bool record_swap(const DirectoryRef& directory) {
    for (const DirectoryRef& d : unsynced_directories)
      if (d->info().dev == directory->info().dev && d->info().ino == directory->info().ino)
        return false;
    unsynced_directories.push_back(directory);
    return unsynced_directories.size() >= most_unsynced;
  }
  // The old contents still open, which sync_directories lets go first: a
  // directory synced while the old content of a file swapped in it is still
  // open (its last name removed) may keep that content under a generated
  // name in what the file system logs for the sync (btrfs does), and a crash
  // after the exit brings the name back. Set by the committer while it lives.
  OldContents* old_contents = nullptr;

  // The file systems (by device) that refused to exchange two names: their
  // swaps take three steps, and only there is the backup name a name of its
  // own in the messages. The swap adds; main thread only.
  std::vector<dev_t> no_exchange;
  bool exchanges_on(dev_t dev) const {
    for (dev_t d : no_exchange)
      if (d == dev) return false;
    return true;
  }

  // Found and neither committed nor left alone yet; null between files. The
  // engine owns it and sets this while it exists; nothing else changes it.
  // An ending reads the file of its failure instead (Failure::file).
  FileInProcess* file = nullptr;

  // Memory held back from the start for the ending of a run that the system
  // refuses memory to (its lines, the summary, the directories' syncs): let
  // go where the refusal is taken, so that the ending has room.
  std::unique_ptr<char[]> spare_memory;
  static constexpr size_t kSpareMemory = size_t{256} << 10;
  void let_spare_memory_go() { spare_memory.reset(); }
};

}  // namespace zt
