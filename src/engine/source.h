// The source of a run: the candidates of every pattern, in the run's order,
// as a stream of items that the readers and the main loop take one by one.
// A pattern's directory is opened when the source comes to the pattern, and
// what it finds is worked out only then, so that memory and open
// descriptors stay bounded however many patterns there are.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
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

class Source {
 public:
  // `own_output`: the files that standard output and error go to, which are
  // never entries.
  Source(platform::FileSystem& fs, Directories& directories, std::vector<std::string> patterns,
         const platform::StandardStreams& own_output);

  // The next item; false after the last one.
  bool next(Item* item);

 private:
  void start_pattern();
  bool is_own_output(const Directory& dir, const Entry& entry) const;

  platform::FileSystem& fs_;
  Directories& directories_;
  const std::vector<std::string> patterns_;
  const platform::StandardStreams own_output_;
  size_t pattern_ = 0;  // the next pattern to start
  std::deque<Item> queued_;
};

}  // namespace zt::engine
