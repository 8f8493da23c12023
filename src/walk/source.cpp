#include "walk/source.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "search/wildcard.h"
#include "walk/git_tree.h"

namespace zt::engine {

namespace {

// A last component that can only find an entry of exactly that name, if
// there is one: no wildcards. A name that begins like the command's own work
// files goes by the listing, which never gives the run's own names.
bool plain_name(std::string_view name) {
  return !name.empty() && !search::has_wildcards(name) && name[0] != '_';
}

const std::string& name_of(const Entry& e) { return e.name; }
std::string_view name_of(std::string_view name) { return name; }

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
// Directories listed ahead of the walk and not yet walked, at most, and how
// many places a look for the next one to list goes through.
constexpr size_t kLookAhead = 64;
// How far after the pattern in hand a walk looks for the patterns it serves.
constexpr size_t kLookForSharing = 256;

}  // namespace

size_t WalkedDirectories::find(const std::vector<Slot>& slots, dev_t dev, ino_t ino) const {
  // Inodes of one device are mostly near each other: mixed before they
  // pick a slot.
  uint64_t h = (static_cast<uint64_t>(ino) ^ (static_cast<uint64_t>(dev) << 32)) *
               uint64_t{0x9E3779B97F4A7C15};
  const size_t mask = slots.size() - 1;
  for (size_t i = static_cast<size_t>(h >> 20) & mask;; i = (i + 1) & mask)
    if (!slots[i].used || (slots[i].dev == dev && slots[i].ino == ino)) return i;
}

void WalkedDirectories::grow() {
  std::vector<Slot> bigger(slots_.empty() ? 64 : slots_.size() * 2);
  for (const Slot& s : slots_)
    if (s.used) bigger[find(bigger, s.dev, s.ino)] = s;
  slots_.swap(bigger);
}

uint64_t& WalkedDirectories::members(dev_t dev, ino_t ino) {
  if (2 * (used_ + 1) > slots_.size()) grow();
  Slot& slot = slots_[find(slots_, dev, ino)];
  if (!slot.used) {
    slot = Slot{dev, ino, 0, true};
    ++used_;
  }
  return slot.members;
}

void WalkedDirectories::clear() {
  if (used_ == 0) return;
  std::fill(slots_.begin(), slots_.end(), Slot{});
  used_ = 0;
}

bool is_own_output(const platform::StandardStreams& own, dev_t dev, ino_t ino) {
  return (own.output_known && own.output.dev == dev && own.output.ino == ino) ||
         (own.error_known && own.error.dev == dev && own.error.ino == ino);
}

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

Source::Source(platform::Platform& platform, Directories& directories,
               std::vector<std::string> patterns, const platform::StandardStreams& own_output,
               bool ignore_rules, size_t listed_ahead, const Sharing& sharing)
    : platform_(platform),
      fs_(platform),
      directories_(directories),
      ignore_rules_(ignore_rules),
      patterns_(std::move(patterns)),
      own_output_(own_output),
      most_listed_ahead_(listed_ahead),
      sharing_(sharing),
      kept_(sharing.most_bytes, sharing.most_directories) {}

Source::~Source() {
  // Each node's path and rules are held by the one below it: the deepest
  // first, so that none is freed from the top of a chain thousands long.
  while (!frames_.empty()) frames_.pop_back();
}

Source::Got Source::next(Item* item, WalkNodeRef* node) {
  for (;;) {
    if (!queued_.empty()) break;
    if (walking_) {
      const Got got = walk_on(node);
      if (got == Got::list || got == Got::wait) return got;
      continue;
    }
    if (pattern_ >= patterns_.size()) return Got::end;
    // What an earlier walk kept for this pattern is complete once the main
    // loop has decided on everything it met.
    if (kept_.serves(pattern_)) {
      if (!kept_.all_decided()) return Got::wait;
      start_served(pattern_++);
      continue;
    }
    start_pattern();
  }
  *item = std::move(queued_.front());
  queued_.pop_front();
  return Got::item;
}

void Source::Released::clear() {
  nodes.clear();
  files.clear();
}

bool Source::next(Item* item) {
  for (;;) {
    WalkNodeRef node;
    const Got got = next(item, &node);
    // Alone, no lock to keep it from: freed at once.
    released_.clear();
    if (got == Got::item) return true;
    if (got == Got::end) return false;
    // Alone, nobody else lists: what the walk needs is listed here.
    if (got == Got::list) {
      list(node);
      listed(node);
    }
  }
}

bool Source::is_candidate(const Directory& dir, const Entry& e) const {
  if (e.kind == platform::EntryKind::directory || e.kind == platform::EntryKind::other)
    return false;
  // An inode of 0 is one the listing did not give: the open looks again.
  return e.ino == 0 || !is_own_output(own_output_, dir.info().dev, e.ino);
}

Item Source::file_item(const DirectoryRef& dir, Entry&& e, size_t pattern, size_t walk) {
  Item f;
  f.kind = Item::Kind::file;
  f.later = walk != 0;
  f.walk = walk;
  f.pattern = pattern;
  f.dir = dir;
  f.entry = std::move(e);
  return f;
}

template <class Items>
void Source::make_items(const DirectoryRef& dir, std::vector<Entry>&& entries, size_t pattern,
                        size_t walk, Items* items) const {
  for (Entry& e : entries)
    if (is_candidate(*dir, e)) items->push_back(file_item(dir, std::move(e), pattern, walk));
}

void Source::queue(Item&& item) {
  if (item.later) kept_.met();
  queued_.push_back(std::move(item));
}

void Source::queue_directory_error(int error, const std::string& shown) {
  Item e;
  e.kind = Item::Kind::directory_error;
  e.pattern = pattern_ - 1;
  e.error = error;
  e.shown = shown;
  queued_.push_back(std::move(e));
}

void Source::queue_walk_error(int error, const std::string& shown, uint64_t members,
                              const std::vector<uint64_t>& states) {
  for (size_t m = 0; m < spec_->members.size(); ++m) {
    // Above its typed directory a pattern's own walk reads nothing: one it
    // is not come to walks itself.
    if ((members >> m & 1) == 0 || spec_->members[m].above_its_typed(states[m])) continue;
    Item e;
    e.kind = Item::Kind::directory_error;
    e.later = m > 0;
    e.walk = m > 0 ? spec_->walk : 0;
    e.pattern = spec_->members[m].pattern;
    e.error = error;
    e.shown = shown;
    queue(std::move(e));
  }
}

bool Source::look_up_plain(const Directory& dir, const std::string& name,
                           std::vector<Entry>* found) const {
  // Looked at by its own lstat, without reading the directory: only a name
  // with no entry of exactly that name (or one too long to be any) goes by
  // the listing, for another spelling of it. A name the system refuses to
  // look at otherwise goes on to its open, which says why.
  platform::FileInfo info;
  if (fs_.lstat(dir.fd(), name.c_str(), &info) == 0) {
    found->push_back(Entry{name, kind_of(info), info.ino});
    return true;
  }
  if (errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG) {
    found->push_back(Entry{name, platform::EntryKind::unknown, 0});
    return true;
  }
  return false;
}

bool Source::last_walks(const Directory& dir, const search::PatternParts& parts,
                        WalkPattern* walk) {
  if (parts.name != kWalk) return false;
  std::vector<Entry> found;
  int error = 0;
  // A listing that fails says so where the pattern is looked up as it is.
  if (!directories_.find(dir, parts.name, &found, &error)) return false;
  if (found.size() == 1 && found.front().name == parts.name) return false;
  walk->typed = parts.directory;
  walk->below.assign(1, std::string(kWalk));
  return true;
}

void Source::start_served(size_t p) {
  Item start;
  start.kind = Item::Kind::pattern_start;
  start.pattern = p;
  queued_.push_back(std::move(start));
  std::deque<Item> kept = kept_.take(p);
  std::move(kept.begin(), kept.end(), std::back_inserter(queued_));
  Item end;
  end.kind = Item::Kind::pattern_end;
  end.pattern = p;
  queued_.push_back(std::move(end));
}

namespace {

// A walk typed further down than `typed`, as a walk from `typed`: the rest
// of its typed part put before its components. Only plain names: a hidden
// one, which no walk enters, keeps it to a walk of its own.
bool typed_further_down(const std::string& typed, WalkPattern* walk, size_t* typed_depth) {
  if (walk->typed.size() <= typed.size() || walk->typed.compare(0, typed.size(), typed) != 0)
    return false;
  std::vector<std::string> below;
  std::string_view rest = std::string_view(walk->typed).substr(typed.size());
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos || rest[0] == '.') return false;
    below.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  if (below.size() + walk->below.size() > kMostWalkComponents) return false;
  *typed_depth = below.size();
  std::move(walk->below.begin(), walk->below.end(), std::back_inserter(below));
  walk->below = std::move(below);
  return true;
}

bool lists(const std::vector<Entry>& entries, std::string_view name) {
  return std::binary_search(entries.begin(), entries.end(), name, [](const auto& a, const auto& b) {
    return std::string_view(name_of(a)) < std::string_view(name_of(b));
  });
}

}  // namespace

