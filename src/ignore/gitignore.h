// What git's ignore rules exclude from a walk of a work tree, judged by the
// rules alone (the index is asked by the walk: ignore/git_index.h), and where
// those rules come from.
// No I/O of its own: the walk reads the files and passes their contents in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zt::engine {

// The most bytes a rules file (a .gitignore, info/exclude, core.excludesFile)
// may have: a larger one is not read (EINVAL), so that a file of any size
// planted in a tree costs no memory.
inline constexpr std::size_t kMostRulesFileBytes = std::size_t{100} << 20;

// `IgnoreRules`: the rules of a work tree's ignore files. A `Level` is those
// in force in one directory (its .gitignore, and those above through
// `parent`); made once and never changed, so that threads listing several
// directories at once judge by their own. One thread going down and up a
// tree uses the stack instead (push, pop, excluded_by_stack).
class IgnoreRules {
 public:
  // core.ignoreCase: ASCII letters compared without regard to case.
  explicit IgnoreRules(bool ignore_case = false);

  // Rules that apply everywhere in the work tree, lowest precedence first:
  // core.excludesFile's content, then info/exclude's.
  void add_global(std::string_view content);

  struct Pattern {
    std::string text;             // without '!', the trailing '/' and a leading '/'
    std::uint32_t literal = 0;    // bytes at the start with no special meaning
    std::int16_t last_byte = -1;  // the byte a match must end with (folded), or -1
    std::string inner;            // bytes every match holds in a row (case as written)
    std::int16_t slashes = -1;    // the '/' every match holds, where that is fixed
    bool negative = false;
    bool directory_only = false;
    bool basename_only = false;  // no '/': matched against the name alone
    bool suffix = false;         // `*` then literal bytes: a match ends with them
    // The glob, compiled when the rule is read: the whole text for a
    // basename_only pattern, what follows `literal` for one with a '/'.
    bool glob_can_match =
        true;  // no bracket expression left open or naming no class, no lone '\' at the end
    std::uint64_t glob_stars = 0;  // for a glob shorter than 64 bytes, the offsets of its `*`
  };
  struct List {
    // Its directory's path from the top ("" for the top and the global
    // files): its components and bytes; the path itself is made from the
    // levels' names where a pattern with a '/' needs it.
    std::size_t depth = 0;
    std::size_t dir_size = 0;
    std::vector<Pattern> patterns;
    // For a long list: by the (folded) last byte of a name, the patterns
    // that may match it, the last first. Empty for a short list.
    std::vector<std::vector<std::uint32_t>> by_last_byte;
  };
  struct Level {
    // Null at the top of the work tree; emptied as a chain is freed.
    mutable std::shared_ptr<const Level> parent;
    std::string name;  // its path below the parent's directory, "" at the top
    List list;         // this directory's .gitignore
    // This level, or the nearest above it, whose .gitignore has rules (null
    // where none has): most directories have none, and a judgment deep in
    // a tree goes through those that have.
    const Level* with_rules = nullptr;
    // Frees the levels above that nothing else holds one by one: a walk's
    // deepest level may be the last of thousands to go.
    ~Level();
  };
  using LevelRef = std::shared_ptr<const Level>;

  // The level of the directory `name` (its name in the directory of
  // `parent`; null `parent` for the top) with `gitignore` the content of its
  // .gitignore (empty if none).
  LevelRef level(const LevelRef& parent, std::string_view name, std::string_view gitignore) const;

  // The entries of one directory judged one after another: its path from the
  // top is made once, at the first rule with a '/' that needs it, and not
  // for each entry.
  class InDirectory {
   public:
    explicit InDirectory(const Level* level) : level_(level) {}

   private:
    friend class IgnoreRules;
    const Level* level_;
    std::string path_;  // the directory's path from the top with its '/', then a name
    bool ready_ = false;
  };
  // Whether the entry `name` of the directory of `level` is excluded; a null
  // `level` judges by the global rules alone. Safe from several threads at
  // once, each with its own InDirectory.
  bool excluded(InDirectory& at, std::string_view name, bool is_directory) const;
  bool excluded(const Level* level, std::string_view name, bool is_directory) const {
    InDirectory at(level);
    return excluded(at, name, is_directory);
  }

  // The stack, for one thread; `dir` relative to the top, below the
  // directory last pushed.
  void push(std::string_view dir, std::string_view gitignore);
  void pop();
  // excluded() by the level last pushed (the global rules alone when none is).
  bool excluded_by_stack(std::string_view name, bool is_directory) const {
    return excluded(top().get(), name, is_directory);
  }
  // The level last pushed (null when none is).
  LevelRef top() const { return stack_.empty() ? nullptr : stack_.back(); }

  bool ignore_case() const { return ignore_case_; }
  std::size_t depth() const { return stack_.size(); }

 private:
  // What one entry is judged with: its name, its directory, and its path
  // relative to the top, made when a pattern with a '/' needs it.
  struct Entry {
    std::string_view name;
    InDirectory& at;
    bool path_ready = false;
  };
  // 1 excluded, 0 included again (a negative rule), -1 no rule of `list` says.
  int decide(const List& list, Entry& entry, bool is_directory) const;
  // The '/' in the path of the entry judged below the directory of `list`.
  static std::size_t slashes_below(const List& list, const Entry& entry);
  bool path_matches(const List& list, const Pattern& pattern, Entry& entry) const;

