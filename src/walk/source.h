// The source of a run: the candidates of every pattern, in the run's order,
// as a stream of items that the readers and the main loop take one by one.
// A pattern's directory is opened when the source comes to the pattern, and
// what it finds is worked out only then, so that memory and open
// descriptors stay bounded however many patterns there are.
//
// A pattern whose directory part holds a `**` component walks the
// directories below: depth first, each directory's files before its
// subdirectories, byte order everywhere, each walked directory opened from
// its parent's descriptor without following a link. One walk serves the
// later `**` patterns of its typed directory, and of the directories inside
// it, too: each entry is matched against every pattern it serves, and what
// a later one needs is handed on for the main loop to keep until that
// pattern's turn (KeptForLater), so that a tree is listed once for all of
// them. The walk's order is fixed, but its listings need not be made in
// it: the directories a little ahead of the walk are listed by whichever
// reader has time (`ahead`, `list`), and the walk takes each one's result
// when it comes to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ignore/git_index.h"
#include "ignore/gitignore.h"
#include "platform/platform.h"
#include "run/directory.h"
#include "run/limits.h"
#include "search/wildcard.h"
#include "walk/directories.h"
#include "walk/item.h"
#include "walk/kept.h"

namespace zt::engine {

// A pattern's directory part with `**`: the part before the first `**` as
// typed, and the components after it, each `**` or a name.
struct WalkPattern {
  std::string typed;
  std::vector<std::string> below;
  // The components of the directory part, `**` among them, where there is one.
  static bool parse(std::string_view directory, WalkPattern* walk);
};

// The most patterns one walk serves: one bit each in a node's masks.
inline constexpr size_t kMostSharing = 64;

// What a walk looks for, for each pattern it serves: the components after
// the typed part and the last component. A pattern's place in the
// components is a set of places, one bit each: a `**` stands for any number
// of directories.
struct WalkSpec {
  struct Member {
    size_t pattern = 0;  // the pattern's place among the patterns
    std::vector<std::string> below;
    std::string name;
    // A pattern typed further down than the walk's typed directory: its first
    // components are the rest of its typed part, and from the last of them
    // it walks. It is served only where the walk comes to that directory.
    size_t typed_depth = 0;
    // A last component `**` typed further down: it walks unless its typed
    // directory holds an entry of that name, which it then finds alone.
    bool unless_named = false;
    // Whether `states` puts it in a directory above its own typed one.
    bool above_its_typed(uint64_t states) const {
      return typed_depth > 0 && (states & ((uint64_t{1} << typed_depth) - 1)) != 0;
    }
    // Whether `states` puts it in its own typed directory, or on its way
    // there, below the walk's.
    bool on_typed_way(uint64_t states) const {
      return typed_depth > 0 && (states & ((uint64_t{2} << typed_depth) - 2)) != 0;
    }
  };
  // The pattern in hand first, then the later ones that share its walk.
  std::vector<Member> members;
  dev_t top_device = 0;  // of the walk's typed directory
  size_t walk = 0;       // the walk's number in the run, from 1
  // git's ignore rules, inside a work tree; null outside one.
  std::shared_ptr<const IgnoreRules> rules;
  // With rules: the paths the work tree's index holds, which no rule passes
  // over; null where there is no index or it cannot be read.
  std::shared_ptr<const TrackedPaths> tracked;
  // With rules: the directories of GIT_CEILING_DIRECTORIES (device, inode),
  // which a member's own search for its work tree never moves up into.
  std::vector<std::pair<dev_t, ino_t>> ceilings;
  uint64_t closure(size_t member, uint64_t states) const;
  uint64_t step(size_t member, uint64_t states, const std::string& name) const;
  bool matches(size_t member, uint64_t states) const;
  // The member that looks for the pattern at `pattern`.
  size_t member_of(size_t pattern) const;
};

// A directory of a walk: known by its name in its parent until it is listed;
// then open, with the files it gives and its subdirectories to walk.
struct WalkNode {
  enum class State : uint8_t { pending, listing, listed };
  std::shared_ptr<const WalkSpec> spec;
  WalkNode* parent = nullptr;  // null for the typed directory; lives while this one waits
  // Its name in the parent below the parent's path (the typed directory:
  // the path as typed), shared with its Directory and those below it.
  DirectoryPath::Ref path;
  std::vector<uint64_t> states;  // each member's places
  uint64_t active = 0;           // the members with a place here, one bit each
  // The members that walked this directory before (a mount of a directory
  // inside itself) or that walk no more: nothing here or below is theirs.
  uint64_t dropped = 0;
  State state = State::pending;
  bool ahead = false;       // listed ahead of the walk, not for it
  bool dead = false;        // below a directory the walk passes over: never listed
  DirectoryRef parent_dir;  // the parent, held open while it is listed
  // Inside a work tree: the ignore rules in force in the parent and, once
  // listed, in this directory (whose path from the top their names make).
  IgnoreRules::LevelRef parent_level;
  IgnoreRules::LevelRef level;
  // Its .gitignore could not be taken (EINVAL: too large): the walk says so
  // as it enters the directory, before its files, and goes on without it.
  int rules_error = 0;
  // With an index: the tracked paths below this directory, and the bytes of
  // each that its path from the top takes.
  TrackedPaths::Range tracked;
  size_t tracked_prefix = 0;
  // Excluded by a rule, or below one that is, and entered for the tracked
  // paths it holds: only those are taken here, its .gitignore never read.
  bool excluded = false;
  // Its place among the directories yet to list, in the walk's order.
  std::list<std::shared_ptr<WalkNode>>::iterator place;
  // Listed: the directory (null with `error` set where it could not be
  // opened or listed; null with error 0 where it is passed over), the files
  // that the last component finds in it, its subdirectories to walk.
  DirectoryRef dir;
  platform::FileInfo info{};
  int error = 0;
  std::vector<Item> files;  // made where it is listed, so that the walk only moves them
  std::vector<std::shared_ptr<WalkNode>> children;
};
using WalkNodeRef = std::shared_ptr<WalkNode>;

// The directories a walk has been through, by device and inode, each with
// the members that walked it: an open-addressed table, as the walk meets
// one at each directory under the source's lock and a node per entry would
// cost an allocation each.
class WalkedDirectories {
 public:
  // The members that walked `dev`/`ino`, 0 for one not met yet, for the
  // caller to add to.
  uint64_t& members(dev_t dev, ino_t ino);
  void clear();