bool Source::as_member(const Directory& top, const std::string& typed, const std::string& pattern,
                       WalkSpec::Member* member) {
  const search::PatternParts parts = search::split_pattern(pattern);
  WalkPattern walk;
  static const std::string kEveryName(1, '*');
  if (WalkPattern::parse(parts.directory, &walk)) {
    member->name = parts.name;
  } else if (parts.name != kWalk) {
    return false;
  } else if (parts.directory == typed) {
    if (!last_walks(top, parts, &walk)) return false;
    member->name = kEveryName;
  } else {
    // Whether its typed directory holds an entry `**` is seen as it is walked.
    walk.typed = parts.directory;
    walk.below.assign(1, std::string(kWalk));
    member->name = kEveryName;
    member->unless_named = true;
  }
  if (walk.typed != typed && !typed_further_down(typed, &walk, &member->typed_depth)) return false;
  member->below = std::move(walk.below);
  return true;
}

void Source::join_later(const Directory& top, const std::string& typed, WalkSpec* spec) {
  if (!sharing_.on) return;
  for (size_t q = pattern_; q < patterns_.size() && q < pattern_ + kLookForSharing &&
                            spec->members.size() < kMostSharing;
       ++q) {
    // One that an earlier walk serves already keeps what it has.
    if (kept_.serves(q)) continue;
    WalkSpec::Member member;
    member.pattern = q;
    if (!as_member(top, typed, patterns_[q], &member)) continue;
    kept_.join(q, spec->walk);
    spec->members.push_back(std::move(member));
  }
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
  bool walks = WalkPattern::parse(parts.directory, &walk);
  if (walks && start_outer_walk(p, walk, parts.name)) return;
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
  // The last component; a `**` there may walk for every name.
  static const std::string kEveryName = "*";
  const std::string* name = &parts.name;
  if (!walks && last_walks(*dir, parts, &walk)) {
    walks = true;
    name = &kEveryName;
  }
  if (walks) {
    walk_pattern_ = p;
    start_walk(dir, WalkSpec::Member{p, walk.below, *name}, typed);
    return;
  }

  std::vector<Entry> found;
  const bool listed = plain_name(parts.name) && look_up_plain(*dir, parts.name, &found);
  if (!listed && !directories_.find(*dir, parts.name, &found, &error)) {
    queue_directory_error(error, dir->shown());
    queued_.push_back(std::move(end));
    return;
  }
  make_items(dir, std::move(found), p, 0, &queued_);
  queued_.push_back(std::move(end));
}

