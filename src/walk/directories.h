// The directories of a run: each typed directory opened once when its
// pattern comes (following the links of the typed path, as the user typed
// it), and each listing read once per run, from that same descriptor, and
// reused by every later pattern that names the same directory, so that the
// thousands of patterns of a shell expansion cost one read of it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commit/temp_names.h"
#include "platform/platform.h"
#include "run/directory.h"

namespace zt::engine {

// An entry of a directory: its name as stored, and what the listing (or an
// lstat) says it is.
struct Entry {
  std::string name;
  platform::EntryKind kind = platform::EntryKind::unknown;
  ino_t ino = 0;  // 0 where nothing said
};

class Directories {
 public:
  // `own` tells the run's own work and backup names, which no listing gives.
  Directories(platform::FileSystem& fs, TempNames* own) : fs_(fs), own_(own) {}

  // The directory part of a pattern as typed ("" for the current one),
  // opened; null with *error set when it cannot be (ENOENT or ENOTDIR: it
  // does not exist). The same typed directory of a pattern right before is
  // not opened again.
  DirectoryRef open(const std::string& typed, int* error);

  // The entries of `dir` that the last component `name_pattern` finds, in
  // byte order of their names: the entry of exactly that name alone, where
  // there is one; else every name it matches (wildcards, letters without
  // regard to case), a name beginning with '.' only for a component that
  // does too. False with *error set when the directory cannot be listed.
  bool find(const Directory& dir, std::string_view name_pattern, std::vector<Entry>* found,
            int* error);

  // The entries of a directory that a walk comes to, read now and not kept:
  // byte order, the run's own names left out. False with *error set when it
  // cannot be listed.
  bool list(const Directory& dir, std::vector<Entry>* entries, int* error);

  // The entries of `entries` (byte order) that `name_pattern` finds, as find
  // says, without a listing kept for later look-ups.
  static void find_in(const std::vector<Entry>& entries, std::string_view name_pattern,
                      std::vector<Entry>* found);

 private:
  struct Listing {
    std::vector<Entry> entries;  // byte order, own names left out
    // Made at the first look-up without regard to case (fold).
    bool folded_ready = false;
    std::vector<std::string> folded;   // upper-cased names, in sorted order
    std::vector<size_t> folded_index;  // folded[i] is the folding of entries[folded_index[i]]
  };
  static void fold(Listing& l);
  Listing* listing(const Directory& dir, int* error);
  bool read_sorted(const Directory& dir, std::vector<Entry>* entries, int* error);

  platform::FileSystem& fs_;
  TempNames* own_;
  std::map<std::pair<dev_t, ino_t>, Listing> listings_;
  std::string last_typed_;
  DirectoryRef last_;
};

}  // namespace zt::engine
