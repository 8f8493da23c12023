#include "engine/directory_cache.h"

#include <algorithm>
#include <cerrno>
#include <numeric>

#include "engine/wildcard.h"

namespace zt::engine {

const DirectoryCache::Listing* DirectoryCache::listing(platform::Platform& platform,
                                                       const std::string& directory) {
  if (auto known = by_name_.find(directory); known != by_name_.end()) return known->second;
  const Listing* l = read_listing(platform, directory);
  // A directory that cannot be read is tried again by a later pattern.
  if (l != nullptr) by_name_.emplace(directory, l);
  return l;
}

const DirectoryCache::Listing* DirectoryCache::read_listing(platform::Platform& platform,
                                                            const std::string& directory) {
  const char* path = directory.empty() ? "." : directory.c_str();
  platform::FileInfo info;
  // Keyed by the directory itself, so that "a/", "./a/" and a link to it
  // share one listing.
  if (platform.stat(path, &info) != 0 || !info.is_directory()) return nullptr;
  auto key = std::make_pair(info.dev, info.ino);
  auto it = listings_.find(key);
  if (it != listings_.end()) return &it->second;

  Listing l;
  if (platform.list_directory(path, &l.names) != 0) return nullptr;
  std::sort(l.names.begin(), l.names.end());
  l.names.erase(std::unique(l.names.begin(), l.names.end()), l.names.end());
  std::vector<std::pair<std::string, size_t>> folded;
  folded.reserve(l.names.size());
  for (size_t i = 0; i < l.names.size(); ++i) folded.emplace_back(upper_ascii(l.names[i]), i);
  std::sort(folded.begin(), folded.end());
  l.folded.reserve(folded.size());
  l.folded_index.reserve(folded.size());
  for (auto& [f, i] : folded) {
    l.folded.push_back(std::move(f));
    l.folded_index.push_back(i);
  }
  return &listings_.emplace(key, std::move(l)).first->second;
}

bool DirectoryCache::find(platform::Platform& platform, const std::string& directory,
                          std::string_view name_pattern, std::vector<std::string>* names) {
  names->clear();
  const Listing* l = listing(platform, directory);
  if (l == nullptr) return false;
  if (name_pattern.empty()) return true;
  // A name that the shell or find produced finds itself and nothing else,
  // even beside another spelling of it or beside what its wildcards match.
  if (std::binary_search(l->names.begin(), l->names.end(), name_pattern)) {
    names->emplace_back(name_pattern);
    return true;
  }
  if (!has_wildcards(name_pattern)) {
    // A plain name: look it up among the folded names instead of scanning.
    std::string key = upper_ascii(name_pattern);
    auto range = std::equal_range(l->folded.begin(), l->folded.end(), key);
    std::vector<size_t> hits;
    for (auto f = range.first; f != range.second; ++f)
      hits.push_back(l->folded_index[static_cast<size_t>(f - l->folded.begin())]);
    std::sort(hits.begin(), hits.end());
    for (size_t i : hits)
      if (pattern_may_find(name_pattern, l->names[i])) names->push_back(l->names[i]);
    return true;
  }
  for (const auto& n : l->names)
    if (pattern_may_find(name_pattern, n) && wildcard_match(name_pattern, n)) names->push_back(n);
  return true;
}

void list_ordinary_files(platform::Platform& platform, DirectoryCache& directories,
                         const std::string& directory, std::string_view name,
                         std::vector<std::string>* files, const std::function<void()>& poll) {
  std::vector<std::string> names;
  files->clear();
  if (!directories.find(platform, directory, name, &names)) return;
  size_t seen = 0;
  for (const auto& entry : names) {
    if ((++seen & 255) == 0) poll();
    platform::FileInfo info;
    // A name the system refuses to look at (a path too long, say) stays, so
    // that its open reports why; one that has gone since the listing is
    // passed over.
    if (platform.lstat((directory + entry).c_str(), &info) == 0) {
      if (info.is_regular()) files->push_back(entry);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      files->push_back(entry);
    }
  }
}

}  // namespace zt::engine
