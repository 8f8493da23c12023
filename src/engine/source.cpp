#include "engine/source.h"

#include <cerrno>
#include <memory>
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

constexpr std::string_view kWalk = "**";
// The components after the typed part a walk's pattern may have: one bit of
// a set for each place in them, and one for their end.
constexpr size_t kMostWalkComponents = 62;
// Directories on the walk's way held open at most: a deeper walk lets the
// ones above go, so that a tree of any depth needs few descriptors.
constexpr size_t kOpenFrames = 32;

}  // namespace

bool WalkPattern::parse(std::string_view directory, WalkPattern* walk) {
  // The components of the directory part, each ended by its '/'.
  size_t from = 0;
  bool found = false;
  std::vector<std::string> below;
  size_t typed_end = 0;
  while (from < directory.size()) {
    const size_t slash = directory.find('/', from);
    if (slash == std::string_view::npos) break;
    const std::string_view component = directory.substr(from, slash - from);
    if (!found && component == kWalk) {
      found = true;
      typed_end = from;
    }
    if (found) below.emplace_back(component);
    from = slash + 1;
  }
  if (!found || below.size() > kMostWalkComponents) return false;
  walk->typed = std::string(directory.substr(0, typed_end));
  walk->below = std::move(below);
  return true;
}

Source::Source(platform::FileSystem& fs, Directories& directories,
               std::vector<std::string> patterns, const platform::StandardStreams& own_output)
    : fs_(fs), directories_(directories), patterns_(std::move(patterns)), own_output_(own_output) {}

bool Source::next(Item* item) {
  for (;;) {
    if (!queued_.empty()) break;
    if (walking_) {
      walk_on();
      continue;
    }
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

void Source::queue_files(const DirectoryRef& dir, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.kind == platform::EntryKind::directory || e.kind == platform::EntryKind::other) continue;
    if (is_own_output(*dir, e)) continue;
    Item f;
    f.kind = Item::Kind::file;
    f.pattern = walking_ ? walk_pattern_ : pattern_ - 1;
    f.dir = dir;
    f.entry = e;
    queued_.push_back(std::move(f));
  }
}

void Source::queue_directory_error(int error, const std::string& shown) {
  Item e;
  e.kind = Item::Kind::directory_error;
  e.pattern = walking_ ? walk_pattern_ : pattern_ - 1;
  e.error = error;
  e.shown = shown;
  queued_.push_back(std::move(e));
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

  WalkPattern walk;
  const bool walks = WalkPattern::parse(parts.directory, &walk);
  const std::string& typed = walks ? walk.typed : parts.directory;
  int error = 0;
  DirectoryRef dir = directories_.open(typed, &error);
  if (dir == nullptr) {
    // A directory that does not exist finds nothing; one that exists but
    // cannot be opened says why.
    if (error != ENOENT && error != ENOTDIR)
      queue_directory_error(error, typed.empty() ? "." : typed);
    queued_.push_back(std::move(end));
    return;
  }
  if (walks) {
    walk_pattern_ = p;
    start_walk(dir, walk, parts.name);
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
    queue_directory_error(error, dir->shown());
    queued_.push_back(std::move(end));
    return;
  }
  queue_files(dir, found);
  queued_.push_back(std::move(end));
}

// The walk's place in its pattern is a set of places in the components after
// the typed part: a `**` stands for any number of directories, so a place at
// one also stands at the next.
uint64_t Source::closure(uint64_t states) const {
  for (size_t i = 0; i < below_.size(); ++i)
    if ((states & (uint64_t{1} << i)) != 0 && below_[i] == kWalk) states |= uint64_t{1} << (i + 1);
  return states;
}

uint64_t Source::step(uint64_t states, const std::string& name) const {
  uint64_t next = 0;
  for (size_t i = 0; i < below_.size(); ++i) {
    if ((states & (uint64_t{1} << i)) == 0) continue;
    if (below_[i] == kWalk)
      next |= uint64_t{1} << i;
    else if (below_[i] == name)
      next |= uint64_t{1} << (i + 1);
  }
  return closure(next);
}

