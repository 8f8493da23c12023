#include "engine/source.h"

#include <cerrno>
#include <utility>

#include "search/wildcard.h"

namespace zt::engine {

namespace {

// A last component that can only find an entry of exactly that name, if
// there is one: no wildcards. A name that begins like the command's own work
// files goes by the listing, which never gives the run's own names.
bool plain_name(std::string_view name) {
  return !name.empty() && !search::has_wildcards(name) && name[0] != '_';
}

platform::EntryKind kind_of(const platform::FileInfo& info) {
  if (info.is_regular()) return platform::EntryKind::regular;
  if (info.is_directory()) return platform::EntryKind::directory;
  return platform::EntryKind::other;
}

}  // namespace

Source::Source(platform::FileSystem& fs, Directories& directories,
               std::vector<std::string> patterns, const platform::StandardStreams& own_output)
    : fs_(fs), directories_(directories), patterns_(std::move(patterns)), own_output_(own_output) {}

bool Source::next(Item* item) {
  while (queued_.empty()) {
    if (pattern_ >= patterns_.size()) return false;
    start_pattern();
  }
  *item = std::move(queued_.front());
  queued_.pop_front();
  return true;
}

bool Source::is_own_output(const Directory& dir, const Entry& entry) const {
  if (entry.ino == 0) return false;
  const auto same = [&](bool known, const platform::FileInfo& f) {
    return known && f.dev == dir.info().dev && f.ino == entry.ino;
  };
  return same(own_output_.output_known, own_output_.output) ||
         same(own_output_.error_known, own_output_.error);
}

void Source::start_pattern() {
  const size_t p = pattern_++;
  const search::PatternParts parts = search::split_pattern(patterns_[p]);
  Item start;
  start.kind = Item::Kind::pattern_start;
  start.pattern = p;
  queued_.push_back(std::move(start));

  Item end;
  end.kind = Item::Kind::pattern_end;
  end.pattern = p;

  int error = 0;
  DirectoryRef dir = directories_.open(parts.directory, &error);
  const auto directory_error = [&](int err) {
    Item e;
    e.kind = Item::Kind::directory_error;
    e.pattern = p;
    e.error = err;
    e.shown = parts.directory.empty() ? "." : parts.directory;
    queued_.push_back(std::move(e));
  };
  if (dir == nullptr) {
    // A directory that does not exist finds nothing; one that exists but
    // cannot be opened says why.
    if (error != ENOENT && error != ENOTDIR) directory_error(error);
    queued_.push_back(std::move(end));
    return;
  }

  std::vector<Entry> found;
  bool listed = false;
  if (plain_name(parts.name)) {
    // Looked at by its own lstat, without reading the directory: only a name
    // with no entry of exactly that name (or one too long to be any) goes by
    // the listing, for another spelling of it. A name the system refuses to
    // look at otherwise goes on to its open, which says why.
    platform::FileInfo info;
    if (fs_.lstat(dir->fd(), parts.name.c_str(), &info) == 0) {
      found.push_back(Entry{parts.name, kind_of(info), info.ino});
      listed = true;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
      found.push_back(Entry{parts.name, platform::EntryKind::unknown, 0});
      listed = true;
    }
  }
  if (!listed && !directories_.find(*dir, parts.name, &found, &error)) {
    directory_error(error);
    queued_.push_back(std::move(end));
    return;
  }
  for (Entry& e : found) {
    if (e.kind == platform::EntryKind::directory || e.kind == platform::EntryKind::other) continue;
    if (is_own_output(*dir, e)) continue;
    Item f;
    f.kind = Item::Kind::file;
    f.pattern = p;
    f.dir = dir;
    f.entry = std::move(e);
    queued_.push_back(std::move(f));
  }
  queued_.push_back(std::move(end));
}

}  // namespace zt::engine