 private:
  struct Slot {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t members = 0;
    bool used = false;
  };
  size_t find(const std::vector<Slot>& slots, dev_t dev, ino_t ino) const;
  void grow();
  std::vector<Slot> slots_;  // a power of two of them, at most half used
  size_t used_ = 0;
};

// `is_own_output`: whether the file `dev`/`ino` is the run's standard output
// or error (`own`), which a run never takes for one of its entries.
bool is_own_output(const platform::StandardStreams& own, dev_t dev, ino_t ino);

class Source {
 public:
  // `own_output`: the files that standard output and error go to, which are
  // never entries.
  // `ignore_rules`: a walk inside a git work tree passes over what git
  // ignores. `listed_ahead`: the most directories a walk keeps listed (and
  // open) ahead of it.
  // `sharing`: whether a walk serves the later patterns of its typed
  // directory, and the bounds of what it keeps for them.
  struct Sharing {
    bool on = true;
    size_t most_bytes = kMostKeptBytes;
    size_t most_directories = 1;
  };
  Source(platform::Platform& platform, Directories& directories, std::vector<std::string> patterns,
         const platform::StandardStreams& own_output, bool ignore_rules, size_t listed_ahead,
         const Sharing& sharing);
  // The walk's way is let go from its deepest directory up.
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  enum class Got {
    item,  // *item is the next item
    end,   // there are no more
    list,  // the walk needs *node listed first: list it (no lock needed), then listed()
    wait,  // the walk needs a directory that another is listing: come back later
  };
  // The next item, or what must come first. Called by one thread at a time.
  Got next(Item* item, WalkNodeRef* node);
  // For one thread alone: the next item, listing on the way; false after
  // the last.
  bool next(Item* item);

  // A directory a little ahead of the walk that nobody lists yet, marked as
  // being listed; null where there is none. Called by one thread at a time.
  WalkNodeRef ahead();
  // Whether fewer directories than a walk should have ready are listed ahead.
  bool wants_ahead() const;
  // Lists a node handed out by next() or ahead(); any thread, no lock: only
  // it touches the node until listed().
  void list(const WalkNodeRef& node) const;
  // The node is listed. Called by one thread at a time.
  void listed(const WalkNodeRef& node);

