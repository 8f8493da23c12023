// The generated names of work and backup files: "_", the process id in base
// 32, ".", and three letters counting AAA to ZZZ over the whole run.
#pragma once

#include <string>

#include "platform/platform.h"

namespace zt::engine {

class TempNames {
 public:
  // The next free name: one that exists neither in the current directory nor
  // in `directory` (the pattern's, "" for the current one). False, with
  // errno EEXIST and the last candidate in *name, when every one is taken.
  bool next(platform::Platform& platform, const std::string& directory, std::string* name);

 private:
  std::string base_;  // built at the first request
  int counter_ = -1;  // the letters of the last name handed out; -1: none yet
};

}  // namespace zt::engine
