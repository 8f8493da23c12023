// The source of a run: the candidates of every pattern, in the run's order,
// as a stream of items that the readers and the main loop take one by one.
// A pattern's directory is opened when the source comes to the pattern, and
// what it finds is worked out only then, so that memory and open
// descriptors stay bounded however many patterns there are. A pattern whose
// directory part holds a `**` component walks the directories below: depth
// first, each directory's files before its subdirectories, byte order
// everywhere, each walked directory opened from its parent's descriptor and
// listed only when the walk comes to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/directories.h"
#include "platform/platform.h"
#include "run/directory.h"

namespace zt::engine {

struct Item {
  enum class Kind : uint8_t {
    pattern_start,    // a pattern begins
    file,             // a candidate: `dir` and `entry`
    directory_error,  // a directory that exists could not be opened or listed
    pattern_end,      // the pattern is done
  };
  Kind kind = Kind::file;
  size_t pattern = 0;  // the pattern's place among the patterns, from 0
  DirectoryRef dir;
  Entry entry;
  int error = 0;      // directory_error: its errno
  std::string shown;  // directory_error: the directory as its line names it
};

// A pattern's directory part with `**`: the part before the first `**` as
// typed, and the components after it, each `**` or a name.
struct WalkPattern {
  std::string typed;
  std::vector<std::string> below;
  // The components of the directory part, `**` among them, where there is one.
  static bool parse(std::string_view directory, WalkPattern* walk);
};

class Source {
 public:
  // `own_output`: the files that standard output and error go to, which are
  // never entries.
  Source(platform::FileSystem& fs, Directories& directories, std::vector<std::string> patterns,
         const platform::StandardStreams& own_output);

  // The next item; false after the last one.
  bool next(Item* item);

 private:
  // A directory on the walk's way: open, with the subdirectories it has yet
  // to walk, and where the walk's pattern stands in it.
  struct Frame {
    // Held open while the walk is near it; let go deep in a tree, and opened
    // again from a child by ".." (and known by its device and inode) when
    // the walk comes back to it.
    DirectoryRef dir;
    std::string path;
    platform::FileInfo info{};
    std::vector<std::string> subdirectories;  // byte order
    size_t next = 0;
    uint64_t states = 0;  // the components of the pattern still to match, as a set
  };
  void start_pattern();
  void start_walk(const DirectoryRef& top, const WalkPattern& walk, const std::string& name);
  // Walks on until something is queued or the walk is done.
  void walk_on();
  void enter(const DirectoryRef& dir, uint64_t states);
  void leave_frame();
  void queue_files(const DirectoryRef& dir, const std::vector<Entry>& entries);
  void queue_directory_error(int error, const std::string& shown);
  bool is_own_output(const Directory& dir, const Entry& entry) const;
  uint64_t step(uint64_t states, const std::string& name) const;
  uint64_t closure(uint64_t states) const;
  bool matches(uint64_t states) const;

  platform::FileSystem& fs_;
  Directories& directories_;
  const std::vector<std::string> patterns_;
  const platform::StandardStreams own_output_;
  size_t pattern_ = 0;  // the next pattern to start
  std::deque<Item> queued_;

  // The walk in hand, if any.
  bool walking_ = false;
  size_t walk_pattern_ = 0;
  std::vector<std::string> below_;  // the components after the typed part
  std::string name_;                // the last component
  std::vector<Frame> frames_;
  std::set<std::pair<dev_t, ino_t>> walked_;  // each directory once per pattern
};

}  // namespace zt::engine