uint64_t WalkSpec::closure(size_t member, uint64_t states) const {
  const std::vector<std::string>& below = members[member].below;
  for (size_t i = 0; i < below.size(); ++i)
    if ((states & (uint64_t{1} << i)) != 0 && below[i] == kWalk) states |= uint64_t{1} << (i + 1);
  return states;
}

uint64_t WalkSpec::step(size_t member, uint64_t states, const std::string& entry) const {
  const std::vector<std::string>& below = members[member].below;
  uint64_t next = 0;
  for (size_t i = 0; i < below.size(); ++i) {
    if ((states & (uint64_t{1} << i)) == 0) continue;
    if (below[i] == kWalk)
      next |= uint64_t{1} << i;
    else if (below[i] == entry)
      next |= uint64_t{1} << (i + 1);
  }
  return closure(member, next);
}

bool WalkSpec::matches(size_t member, uint64_t states) const {
  return (states & (uint64_t{1} << members[member].below.size())) != 0;
}

size_t WalkSpec::member_of(size_t pattern) const {
  // The members are in the patterns' order.
  const auto it = std::lower_bound(members.begin(), members.end(), pattern,
                                   [](const Member& m, size_t p) { return m.pattern < p; });
  return static_cast<size_t>(it - members.begin());
}

void Source::read_rules(WalkNode& node, const Directory& dir,
                        const std::vector<Entry>& entries) const {
  // Its own .gitignore joins the rules of the directories above it; read
  // only where the listing has one, never through a link.
  // One too large to read is said when the walk enters the directory.
  std::string gitignore;
  if (lists(entries, ".gitignore")) {
    const int fd = fs_.open_read(dir.fd(), ".gitignore");
    if (fd >= 0) gitignore = read_whole_file(fs_, fd, &node.rules_error).value_or("");
  }
  node.level = node.spec->rules->level(node.parent_level, node.path->name(), gitignore);
}

