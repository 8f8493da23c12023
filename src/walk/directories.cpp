#include "walk/directories.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "search/wildcard.h"

namespace zt::engine {

using search::upper_ascii;

DirectoryRef Directories::open(const std::string& typed, int* error) {
  if (last_ != nullptr && typed == last_typed_) return last_;
  const char* path = typed.empty() ? "." : typed.c_str();
  int fd = fs_.open_directory(platform::kCurrentDirectory, path, true);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  platform::FileInfo info;
  if (fs_.fstat(fd, &info) != 0) {
    *error = errno;
    fs_.release(fd);
    return nullptr;
  }
  DirectoryRef made = make_directory(fs_, fd, typed, info);
  // The name first: a refusal in it leaves no directory under another's.
  last_ = nullptr;
  last_typed_ = typed;
  last_ = std::move(made);
  return last_;
}

bool Directories::read_sorted(const Directory& dir, std::vector<Entry>* sorted, int* error) {
  std::vector<platform::DirEntry> entries;
  if (fs_.list_directory(dir.fd(), &entries) != 0) {
    *error = errno;
    return false;
  }
  // Byte order, by the first eight bytes as one number first: most names
  // differ there, and a listing of thousands is sorted before its first
  // file can be taken. A name holds no NUL, so the zero bytes that pad a
  // short one put it before every longer name it begins.
  std::vector<std::pair<uint64_t, uint32_t>> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& n = entries[i].name;
    uint64_t key = 0;
    for (size_t j = 0; j < 8; ++j)
      key = key << 8 | (j < n.size() ? static_cast<unsigned char>(n[j]) : 0u);
    order[i] = {key, static_cast<uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return entries[a.second].name < entries[b.second].name;
  });
  sorted->clear();
  sorted->reserve(entries.size());
  bool own_seen = false;
  for (const auto& [key, at] : order) {
    platform::DirEntry& e = entries[at];
    if (!sorted->empty() && sorted->back().name == e.name) continue;
    if (own_ != nullptr && own_->is_own(e.name)) {
      own_seen = true;
      continue;
    }
    sorted->push_back(Entry{std::move(e.name), e.kind, e.ino});
  }
  // What the run's generated names need not look up again.
  if (own_ != nullptr && !own_seen) {
    dir.note_listed_without_own_names();
    if (dir.is_current()) own_->note_current_listed_clean();
  }
  return true;
}

Directories::Listing* Directories::listing(const Directory& dir, int* error) {
  const auto key = std::make_pair(dir.info().dev, dir.info().ino);
  if (auto it = listings_.find(key); it != listings_.end()) return &it->second;
  Listing l;
  if (!read_sorted(dir, &l.entries, error)) return nullptr;
  return &listings_.emplace(key, std::move(l)).first->second;
}

bool Directories::list(const Directory& dir, std::vector<Entry>* entries, int* error) {
  return read_sorted(dir, entries, error);
}

void Directories::find_in(const std::vector<Entry>& entries, std::string_view name_pattern,
                          std::vector<Entry>* found) {
  found->clear();
  if (name_pattern.empty()) return;
  auto exact = std::lower_bound(entries.begin(), entries.end(), name_pattern,
                                [](const Entry& e, std::string_view n) { return e.name < n; });
  if (exact != entries.end() && exact->name == name_pattern) {
    found->push_back(*exact);
    return;
  }
  const bool wildcards = search::has_wildcards(name_pattern);
  const std::string folded = wildcards ? std::string() : upper_ascii(name_pattern);
  for (const Entry& e : entries) {
    if (!search::pattern_may_find(name_pattern, e.name)) continue;
    if (wildcards ? search::wildcard_match(name_pattern, e.name) : upper_ascii(e.name) == folded)
      found->push_back(e);
  }
}

// The upper-cased names in sorted order, made when a plain name first has to
// be looked up without regard to case: names from the shell or find are
// found as they are.
void Directories::fold(Listing& l) {
  if (l.folded_ready) return;
  std::vector<std::pair<std::string, size_t>> folded;
  folded.reserve(l.entries.size());
  for (size_t i = 0; i < l.entries.size(); ++i)
    folded.emplace_back(upper_ascii(l.entries[i].name), i);
  std::sort(folded.begin(), folded.end());
  l.folded.reserve(folded.size());
  l.folded_index.reserve(folded.size());
  for (auto& [f, i] : folded) {
    l.folded.push_back(std::move(f));
    l.folded_index.push_back(i);
  }
  l.folded_ready = true;
}

bool Directories::find(const Directory& dir, std::string_view name_pattern,
                       std::vector<Entry>* found, int* error) {
  found->clear();
  Listing* l = listing(dir, error);
  if (l == nullptr) return false;
  if (name_pattern.empty()) return true;
  const auto& entries = l->entries;
  // A name that the shell or find produced finds itself and nothing else,
  // even beside another spelling of it or beside what its wildcards match.
  auto exact = std::lower_bound(entries.begin(), entries.end(), name_pattern,
                                [](const Entry& e, std::string_view n) { return e.name < n; });
  if (exact != entries.end() && exact->name == name_pattern) {
    found->push_back(*exact);
    return true;
  }
  if (!search::has_wildcards(name_pattern)) {
    // A plain name: look it up among the folded names instead of scanning.
    fold(*l);
    std::string key = upper_ascii(name_pattern);
    auto range = std::equal_range(l->folded.begin(), l->folded.end(), key);
    std::vector<size_t> hits;
    for (auto f = range.first; f != range.second; ++f)
      hits.push_back(l->folded_index[static_cast<size_t>(f - l->folded.begin())]);
    std::sort(hits.begin(), hits.end());
    for (size_t i : hits)
      if (search::pattern_may_find(name_pattern, entries[i].name)) found->push_back(entries[i]);
    return true;
  }
  for (const Entry& e : entries)
    if (search::pattern_may_find(name_pattern, e.name) &&
        search::wildcard_match(name_pattern, e.name))
      found->push_back(e);
  return true;
}

}  // namespace zt::engine