  bool ignore_case_;
  std::vector<List> globals_;    // lowest precedence first
  std::vector<LevelRef> stack_;  // the top first
};

// The rules of one ignore file, in the order written.
std::vector<IgnoreRules::Pattern> parse_ignore_file(std::string_view content, bool ignore_case);

// Whether `text` matches the glob `pattern` as git's ignore rules match: with
// `pathname`, `*`, `?` and brackets never match '/' and `**` between slashes
// matches any number of directories.
bool ignore_glob_match(std::string_view pattern, std::string_view text, bool pathname,
                       bool ignore_case);

// What the search for the work tree needs from the file system, so that a
// walk can answer it with descriptors. A directory is an int handle (-1 for
// none) that the caller closes.
class GitTreeAccess {
 public:
  struct Node {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool directory = false;
    bool regular = false;
    std::uint32_t owner = 0;  // the user id that owns it
  };
  virtual ~GitTreeAccess() = default;
  // `path` ("..", a name, a relative or an absolute path) opened as a directory.
  virtual int open_directory(int dir, const std::string& path) = 0;
  virtual void close_directory(int dir) = 0;
  // What `path` relative to `dir` is ("" for `dir` itself), links followed.
  virtual std::optional<Node> stat(int dir, const std::string& path) = 0;
  // What the entry `name` of `dir` is itself, a link not followed.
  virtual std::optional<Node> lstat(int dir, const std::string& name) = 0;
  // The absolute path of `dir`, every link resolved.
  virtual std::optional<std::string> absolute_path(int dir) = 0;
  // The user the run acts as (its effective user id).
  virtual std::uint32_t effective_uid() = 0;
  // The whole content of a file; `no_follow`: not when it is a symbolic link.
  virtual std::optional<std::string> read_file(int dir, const std::string& path,
                                               bool no_follow) = 0;
  // The same for a rules file, with why there is none: *error EINVAL where
  // it is larger than kMostRulesFileBytes, else 0 (none, or one that cannot
  // be read, is taken as no file).
  virtual std::optional<std::string> read_rules_file(int dir, const std::string& path,
                                                     bool no_follow, int* error) {
    *error = 0;
    return read_file(dir, path, no_follow);
  }
  // The same for a work tree's index (links followed), with why there is
  // none: *error 0 where it does not exist, else the error that kept it
  // from being read (EINVAL where it is larger than kMostRulesFileBytes).
  virtual std::optional<std::string> read_index(int dir, const std::string& path, int* error) {
    *error = 0;
    return read_file(dir, path, false);
  }
  // The name under which `dir` holds the directory `child`.
  virtual std::optional<std::string> name_of(int dir, const Node& child) = 0;
  virtual std::optional<std::string> environment(const std::string& name) = 0;
  // What `git config OPTIONS...` prints when run in `dir`, nullopt where it
  // fails or nothing is set.
  virtual std::optional<std::string> git_config(int dir,
                                                const std::vector<std::string>& options) = 0;
};

struct WorkTree {
  int top = -1;            // the directory that holds .git; the caller closes it
  std::string typed;       // the typed directory relative to the top, "" for the top
  std::string common_dir;  // the repository's common directory, relative to the top or absolute
  // Its own git directory (for a linked work tree or a submodule not the
  // common one: it holds the index), the same way.
  std::string git_dir;
};

// The work tree that holds `typed_dir` (it or a directory above it holds .git),
// looked for as git looks: upward, never into a directory of
// GIT_CEILING_DIRECTORIES, nor onto another file system unless
// GIT_DISCOVERY_ACROSS_FILESYSTEM. nullopt outside any, and for one that git
// would refuse as unsafe (its .git owned by another user, the top not listed
// in safe.directory): the search stops there too.
std::optional<WorkTree> find_work_tree(GitTreeAccess& fs, int typed_dir);

// The directories that GIT_CEILING_DIRECTORIES names, each as its device and
// inode: a search for the work tree never moves up into one. Only absolute
// entries count; those after an empty entry are not resolved, as git does
// not resolve them: they count only where they already are the directory's
// absolute path without a link (`.`, `..` and repeated or trailing slashes
// read as written). `dir` is where the stats are made from.
std::vector<GitTreeAccess::Node> ceiling_directories(GitTreeAccess& fs, int dir);

// Whether the work tree whose top is `top`, holding `.git`, is one git
// trusts: its `.git` entry (by lstat) belongs to the run's user or to root
// (for root, also to the user that SUDO_UID names), or safe.directory lists
// the top, as git's system, global or command-line settings say (`*` lists
// all; an empty value drops what came before; any other value is compared
// with the top's absolute path, byte for byte).
bool trusted_work_tree(GitTreeAccess& fs, int top);

// A rules file that load_ignore_rules could not take: the directory that
// holds it (relative to the top, "" for the top, or absolute) and why.
struct UnreadRulesFile {
  std::string dir;
  int error = 0;
};

// The rules in force in the typed directory: core.excludesFile and
// info/exclude, then the .gitignore files from the top down to it, pushed.
// A file that cannot be taken is left out, and added to `*unread` where
// that is given, in the order they are read.
IgnoreRules load_ignore_rules(GitTreeAccess& fs, const WorkTree& tree,
                              std::vector<UnreadRulesFile>* unread = nullptr);

}  // namespace zt::engine