namespace {

// Whether the index holds the entry `name` of `node`: a file as itself, a
// directory by the paths below it.
bool tracked_entry(const WalkNode& node, const std::string& name, bool is_directory) {
  const TrackedPaths* tracked = node.spec->tracked.get();
  if (tracked == nullptr || node.tracked.empty()) return false;
  return is_directory ? !tracked->below(node.tracked, node.tracked_prefix, name).empty()
                      : tracked->holds(node.tracked, node.tracked_prefix, name);
}

}  // namespace

bool Source::passed_over(const WalkNode& node, IgnoreRules::InDirectory& at,
                         const std::string& name, bool is_directory) {
  const IgnoreRules* rules = node.spec->rules.get();
  if (rules == nullptr) return false;
  // The index is asked only where a rule excludes: most entries none does.
  if (!node.excluded && !rules->excluded(at, name, is_directory)) return false;
  return !tracked_entry(node, name, is_directory);
}

void Source::fill(WalkNode& node, const DirectoryRef& dir, std::vector<Entry>& entries) const {
  const WalkSpec& spec = *node.spec;
  node.dir = dir;
  node.info = dir->info();
  if (spec.rules != nullptr && node.level == nullptr && !node.excluded)
    read_rules(node, *dir, entries);
  check_typed_way(node, entries);
  IgnoreRules::InDirectory at(node.level.get());
  // The files that each pattern it serves finds here.
  for (size_t m = 0; m < spec.members.size(); ++m) {
    if (!spec.matches(m, node.states[m])) continue;
    std::vector<Entry> found;
    Directories::find_in(entries, spec.members[m].name, &found);
    if (spec.rules != nullptr) {
      std::vector<Entry> kept;
      for (Entry& e : found)
        if (!passed_over(node, at, e.name, e.kind == platform::EntryKind::directory))
          kept.push_back(e);
      found.swap(kept);
    }
    make_items(dir, std::move(found), spec.members[m].pattern, m > 0 ? spec.walk : 0, &node.files);
  }
  for (const Entry& e : entries) {
    // Never a name that begins with '.', never a link: only a directory.
    if (e.name[0] == '.') continue;
    platform::EntryKind kind = e.kind;
    if (kind == platform::EntryKind::unknown) {
      platform::FileInfo info;
      kind = fs_.lstat(dir->fd(), e.name.c_str(), &info) == 0 ? kind_of(info)
                                                              : platform::EntryKind::other;
    }
    if (kind == platform::EntryKind::directory) add_child(node, at, e.name);
  }
}

void Source::add_child(WalkNode& node, IgnoreRules::InDirectory& at, const std::string& name) {
  const WalkSpec& spec = *node.spec;
  const size_t members = spec.members.size();
  std::vector<uint64_t> states(members, 0);
  uint64_t active = 0;
  for (size_t m = 0; m < members; ++m) {
    if (node.states[m] == 0) continue;
    states[m] = spec.step(m, node.states[m], name);
    if (states[m] != 0) active |= uint64_t{1} << m;
  }
  // A directory that no pattern goes into, or that git ignores and that
  // holds no tracked path, is not entered: a pattern typed into an ignored
  // one is not come to, and walks itself. One that holds tracked paths is
  // entered for those alone.
  if (active == 0) return;
  bool excluded = node.excluded;
  if (spec.rules != nullptr && !excluded) excluded = spec.rules->excluded(at, name, true);
  TrackedPaths::Range tracked;
  if (spec.tracked != nullptr && !node.tracked.empty())
    tracked = spec.tracked->below(node.tracked, node.tracked_prefix, name);
  if (excluded && tracked.empty()) return;
  auto child = std::make_shared<WalkNode>();
  child->spec = node.spec;
  child->parent = &node;
  child->path = DirectoryPath::child(node.path, name);
  child->states = std::move(states);
  child->active = active;
  if (spec.rules != nullptr) child->parent_level = node.level;
  child->tracked = tracked;
  child->tracked_prefix = node.tracked_prefix + name.size() + 1;
  child->excluded = excluded;
  node.children.push_back(std::move(child));
}

