// The paths a work tree's index holds: git's ignore rules apply to untracked
// paths only, so a walk asks here before it passes over what a rule excludes.
// The index is parsed from its bytes (no I/O of its own but through
// GitTreeAccess, as the rules files are read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ignore/gitignore.h"

namespace zt::engine {

// The names of an index's entries, in byte order, each once.
class TrackedPaths {
 public:
  // A run of the names, [begin, end): those below one directory.
  struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
  };

  // `parse`: the entries of an index of version 2, 3 or 4 (0), or EINVAL
  // for one cut short, malformed, of another version, or with an extension
  // it must understand and does not (a split index's "link", a sparse
  // index's "sdir": their entries are not the paths themselves).
  static int parse(std::string_view content, TrackedPaths* out);

  Range all() const { return Range{0, size()}; }
  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::string_view path(std::size_t i) const {
    return std::string_view(names_).substr(starts_[i], starts_[i + 1] - starts_[i]);
  }

  // Of the names in `range`, which all begin with the same `prefix` bytes
  // (a directory's path from the top with its '/'), those that go on with
  // `name` and a '/': the paths below its entry `name`.
  Range below(Range range, std::size_t prefix, std::string_view name) const;
  // Whether a name in `range` is, past `prefix`, `name` itself.
  bool holds(Range range, std::size_t prefix, std::string_view name) const;
  // The paths below the directory `dir` ("" for the top, no trailing '/'),
  // and how many bytes of each name that directory's path takes.
  Range under(std::string_view dir, std::size_t* prefix) const;

 private:
  std::string names_;
  std::vector<std::size_t> starts_;  // each name's first byte, then the end of the last
};

// The most bytes an index may have: a larger one is not read (EINVAL), as a
// rules file is not.
inline constexpr std::size_t kMostIndexBytes = kMostRulesFileBytes;

// The index of `tree` (its own git directory's `index`: for a linked work
// tree not the common directory's), read once. nullptr with *error 0 where
// there is none (nothing is tracked yet); nullptr with *error the read's
// error where one exists and cannot be read or parsed (EINVAL for a
// malformed one).
std::shared_ptr<const TrackedPaths> load_tracked_paths(GitTreeAccess& fs, const WorkTree& tree,
                                                       int* error);

}  // namespace zt::engine
