// One item of a run's stream of candidates, as the source gives them in
// the run's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "run/directory.h"
#include "walk/directories.h"

namespace zt::engine {

struct Item {
  enum class Kind : uint8_t {
    pattern_start,    // a pattern begins
    file,             // a candidate: `dir` and `entry`
    directory_error,  // a directory that exists could not be opened or listed
    pattern_end,      // the pattern is done
  };
  Kind kind = Kind::file;
  // Met by a walk for a later pattern than the one in hand: the loop
  // decides whether to keep it for that pattern's turn (a file by its
  // look), and no action sees it now.
  bool later = false;
  size_t walk = 0;     // later: the walk that met it, from 1
  size_t pattern = 0;  // the pattern's place among the patterns, from 0
  DirectoryRef dir;
  Entry entry;
  int error = 0;      // directory_error: its errno
  std::string shown;  // directory_error: the directory as its line names it
};

}  // namespace zt::engine