void Source::check_typed_way(const WalkNode& node, const std::vector<Entry>& entries) const {
  const WalkSpec& spec = *node.spec;
  const bool ceiling =
      std::find(spec.ceilings.begin(), spec.ceilings.end(),
                std::make_pair(node.info.dev, node.info.ino)) != spec.ceilings.end();
  for (size_t m = 0; m < spec.members.size(); ++m) {
    const WalkSpec::Member& member = spec.members[m];
    // The walk's typed directory, above every member typed further down.
    const bool above_its_typed = node.parent == nullptr && member.typed_depth > 0;
    if (!above_its_typed && !member.on_typed_way(node.states[m])) continue;
    // Its own walk would find its rules from its typed directory up: a
    // repository on the way, or a mount, may make them others, and a
    // ceiling above its typed directory keeps it from the walk's. A
    // .gitignore above it that cannot be taken it would name from there.
    const bool its_typed = (node.states[m] >> member.typed_depth & 1) != 0;
    if (above_its_typed
            ? ceiling
            : node.info.dev != spec.top_device || lists(entries, ".git") ||
                  (ceiling && !its_typed) || (!its_typed && node.rules_error != 0) ||
                  node.excluded || (its_typed && member.unless_named && lists(entries, kWalk))) {
      if (m == 0)
        lead_given_up_ = true;
      else
        kept_.give_up(member.pattern);
    }
  }
}

void Source::note_typed_reached(const WalkNode& node, uint64_t members) {
  for (size_t m = 0; m < spec_->members.size(); ++m) {
    const WalkSpec::Member& member = spec_->members[m];
    if ((members >> m & 1) != 0 && member.typed_depth > 0 &&
        (node.states[m] >> member.typed_depth & 1) != 0)
      typed_reached_ |= uint64_t{1} << m;
  }
}

bool Source::give_up_unreached() {
  // Not come to as its own walk would come to it (a link on the way, one
  // that cannot be read, none there): walked again at its turn.
  for (size_t m = 1; m < spec_->members.size(); ++m)
    if (spec_->members[m].typed_depth > 0 && (typed_reached_ >> m & 1) == 0)
      kept_.give_up(spec_->members[m].pattern);
  return !lead_.nested || ((typed_reached_ & 1) != 0 && !lead_given_up_);
}

void Source::list(const WalkNodeRef& node) const {
  // Opened from its parent, never through a link: a directory swapped for
  // a link since its parent was listed is not entered.
  const DirectoryRef parent = node->parent_dir;
  node->parent_dir.reset();
  int fd = fs_.open_directory(parent->fd(), node->path->name().c_str(), false);
  if (fd < 0) {
    // Gone, or no directory any more, since the listing: passed over.
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) node->error = errno;
    return;
  }
  platform::FileInfo info;
  if (fs_.fstat(fd, &info) != 0) {
    node->error = errno;
    fs_.release(fd);
    return;
  }
  const DirectoryRef dir = make_directory(fs_, fd, node->path, info);
  std::vector<Entry> entries;
  if (!directories_.list(*dir, &entries, &node->error)) return;
  fill(*node, dir, entries);
}

void Source::listed(const WalkNodeRef& node) {
  node->state = WalkNode::State::listed;
  // Listed ahead for a walk that has ended meanwhile (passed over there):
  // its place went with that walk's list.
  if (node->spec != spec_) return;
  if (node->dead) {
    // Passed over while it was listed: its subdirectories were never
    // placed among those to list, and go with it.
    to_list_.erase(node->place);
    node->children.clear();
    return;
  }
  if (node->ahead) ++listed_ahead_;
  place_children(node);
  to_list_.erase(node->place);
}

void Source::place_children(const WalkNodeRef& node) {
  const auto at = node->state == WalkNode::State::listed && node->parent != nullptr
                      ? node->place
                      : to_list_.end();
  for (const WalkNodeRef& child : node->children) child->place = to_list_.insert(at, child);
}

void Source::pass_over(const WalkNodeRef& node) {
  for (const WalkNodeRef& child : node->children) {
    if (child->state == WalkNode::State::listed) {
      if (child->ahead) --listed_ahead_;
      pass_over(child);
    } else if (!child->dead) {
      child->dead = true;
      // One that waits is dropped now; one being listed once it is done.
      if (child->state == WalkNode::State::pending) to_list_.erase(child->place);
    }
  }
  node->children.clear();
}

