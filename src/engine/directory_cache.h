// Directory listings, each read once per run and reused by every later
// pattern that names the same directory, so that the thousands of patterns of
// a shell expansion cost one read of the directory.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zt::engine {

class DirectoryCache {
 public:
  // The entries of `directory` ("" is the current directory) whose names the
  // pattern component `name_pattern` matches, hidden names as the rules say,
  // in byte order of their names. False when the directory cannot be read.
  bool find(platform::Platform& platform, const std::string& directory,
            std::string_view name_pattern, std::vector<std::string>* names);

 private:
  struct Listing {
    std::vector<std::string> names;    // byte order
    std::vector<std::string> folded;   // upper-cased names, in sorted order
    std::vector<size_t> folded_index;  // folded[i] is the folding of names[folded_index[i]]
  };
  const Listing* listing(platform::Platform& platform, const std::string& directory);

  std::map<std::pair<dev_t, ino_t>, Listing> listings_;
};

}  // namespace zt::engine
