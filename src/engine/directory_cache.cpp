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

  std::vector<platform::DirEntry> entries;
  if (platform.list_directory(path, &entries) != 0) return nullptr;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  Listing l;
  l.names.reserve(entries.size());
  l.kinds.reserve(entries.size());
  for (auto& e : entries) {
    if (!l.names.empty() && l.names.back() == e.name) continue;
    l.names.push_back(std::move(e.name));
    l.kinds.push_back(e.kind);
  }
  return &listings_.emplace(key, std::move(l)).first->second;
}

// The upper-cased names in sorted order, made when a plain name first has to
// be looked up without regard to case: names from the shell or find are
// found as they are.
void DirectoryCache::fold(const Listing& l) {
  if (l.folded_ready) return;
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
  l.folded_ready = true;
}

bool DirectoryCache::find(platform::Platform& platform, const std::string& directory,
                          std::string_view name_pattern, std::vector<std::string>* names,
                          std::vector<platform::EntryKind>* kinds) {
  names->clear();
  if (kinds != nullptr) kinds->clear();
  const Listing* l = listing(platform, directory);
  if (l == nullptr) return false;
  if (name_pattern.empty()) return true;
  const auto take = [&](size_t i) {
    names->push_back(l->names[i]);
    if (kinds != nullptr) kinds->push_back(l->kinds[i]);
  };
  // A name that the shell or find produced finds itself and nothing else,
  // even beside another spelling of it or beside what its wildcards match.
  auto exact = std::lower_bound(l->names.begin(), l->names.end(), name_pattern);
  if (exact != l->names.end() && *exact == name_pattern) {
    take(static_cast<size_t>(exact - l->names.begin()));
    return true;
  }
  if (!has_wildcards(name_pattern)) {
    // A plain name: look it up among the folded names instead of scanning.
    fold(*l);
    std::string key = upper_ascii(name_pattern);
    auto range = std::equal_range(l->folded.begin(), l->folded.end(), key);
    std::vector<size_t> hits;
    for (auto f = range.first; f != range.second; ++f)
      hits.push_back(l->folded_index[static_cast<size_t>(f - l->folded.begin())]);
    std::sort(hits.begin(), hits.end());
    for (size_t i : hits)
      if (pattern_may_find(name_pattern, l->names[i])) take(i);
    return true;
  }
  for (size_t i = 0; i < l->names.size(); ++i) {
    const std::string& n = l->names[i];
    if (pattern_may_find(name_pattern, n) && wildcard_match(name_pattern, n)) take(i);
  }
  return true;
}

void list_ordinary_files(platform::Platform& platform, DirectoryCache& directories,
                         const std::string& directory, std::string_view name,
                         std::vector<std::string>* files, const std::function<void()>& poll) {
  std::vector<std::string> names;
  std::vector<platform::EntryKind> kinds;
  files->clear();
  if (!directories.find(platform, directory, name, &names, &kinds)) return;
  for (size_t i = 0; i < names.size(); ++i) {
    if (((i + 1) & 255) == 0) poll();
    const std::string& entry = names[i];
    if (kinds[i] == platform::EntryKind::regular) {
      files->push_back(entry);
      continue;
    }
    if (kinds[i] == platform::EntryKind::other) continue;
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