const Source::Found& Source::rules_for(const Directory& top) {
  const auto key = std::make_pair(top.info().dev, top.info().ino);
  auto it = rules_found_.find(key);
  if (it == rules_found_.end()) {
    Found found;
    PlatformTreeAccess access(platform_);
    if (std::optional<WorkTree> tree = find_work_tree(access, top.fd())) {
      found.rules =
          std::make_shared<const IgnoreRules>(load_ignore_rules(access, *tree, &found.unread));
      found.rel = tree->typed;
      // The index, once per work tree: one that cannot be read is said for
      // the top, and the walk goes by the rules alone.
      // Each walk from there says so, as if it walked alone.
      Index index;
      const std::optional<GitTreeAccess::Node> top_node = access.stat(tree->top, "");
      const auto top_key = std::make_pair(static_cast<dev_t>(top_node ? top_node->device : 0),
                                          static_cast<ino_t>(top_node ? top_node->inode : 0));
      if (const auto known = index_found_.find(top_key); top_node && known != index_found_.end()) {
        index = known->second;
      } else {
        index.tracked = load_tracked_paths(access, *tree, &index.error);
        if (top_node) index_found_.emplace(top_key, index);
      }
      found.tracked = index.tracked;
      if (index.error != 0) found.unread.push_back(UnreadRulesFile{"", index.error});
      access.close_directory(tree->top);
    }
    it = rules_found_.emplace(key, std::move(found)).first;
  }
  return it->second;
}

namespace {

// The components of a path from the top ("" for the top).
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = std::min(path.find('/'), path.size());
    if (slash > 0) parts.push_back(path.substr(0, slash));
    path.remove_prefix(std::min(slash + 1, path.size()));
  }
  return parts;
}

// The directory `dir` of a work tree (from its top, or absolute) as a walk
// from the typed directory `typed` (as typed, "" for the current one),
// `rel` from the top, names it: from the typed directory up to where the two
// paths part, then down.
std::string shown_from(const std::string& typed, std::string_view rel, const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return dir.back() == '/' ? dir : dir + "/";
  const std::vector<std::string_view> from = components(rel);
  const std::vector<std::string_view> to = components(dir);
  size_t same = 0;
  while (same < from.size() && same < to.size() && from[same] == to[same]) ++same;
  std::string shown = typed;
  for (size_t i = same; i < from.size(); ++i) shown += "../";
  for (size_t i = same; i < to.size(); ++i) {
    shown.append(to[i]);
    shown.push_back('/');
  }
  return shown.empty() ? std::string(".") : shown;
}

}  // namespace

void Source::queue_unread_rules(const Found& found, const std::string& typed,
                                const WalkNode& root) {
  if (found.unread.empty()) return;
  for (size_t m = 0; m < spec_->members.size(); ++m) {
    if ((root.active >> m & 1) == 0) continue;
    // A member typed further down reads them from its own typed directory.
    const WalkSpec::Member& member = spec_->members[m];
    std::string member_typed = typed;
    std::string member_rel = found.rel;
    for (size_t i = 0; i < member.typed_depth; ++i) {
      member_typed += member.below[i] + "/";
      if (!member_rel.empty()) member_rel.push_back('/');
      member_rel += member.below[i];
    }
    for (const UnreadRulesFile& file : found.unread) {
      Item e;
      e.kind = Item::Kind::directory_error;
      e.later = m > 0;
      e.walk = m > 0 ? spec_->walk : 0;
      e.pattern = member.pattern;
      e.error = file.error;
      e.shown = shown_from(member_typed, member_rel, file.dir);
      queue(std::move(e));
    }
  }
}

bool Source::start_outer_walk(size_t p, const WalkPattern& walk, const std::string& name) {
  if (!sharing_.on) return false;
  // The later pattern typed furthest up above it, if any.
  std::string outer;
  bool found = false;
  for (size_t q = pattern_; q < patterns_.size() && q < pattern_ + kLookForSharing; ++q) {
    WalkPattern other;
    if (kept_.serves(q) ||
        !WalkPattern::parse(search::split_pattern(patterns_[q]).directory, &other))
      continue;
    WalkPattern inside = walk;
    size_t depth = 0;
    if ((!found || other.typed.size() < outer.size()) &&
        typed_further_down(other.typed, &inside, &depth)) {
      outer = other.typed;
      found = true;
    }
  }
  if (!found) return false;
  int error = 0;
  const DirectoryRef top = directories_.open(outer, &error);
  if (top == nullptr) return false;
  WalkSpec::Member lead{p, walk.below, name};
  WalkPattern inside = walk;
  typed_further_down(outer, &inside, &lead.typed_depth);
  lead.below = std::move(inside.below);
  walk_pattern_ = p;
  start_walk(top, std::move(lead), outer);
  lead_.nested = true;
  lead_.walk = walk;
  lead_.name = name;
  return true;
}

