// The generated names of work and backup files: "_", the process id in base
// 32, ".", and three letters counting AAA to ZZZ over the whole run.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "run/directory.h"

namespace zt::engine {

class TempNames {
 public:
  explicit TempNames(long process_id);

  // The next free name: one that exists neither in the current directory nor
  // in `dir`. False, with errno EEXIST and the last candidate in *name, when
  // every one is taken.
  bool next(platform::FileSystem& fs, const Directory& dir, std::string* name);

  // Whether `name` has the form of this run's own names: a listing never
  // takes one of them for an entry.
  bool is_own(std::string_view name) const;

 private:
  std::string base_;
  int counter_ = -1;  // the letters of the last name handed out; -1: none yet
};

}  // namespace zt::engine
