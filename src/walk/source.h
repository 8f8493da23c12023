// The source of a run: the candidates of every pattern, in the run's order,
// as a stream of items that the readers and the main loop take one by one.
// A pattern's directory is opened when the source comes to the pattern, and
// what it finds is worked out only then, so that memory and open
// descriptors stay bounded however many patterns there are.
//
// A pattern whose directory part holds a `**` component walks the
// directories below: depth first, each directory's files before its
// subdirectories, byte order everywhere, each walked directory opened from
// its parent's descriptor without following a link. The walk's order is
// fixed, but its listings need not be made in it: the directories a little
// ahead of the walk are listed by whichever reader has time (`ahead`,
// `list`), and the walk takes each one's result when it comes to it.
#pragma once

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

#include "ignore/gitignore.h"
#include "platform/platform.h"
#include "run/directory.h"
#include "search/wildcard.h"
#include "walk/directories.h"

namespace zt::engine {

struct Item {
  enum class Kind : uint8_t {
    pattern_start,    // a pattern begins
    file,             // a candidate: `dir` and `entry`
    directory_error,  // a directory that exists could not be opened or listed
    pattern_end,      // the pattern is done
  };
  Kind kind = Kind::file;
  size_t pattern = 0;  // the pattern's place among the patterns, from 0
  DirectoryRef dir;
  Entry entry;
  int error = 0;      // directory_error: its errno
  std::string shown;  // directory_error: the directory as its line names it
};

// A pattern's directory part with `**`: the part before the first `**` as
// typed, and the components after it, each `**` or a name.
struct WalkPattern {
  std::string typed;
  std::vector<std::string> below;
  // The components of the directory part, `**` among them, where there is one.
  static bool parse(std::string_view directory, WalkPattern* walk);
};

// What a walk looks for: the components after the typed part and the last
// component. The walk's place in the components is a set of places, one bit
// each: a `**` stands for any number of directories.
struct WalkSpec {
  size_t pattern = 0;  // the pattern's place among the patterns
  std::vector<std::string> below;
  std::string name;
  // git's ignore rules, inside a work tree; null outside one.
  std::shared_ptr<const IgnoreRules> rules;
  uint64_t closure(uint64_t states) const;
  uint64_t step(uint64_t states, const std::string& name) const;
  bool matches(uint64_t states) const;
};

// A directory of a walk: known by its name in its parent until it is listed;
// then open, with the files it gives and its subdirectories to walk.
struct WalkNode {
  enum class State : uint8_t { pending, listing, listed };
  std::shared_ptr<const WalkSpec> spec;
  WalkNode* parent = nullptr;  // null for the typed directory; lives while this one waits
  std::string name;            // in the parent
  std::string path;            // as messages name it, with its '/'
  uint64_t states = 0;
  State state = State::pending;
  bool ahead = false;       // listed ahead of the walk, not for it
  bool dead = false;        // below a directory the walk passes over: never listed
  DirectoryRef parent_dir;  // the parent, held open while it is listed
  // Inside a work tree: the path from its top, and the ignore rules in force
  // in the parent and, once listed, in this directory.
  std::string rel;
  IgnoreRules::LevelRef parent_level;
  IgnoreRules::LevelRef level;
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
  Source(platform::Platform& platform, Directories& directories, std::vector<std::string> patterns,
         const platform::StandardStreams& own_output, bool ignore_rules = true,
         size_t listed_ahead = 256);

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

 private:
  struct Frame {
    WalkNodeRef node;
    size_t next = 0;  // its next child to walk
  };
  void start_pattern();
  void start_walk(const DirectoryRef& top, const WalkPattern& walk, const std::string& name);
  // Walks on until something is queued, the walk is done, or it needs a
  // listing.
  Got walk_on(WalkNodeRef* node);
  void enter(const WalkNodeRef& node);
  bool reopen_above(const WalkNodeRef& parent, const WalkNodeRef& child);
  // The children of a listed node take its place among those yet to list.
  void place_children(const WalkNodeRef& node);
  // A directory the walk passes over: nothing below it is listed or walked.
  void pass_over(const WalkNodeRef& node);
  // Whether an entry may be a file to process: not a directory nor anything
  // else the listing says is no ordinary file, nor the run's own output.
  bool is_candidate(const Directory& dir, const Entry& e) const;
  static Item file_item(const DirectoryRef& dir, Entry&& e, size_t pattern);
  // make_items(): the file items of `entries` that are candidates, for the
  // pattern `pattern`, moved onto the end of `*items`: a walked node's files,
  // or the queue itself, so that a listing of thousands is moved once.
  template <class Items>
  void make_items(const DirectoryRef& dir, std::vector<Entry>&& entries, size_t pattern,
                  Items* items) const;
  void queue_directory_error(int error, const std::string& shown);
  void fill(WalkNode& node, const DirectoryRef& dir, std::vector<Entry>& entries) const;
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

  // The ignore rules of the walk whose typed directory is `top`, where it is
  // inside a work tree, with the typed directory's path from the top.
  std::shared_ptr<const IgnoreRules> rules_for(const Directory& top, std::string* rel);

  platform::Platform& platform_;
  platform::FileSystem& fs_;
  Directories& directories_;
  const bool ignore_rules_;
  // The rules found for each typed directory so far, by device and inode.
  struct Found {
    std::shared_ptr<const IgnoreRules> rules;
    std::string rel;
  };
  std::map<std::pair<dev_t, ino_t>, Found> rules_found_;
  const std::vector<std::string> patterns_;
  const platform::StandardStreams own_output_;
  size_t pattern_ = 0;  // the next pattern to start
  std::deque<Item> queued_;

  // The walk in hand, if any.
  bool walking_ = false;
  size_t walk_pattern_ = 0;
  std::vector<Frame> frames_;                 // the walk's way down, the typed directory first
  std::set<std::pair<dev_t, ino_t>> walked_;  // each directory once per pattern
  size_t listed_ahead_ = 0;                   // listed and not yet entered
  const size_t most_listed_ahead_;
  // The directories known and not yet listed (or being listed), in the
  // walk's order: each node's children take its place once it is listed.
  std::list<WalkNodeRef> to_list_;
};

}  // namespace zt::engine