void Source::walk_alone(size_t p, const WalkPattern& walk, const std::string& name) {
  const std::string& typed = walk.typed;
  int error = 0;
  const DirectoryRef dir = directories_.open(typed, &error);
  if (dir == nullptr) {
    if (error != ENOENT && error != ENOTDIR)
      queue_directory_error(error, typed.empty() ? "." : typed);
    Item end;
    end.kind = Item::Kind::pattern_end;
    end.pattern = p;
    queued_.push_back(std::move(end));
    return;
  }
  walk_pattern_ = p;
  start_walk(dir, WalkSpec::Member{p, walk.below, name}, typed);
}

void Source::start_walk(const DirectoryRef& top, WalkSpec::Member lead, const std::string& typed) {
  auto spec = std::make_shared<WalkSpec>();
  spec->members.push_back(std::move(lead));
  lead_ = Lead{};
  lead_given_up_ = false;
  spec->top_device = top->info().dev;
  spec->walk = ++walks_;
  typed_reached_ = 0;
  join_later(*top, typed, spec.get());
  const Found* found = ignore_rules_ ? &rules_for(*top) : nullptr;
  if (found != nullptr && found->rules != nullptr) {
    spec->rules = found->rules;
    spec->tracked = found->tracked;
    PlatformTreeAccess access(platform_);
    for (const GitTreeAccess::Node& c : ceiling_directories(access, top->fd()))
      spec->ceilings.emplace_back(static_cast<dev_t>(c.device), static_cast<ino_t>(c.inode));
  }
  spec_ = spec;
  walking_ = true;
  frames_.clear();
  walked_.clear();
  to_list_.clear();
  listed_ahead_ = 0;
  const size_t members = spec->members.size();
  auto root = std::make_shared<WalkNode>();
  root->spec = spec;
  root->path = top->where();
  root->states.resize(members);
  for (size_t m = 0; m < members; ++m) root->states[m] = spec->closure(m, 1);
  root->active = members == kMostSharing ? ~uint64_t{0} : (uint64_t{1} << members) - 1;
  root->state = WalkNode::State::listed;
  // The typed directory itself is never judged: its rules, those of the
  // directories above it and its own, were found with the work tree.
  if (spec->rules != nullptr) {
    root->level = spec->rules->top();
    if (spec->tracked != nullptr)
      root->tracked = spec->tracked->under(found->rel, &root->tracked_prefix);
    // The rules files read with the work tree: said before anything of the walk.
    queue_unread_rules(*found, typed, *root);
  }
  std::vector<Entry> entries;
  int error = 0;
  if (!directories_.list(*top, &entries, &error)) {
    queue_walk_error(error, top->shown(), root->active, root->states);
    return;
  }
  fill(*root, top, entries);
  place_children(root);
  enter(root, nullptr);
}

uint64_t Source::walking_members(WalkNode& node, const WalkNode* parent) {
  if (parent != nullptr) node.dropped |= parent->dropped;
  // A pattern given up past the bound of what is kept walks again itself.
  for (size_t m = 1; m < spec_->members.size(); ++m)
    if ((node.active >> m & 1) != 0 && (node.dropped >> m & 1) == 0 &&
        kept_.given_up(spec_->members[m].pattern))
      node.dropped |= uint64_t{1} << m;
  if (lead_given_up_) node.dropped |= 1;
  uint64_t members = node.active & ~node.dropped;
  if (node.dir == nullptr || members == 0) return members;
  // Each directory once for each: a mount of a directory inside itself ends.
  uint64_t& walked = walked_.members(node.info.dev, node.info.ino);
  const uint64_t again = walked & members;
  walked |= members;
  node.dropped |= again;
  return members & ~again;
}

