// The file in process: everything that lasts from its turn in the run to its
// commit. The engine makes one for each file and drops it after; while it
// is the file in process the run points at it (Run::file), and a failure of
// it carries it (Failure::file), so that the ending can close, delete and
// name what it holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "run/directory.h"
#include "run/premade.h"
#include "run/streams.h"

namespace zt {

// Where a file stands. Each step says which stage it expects, so that a step
// taken out of turn is caught where it happens.
enum class Stage {
  found,        // its turn has come; it is being opened and scanned
  copying,      // its work file exists and is being written
  written_out,  // every byte of the work file handed to the system
  durable,      // the work file's data are on the disk; closed (an unnamed one stays open)
  swapping,     // the backup is made or being made
  done,         // swapped in, or left as it was
};

struct FileInProcess {
  FileInProcess(platform::FileSystem& fs, AlignedBuffer& write_buffer, DirectoryRef dir,
                std::string entry, int pattern)
      : directory(std::move(dir)),
        name(std::move(entry)),
        input_path(directory->path() + name),
        pattern_index(pattern),
        work(fs, write_buffer) {}

  // The directory it lies in, its name there, and its path as messages
  // print it: the directory as typed (or walked) and the entry's name as
  // stored.
  const DirectoryRef directory;
  const std::string name;
  const std::string input_path;
  // The pattern that found it (its index in the argument vector).
  const int pattern_index;

  // The generated names and their paths, once they are made.
  std::string work_name;
  std::string backup_name;
  std::string work_path;
  std::string backup_path;

  platform::FileInfo info{};       // from its open
  platform::FileInfo work_info{};  // the work file's, from its creation

  // What a reader made ahead for it, moved from its look; the copy takes
  // the work file at the first occurrence, else it is closed with the file.
  Premade premade;
  InputStream input;
  WorkStream work;
  // A work file of this run exists (created, not yet swapped in or
  // deleted): only then is there anything to delete.
  bool work_file_exists = false;
  // It has no name yet: its descriptor is all that keeps it, closing that
  // deletes it, and it gets work_name when its swap begins. Otherwise it is
  // under work_name.
  bool work_unnamed = false;

  // Replacements made in the file so far, and whether its header line is out.
  uint64_t match_count = 0;
  bool header_printed = false;

  Stage stage = Stage::found;
  // The interrupt key came while the swap held it off: the run ends right
  // after the swap, as the serial run does.
  bool key_during_swap = false;

  // Closes both streams with nothing more written to the work file: for a
  // file that is given up, or left open by a failure at the end of the run.
  // What their closes say is not asked: nothing of the file is kept. The
  // work file's name, if it has one, stays (remove_work_file).
  void close_unwritten(platform::FileSystem& fs) {
    work.discard();
    if (work.is_open()) (void)fs.close(work.fd);
    work.detach();
    if (input.is_open()) (void)fs.close(input.fd);
    input.fd = -1;
  }

  // Checks that the file is where a step expects it; a step out of turn is
  // a fault of the engine, never of the files, and ends the process.
  void expect(Stage wanted) const {
    if (stage == wanted) return;
    std::fprintf(stderr, "zt: internal error: %s at stage %d where %d was expected\n",
                 input_path.c_str(), static_cast<int>(stage), static_cast<int>(wanted));
    std::abort();
  }
};

}  // namespace zt