  // What the walks keep for later patterns: the main loop decides on each
  // item marked `later`.
  KeptForLater& kept() { return kept_; }

  // What a walk let go of: the nodes below a walked directory, and the
  // buffers of the files it moved on. next() gathers it and the caller
  // frees it, so that the frees happen outside whatever lock guards the
  // source (a walked directory's descriptor still goes at once).
  struct Released {
    std::vector<std::vector<WalkNodeRef>> nodes;
    std::vector<std::vector<Item>> files;
    // Frees it all, keeping the room of the lists themselves.
    void clear();
  };
  // Swaps what was let go since with `*into`, which should be cleared: the
  // source keeps the room of the lists it gets back. Called by one thread
  // at a time, as next().
  void hand_over_released(Released* into) {
    std::swap(released_.nodes, into->nodes);
    std::swap(released_.files, into->files);
  }

 private:
  struct Frame {
    WalkNodeRef node;
    size_t next = 0;  // its next child to walk
  };
  void start_pattern();
  // The pattern at `p` is served by an earlier walk: what it kept.
  void start_served(size_t p);
  // A walk from `top`, typed `typed`, for `lead` (the pattern in hand) and
  // the later patterns that join it.
  void start_walk(const DirectoryRef& top, WalkSpec::Member lead, const std::string& typed);
  // The pattern in hand, `walk` typed further down than a later pattern:
  // one walk from that pattern's typed directory for both; false where
  // there is none, or its directory cannot be opened.
  bool start_outer_walk(size_t p, const WalkPattern& walk, const std::string& name);
  // The pattern in hand walks itself, from its own typed directory `typed`.
  void walk_alone(size_t p, const WalkPattern& walk, const std::string& name);
  // The later patterns of the same typed directory `typed` that join a walk
  // from `top`, into `*spec`.
  void join_later(const Directory& top, const std::string& typed, WalkSpec* spec);
  // A pattern as a walk from its typed directory: false where it walks not.
  // `pattern` as a member of a walk from `top`, whose typed part is `typed`.
  bool as_member(const Directory& top, const std::string& typed, const std::string& pattern,
                 WalkSpec::Member* member);
  // Walks on until something is queued, the walk is done, or it needs a
  // listing.
  Got walk_on(WalkNodeRef* node);
  // `parent`: the node it is entered from (null for the typed directory).
  void enter(const WalkNodeRef& node, const WalkNode* parent);
  // Its members still walking, once each directory is walked once by each.
  uint64_t walking_members(WalkNode& node, const WalkNode* parent);
  // A pattern typed further down is served only where the walk came to its
  // typed directory as that pattern's own walk would: else it walks again.
  void note_typed_reached(const WalkNode& node, uint64_t members);
  // False where the pattern in hand was not come to: it walks itself.
  bool give_up_unreached();
  // Whether a pattern typed further down may be served where `node` is on
  // its typed way: no repository of its own there, no other file system.
  void check_typed_way(const WalkNode& node, const std::vector<Entry>& entries) const;
  bool reopen_above(const WalkNodeRef& parent, const WalkNodeRef& child);
  // The children of a listed node take its place among those yet to list.
  void place_children(const WalkNodeRef& node);
  // A directory the walk passes over: nothing below it is listed or walked.
  void pass_over(const WalkNodeRef& node);
  // Whether an entry may be a file to process: not a directory nor anything
  // else the listing says is no ordinary file, nor the run's own output.
  bool is_candidate(const Directory& dir, const Entry& e) const;
  // `walk`: the walk that meets it for a later pattern, else 0.
  static Item file_item(const DirectoryRef& dir, Entry&& e, size_t pattern, size_t walk);
  // make_items(): the file items of `entries` that are candidates, for the
  // pattern `pattern`, moved onto the end of `*items`: a walked node's files,
  // or the queue itself, so that a listing of thousands is moved once.
  template <class Items>
  void make_items(const DirectoryRef& dir, std::vector<Entry>&& entries, size_t pattern,
                  size_t walk, Items* items) const;
  void queue_directory_error(int error, const std::string& shown);
  // The same for every member of the walk in `members`, each for its pattern.
  // Not for a member above its own typed directory at `states`.
  void queue_walk_error(int error, const std::string& shown, uint64_t members,
                        const std::vector<uint64_t>& states);
  void queue(Item&& item);
  void fill(WalkNode& node, const DirectoryRef& dir, std::vector<Entry>& entries) const;
  // A subdirectory of a node being filled, for the patterns that go into it.
  static void add_child(WalkNode& node, IgnoreRules::InDirectory& at, const std::string& name);
  // Whether git's rules in force in `node` pass over its entry `name`; `at`
  // the node's directory for its rules, one for all its entries. A path the
  // index holds (a directory: one with tracked paths below) never is.
  static bool passed_over(const WalkNode& node, IgnoreRules::InDirectory& at,
                          const std::string& name, bool is_directory);
  // The directory's level of git's ignore rules, its own .gitignore read.
  void read_rules(WalkNode& node, const Directory& dir, const std::vector<Entry>& entries) const;
  // A plain name looked at by its own lstat: whether that settles it (then
  // it is in `*found`), or the listing must say.
  // A last component `**` names every file below, as `**/*` does, unless
  // an entry of that very name is there (a name finds itself): then true,
  // and `*walk` walks from the directory part.
  bool last_walks(const Directory& dir, const search::PatternParts& parts, WalkPattern* walk);
  bool look_up_plain(const Directory& dir, const std::string& name,
                     std::vector<Entry>* found) const;