void Source::enter(const WalkNodeRef& node, const WalkNode* parent) {
  const uint64_t members = walking_members(*node, parent);
  if (node->dir == nullptr) {
    if (node->error != 0) queue_walk_error(node->error, node->path->shown(), members, node->states);
    return;
  }
  if (members == 0) {
    node->dir.reset();
    pass_over(node);
    return;
  }
  note_typed_reached(*node, members);
  // Its .gitignore that could not be taken, before the files judged without it.
  if (node->rules_error != 0)
    queue_walk_error(node->rules_error, node->path->shown(), members, node->states);
  const bool every = members == node->active;
  for (Item& f : node->files)
    if (every || (members >> spec_->member_of(f.pattern) & 1) != 0) queue(std::move(f));
  if (node->files.capacity() != 0) released_.files.push_back(std::move(node->files));
  node->files.clear();
  if (node->children.empty()) {
    // Nothing below it to walk: its descriptor goes now, not with its
    // parent's walk (its files' items hold it while they need it), so that
    // a directory of many such is walked with few descriptors.
    node->dir.reset();
    return;
  }
  frames_.push_back(Frame{node, 0});
  // Deep in a tree the directories far above let their descriptors go.
  if (frames_.size() > kOpenFrames) frames_[frames_.size() - kOpenFrames - 1].node->dir.reset();
}

bool Source::reopen_above(const WalkNodeRef& parent, const WalkNodeRef& child) {
  // Back to a directory that was let go: opened again from the one below it,
  // and only if it is the same directory.
  int fd = child->dir != nullptr ? fs_.open_directory(child->dir->fd(), "..", false) : -1;
  platform::FileInfo info;
  int err = child->dir == nullptr ? ENOENT : 0;
  if ((fd < 0 && err == 0) || (fd >= 0 && fs_.fstat(fd, &info) != 0)) {
    err = errno;
  } else if (fd >= 0 && !info.same_file(parent->info)) {
    err = ENOENT;  // moved away meanwhile: its path leads elsewhere now
  }
  if (err == 0) {
    parent->dir = make_directory(fs_, fd, parent->path, parent->info);
    return true;
  }
  if (fd >= 0) fs_.release(fd);
  queue_walk_error(err, parent->path->shown(), parent->active & ~parent->dropped, parent->states);
  return false;
}

Source::Got Source::walk_on(WalkNodeRef* wanted) {
  while (queued_.empty()) {
    if (frames_.empty()) {
      walking_ = false;
      const bool lead_served = give_up_unreached();
      spec_.reset();
      walked_.clear();
      if (!lead_served) {
        // Its lines are its own walk's, after everything the walk met was
        // for later patterns.
        const Lead lead = std::move(lead_);
        lead_ = Lead{};
        walk_alone(walk_pattern_, lead.walk, lead.name);
        continue;
      }
      Item end;
      end.kind = Item::Kind::pattern_end;
      end.pattern = walk_pattern_;
      queued_.push_back(std::move(end));
      return Got::item;
    }
    Frame& frame = frames_.back();
    if (frame.next >= frame.node->children.size()) {
      const WalkNodeRef done = frame.node;
      frames_.pop_back();
      if (!frames_.empty() && frames_.back().node->dir == nullptr &&
          !reopen_above(frames_.back().node, done))
        frames_.back().next = frames_.back().node->children.size();
      // Walked: its descriptor and what is below it go (the items of its
      // files hold the directory themselves), so that a deep tree costs a
      // few descriptors however far it goes.
      done->dir.reset();
      released_.nodes.push_back(std::move(done->children));
      done->children.clear();
      continue;
    }
    const WalkNodeRef child = frame.node->children[frame.next];
    if (child->state == WalkNode::State::listing) return Got::wait;
    if (child->state == WalkNode::State::pending) {
      child->state = WalkNode::State::listing;
      child->parent_dir = frame.node->dir;
      *wanted = child;
      return Got::list;
    }
    ++frame.next;
    if (child->ahead) --listed_ahead_;
    enter(child, frame.node.get());
  }
  return Got::item;
}

bool Source::wants_ahead() const { return walking_ && listed_ahead_ < most_listed_ahead_ / 2; }

WalkNodeRef Source::ahead() {
  if (!walking_ || listed_ahead_ >= most_listed_ahead_) return nullptr;
  // The first directory in the walk's order that nobody lists yet, and whose
  // parent is open; the few being listed are passed by.
  size_t looked = 0;
  for (const WalkNodeRef& node : to_list_) {
    if (++looked > kLookAhead) break;
    if (node->state != WalkNode::State::pending) continue;
    if (node->parent->dir == nullptr) return nullptr;
    node->state = WalkNode::State::listing;
    node->ahead = true;
    node->parent_dir = node->parent->dir;
    return node;
  }
  return nullptr;
}

}  // namespace zt::engine