bool Source::matches(uint64_t states) const {
  return (states & (uint64_t{1} << below_.size())) != 0;
}

void Source::start_walk(const DirectoryRef& top, const WalkPattern& walk, const std::string& name) {
  walking_ = true;
  below_ = walk.below;
  name_ = name;
  frames_.clear();
  walked_.clear();
  walked_.emplace(top->info().dev, top->info().ino);
  enter(top, closure(1));
}

void Source::enter(const DirectoryRef& dir, uint64_t states) {
  std::vector<Entry> entries;
  int error = 0;
  if (!directories_.list(*dir, &entries, &error)) {
    queue_directory_error(error, dir->shown());
    return;
  }
  if (matches(states)) {
    std::vector<Entry> found;
    Directories::find_in(entries, name_, &found);
    queue_files(dir, found);
  }
  Frame frame;
  frame.dir = dir;
  frame.path = dir->path();
  frame.info = dir->info();
  frame.states = states;
  for (const Entry& e : entries) {
    // Never a name that begins with '.', never a link: only a directory.
    if (e.name[0] == '.') continue;
    platform::EntryKind kind = e.kind;
    if (kind == platform::EntryKind::unknown) {
      platform::FileInfo info;
      kind = fs_.lstat(dir->fd(), e.name.c_str(), &info) == 0 ? kind_of(info)
                                                              : platform::EntryKind::other;
    }
    if (kind != platform::EntryKind::directory) continue;
    if (step(states, e.name) == 0) continue;
    frame.subdirectories.push_back(e.name);
  }
  if (frame.subdirectories.empty()) return;
  frames_.push_back(std::move(frame));
  if (frames_.size() > kOpenFrames) frames_[frames_.size() - kOpenFrames - 1].dir.reset();
}

void Source::leave_frame() {
  const DirectoryRef child = frames_.back().dir;
  frames_.pop_back();
  if (frames_.empty() || frames_.back().dir != nullptr || child == nullptr) return;
  Frame& parent = frames_.back();
  // Back to a directory that was let go: opened again from the one below it,
  // and only if it is the same directory.
  int fd = fs_.open_directory(child->fd(), "..", false);
  platform::FileInfo info;
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else if (fs_.fstat(fd, &info) != 0) {
    err = errno;
  } else if (!info.same_file(parent.info)) {
    err = ENOENT;  // moved away meanwhile: its path leads elsewhere now
  }
  if (err == 0) {
    parent.dir = std::make_shared<const Directory>(fs_, fd, parent.path, parent.info);
    return;
  }
  if (fd >= 0) fs_.release(fd);
  queue_directory_error(err, parent.path.empty() ? "." : parent.path);
  parent.next = parent.subdirectories.size();
}

void Source::walk_on() {
  while (queued_.empty()) {
    if (frames_.empty()) {
      walking_ = false;
      Item end;
      end.kind = Item::Kind::pattern_end;
      end.pattern = walk_pattern_;
      queued_.push_back(std::move(end));
      return;
    }
    Frame& frame = frames_.back();
    if (frame.next >= frame.subdirectories.size() || frame.dir == nullptr) {
      leave_frame();
      continue;
    }
    const std::string name = frame.subdirectories[frame.next++];
    const DirectoryRef parent = frame.dir;
    const uint64_t states = step(frame.states, name);
    // Opened from its parent, never through a link: a directory swapped for
    // a link since its parent was listed is not entered.
    int fd = fs_.open_directory(parent->fd(), name.c_str(), false);
    const std::string path = parent->path() + name + "/";
    if (fd < 0) {
      // Gone, or no directory any more, since the listing: passed over.
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) queue_directory_error(errno, path);
      continue;
    }
    platform::FileInfo info;
    if (fs_.fstat(fd, &info) != 0) {
      const int err = errno;
      fs_.release(fd);
      queue_directory_error(err, path);
      continue;
    }
    // Each directory once: a mount of a directory inside itself ends.
    if (!walked_.emplace(info.dev, info.ino).second) {
      fs_.release(fd);
      continue;
    }
    enter(std::make_shared<const Directory>(fs_, fd, path, info), states);
  }
}

}  // namespace zt::engine