  // The ignore rules of the walk whose typed directory is `top` (null
  // outside a work tree), and what they are made of.
  struct Found;
  const Found& rules_for(const Directory& top);
  // The rules files that the walk from the typed directory `typed` (`root`)
  // could not take: each member's line for each, its directory named from
  // that member's typed directory, as its own walk would name it.
  void queue_unread_rules(const Found& found, const std::string& typed, const WalkNode& root);

  platform::Platform& platform_;
  platform::FileSystem& fs_;
  Directories& directories_;
  const bool ignore_rules_;
  // The rules found for each typed directory so far, by device and inode.
  struct Found {
    std::shared_ptr<const IgnoreRules> rules;
    std::shared_ptr<const TrackedPaths> tracked;
    // The typed directory's path from the top, and what could not be taken,
    // each unread file's directory from the top or absolute.
    std::string rel;
    std::vector<UnreadRulesFile> unread;
  };
  std::map<std::pair<dev_t, ino_t>, Found> rules_found_;
  // The index of each work tree met so far, by its top's device and inode.
  struct Index {
    std::shared_ptr<const TrackedPaths> tracked;
    int error = 0;
  };
  std::map<std::pair<dev_t, ino_t>, Index> index_found_;
  const std::vector<std::string> patterns_;
  const platform::StandardStreams own_output_;
  size_t pattern_ = 0;  // the next pattern to start
  std::deque<Item> queued_;

  // The walk in hand, if any.
  bool walking_ = false;
  size_t walk_pattern_ = 0;
  size_t walks_ = 0;  // walks started
  std::shared_ptr<const WalkSpec> spec_;
  std::vector<Frame> frames_;  // the walk's way down, the typed directory first
  // Each directory once per pattern: the members that walked it.
  WalkedDirectories walked_;
  size_t listed_ahead_ = 0;  // listed and not yet entered
  const size_t most_listed_ahead_;
  // The directories known and not yet listed (or being listed), in the
  // walk's order: each node's children take its place once it is listed.
  std::list<WalkNodeRef> to_list_;

  const Sharing sharing_;
  // Locked within; a listing (const, on any reader) may give a pattern up.
  mutable KeptForLater kept_;
  uint64_t typed_reached_ = 0;  // the members typed further down whose typed directory was walked
  // The pattern in hand, where the walk is from a later pattern's typed
  // directory above its own: what it walks alone where the walk does not
  // come to its own as its walk would.
  struct Lead {
    bool nested = false;
    WalkPattern walk;
    std::string name;
  };
  Lead lead_;
  mutable std::atomic<bool> lead_given_up_{false};  // set by a listing, on any reader
  Released released_;
};

}  // namespace zt::engine
