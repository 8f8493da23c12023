// Directory listings, each read once per run and reused by every later
// pattern that names the same directory, so that the thousands of patterns of
// a shell expansion cost one read of the directory.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace zt::engine {

class DirectoryCache {
 public:
  // The entries of `directory` ("" is the current directory) that the last
  // component `name_pattern` finds, in byte order of their names: the entry
  // of exactly that name alone, where there is one; else every name it
  // matches (wildcards, letters without regard to case), a name beginning
  // with '.' only for a component that does too. False when the directory
  // cannot be read. `kinds`, where given, gets what the listing says each
  // name is.
  bool find(platform::Platform& platform, const std::string& directory,
            std::string_view name_pattern, std::vector<std::string>* names,
            std::vector<platform::EntryKind>* kinds = nullptr);

 private:
  struct Listing {
    std::vector<std::string> names;          // byte order
    std::vector<platform::EntryKind> kinds;  // kinds[i] is what names[i] is
    // Made at the first look-up without regard to case (fold).
    mutable bool folded_ready = false;
    mutable std::vector<std::string> folded;   // upper-cased names, in sorted order
    mutable std::vector<size_t> folded_index;  // folded[i] is the folding of names[folded_index[i]]
  };
  static void fold(const Listing& l);
  const Listing* listing(platform::Platform& platform, const std::string& directory);
  const Listing* read_listing(platform::Platform& platform, const std::string& directory);

  std::map<std::pair<dev_t, ino_t>, Listing> listings_;
  // The listing of each directory as typed, so that the thousands of names
  // of one directory cost one look at it.
  std::unordered_map<std::string, const Listing*> by_name_;
};

// The ordinary files among the entries that the last component `name`
// finds in `directory`, in byte order of their names: links are never
// followed, and an entry is looked at by lstat only where the listing does
// not say what it is. `poll` runs every 256 names (a safe point for the
// interrupt key).
void list_ordinary_files(platform::Platform& platform, DirectoryCache& directories,
                         const std::string& directory, std::string_view name,
                         std::vector<std::string>* files, const std::function<void()>& poll);

}  // namespace zt::engine
