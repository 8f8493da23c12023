// git's ignore rules for a `**` walk: the glob, the lines of an ignore file,
// the precedence of the files, the search for the work tree (on a file system
// made up in memory, for the boundaries a test machine cannot make), and
// named cases on real repositories, the files a `**/*` run of the built zt
// changes against what is expected and against git.
// tests/ignore/differential.py compares random rule sets with git.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ignore/gitignore.h"
#include "test_support.h"

namespace zt::engine {
namespace {

// Each row calls ignore_glob_match once and compares its bool result. With pathname set, the
// wildcards and brackets tried here stop at '/', which is why `*` fails on "a/b" with it and
// matches without it. Most rows fix one boundary of the syntax, and often the row beside it shows
// the other side of that boundary.
TEST(IgnoreGlob, GitsGlobSyntax) {
  struct Case {
    std::string pattern;
    std::string text;
    // The rows are filled by position, and three bools stand side by side in them: pathname, fold,
    // then the expected result. Swapping two of them still compiles and silently tests something
    // else.
    bool pathname;
    bool fold;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.c", "a.c", true, false, true},
      {"*", "a/b", true, false, false},  // with pathname, `*` stops at '/'
      {"*", "a/b", false, false, true},
      {"?", "/", true, false, false},
      {"a/*/c", "a/b/c", true, false, true},
      {"a/*/c", "a/b/x/c", true, false, false},
      {"a/**/b", "a/b", true, false, true},  // `**/` may match no directory
      {"a/**/b", "a/x/y/b", true, false, true},
      {"a/**/b", "a/xb", true, false, false},
      {"**/b", "b", true, false, true},
      {"**/b", "x/y/b", true, false, true},
      {"a/**", "a/x/y", true, false, true},
      {"a/**", "a", true, false, false},    // everything inside, not the directory itself
      {"a**b", "a/b", true, false, false},  // not between slashes: a plain `*`
      {"a/***/b", "a/x/y/b", true, false, true},
      {"**", "a/b/c", true, false, true},
      {"[ab]", "b", true, false, true},
      {"[!ab]", "c", true, false, true},
      {"[^ab]", "a", true, false, false},
      {"[a-c]", "b", true, false, true},
      {"[-a]", "-", true, false, true},  // '-' first or last stands for itself
      {"[a-]", "-", true, false, true},
      {"[]a]", "]", true, false, true},  // ']' first is a member
      {"[!]]", "]", true, false, false},
      {"[a-c-e]", "-", true, false, true},
      {"[/]", "/", true, false, false},  // a bracket never matches '/' with pathname
      {"[[:digit:]x]", "7", true, false, true},
      {"[[:space:]]", "\t", true, false, true},
      {"[[:space:]]", "\v", true, false, false},  // git's space: tab, LF, CR, space
      {"[[:punct:]]", "_", true, false, true},
      {"[[:alpha]", "a", true, false, true},    // no closing ":]": a plain '[' and letters
      {"[[:nope:]]", "n", true, false, false},  // no such class: matches nothing
      {"[ab", "a", true, false, false},         // not closed: matches nothing
      {"x[ab", "y", true, false, false},
      {"\\*", "*", true, false, true},
      {"\\*", "a", true, false, false},
      {"\\a", "a", true, false, true},
      {"a\\", "a\\", true, false, false},  // a backslash at the end matches nothing
      {"a\\ ", "a ", true, false, true},
      {"*.C", "x.c", true, true, true},
      {"*.C", "x.c", true, false, false},
      {"[A-Z]", "q", true, true, true},
      {"[[:upper:]]", "q", true, true, true},
      // Under ignoreCase git lowers the name, but not what a bracket or an
      // escape holds: these match neither case.
      {"[X]", "x", true, true, false},
      {"[X]", "X", true, true, false},
      {"\\X", "X", true, true, false},
      {"*a*b*c*", "xaxbxcx", true, false, true},
      {"*a*b*c*", "xaxcxbx", true, false, false},
      {"*/b", "a/x/b", true, false, false},
  };
  // EXPECT rather than ASSERT, so a failing row does not hide the ones after it. The message
  // prints the flags as well, since the same pattern and text appear in rows that differ only in a
  // flag.
  for (const Case& c : cases) {
    EXPECT_EQ(ignore_glob_match(c.pattern, c.text, c.pathname, c.fold), c.matches)
        << "pattern '" << c.pattern << "' text '" << c.text << "' pathname " << c.pathname
        << " ignoreCase " << c.fold;
  }
}

// One .gitignore at the top: the reading of its lines.
TEST(IgnoreFile, LinesAsGitReadsThem) {
  // The name is judged as an entry of the directory that holds the ignore file. The directory flag
  // matters for a pattern that ends in '/': "d/" excludes the directory d but not a file called d.
  struct Case {
    std::string gitignore;
    std::string name;
    bool directory;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"", "a", false, false},
      {"\n\n", "a", false, false},
      {"#a", "#a", false, false},  // a comment
      {"\\#a", "#a", false, true},
      {" #a", " #a", false, true},  // only a '#' that begins the line
      {"a  ", "a", false, true},    // trailing spaces dropped
      {"a\\ ", "a ", false, true},  // unless escaped
      {"a\\ ", "a", false, false},
      {"a \\ ", "a  ", false, true},
      {"a\t", "a", false, false},   // a tab is kept
      {"a\r\n", "a", false, true},  // CRLF lines
      {"\xEF\xBB\xBF"
       "a",
       "a", false, true},          // a byte order mark
      {"a\nb", "b", false, true},  // the last line without a newline
      {"!a", "a", false, false},
      {"a\n!a", "a", false, false},  // the later rule wins
      {"!a\na", "a", false, true},
      {"\\!a", "!a", false, true},
      {"d/", "d", true, true},  // directories only
      {"d/", "d", false, false},
      {"*.o\n!keep.o", "keep.o", false, false},
      {"*.o\n!keep.o", "x.o", false, true},
      {"/", "a", true, false},
      {"!", "a", false, false},
      {"a\\", "a", false, false},
  };
  for (const Case& c : cases) {
    // Fresh rules for each row, so nothing carries over from the row before. The "" pushed is the
    // top directory, and excluded_by_stack judges the name in the directory pushed last, here that
    // same top.
    IgnoreRules rules;
    rules.push("", c.gitignore);
    EXPECT_EQ(rules.excluded_by_stack(c.name, c.directory), c.excluded)
        << "rules '" << c.gitignore << "' name '" << c.name << "' directory " << c.directory;
  }
}

// Where a pattern applies, and which file wins.
TEST(IgnoreRules, AnchoringAndPrecedence) {
  // The dir is written from the top with no slash at either end, "" being the top itself. A row
  // lists every directory on the way down, even one with an empty ignore file, because the last
  // level is what places the entry: name "x" under a last level "a/b" is judged as a/b/x.
  struct Level {
    std::string dir;
    std::string gitignore;
  };
  struct Case {
    std::string excludes_file;  // core.excludesFile
    std::string info_exclude;
    std::vector<Level> levels;  // the top first; the entry is in the last
    std::string name;
    bool directory;
    bool excluded;
  };
  const std::vector<Case> cases = {
      // A pattern without '/' matches at any depth.
      {"", "", {{"", "x"}, {"a", ""}, {"a/b", ""}}, "x", false, true},
      // A leading or middle '/' anchors it to its file's directory.
      {"", "", {{"", "/x"}, {"a", ""}}, "x", false, false},
      {"", "", {{"", "/x"}, {"a", ""}}, "x", false, false},
      {"", "", {{"", "a/x"}, {"a", ""}}, "x", false, true},
      {"", "", {{"", "a/x"}, {"a", ""}, {"a/a", ""}}, "x", false, false},
      {"", "", {{"", ""}, {"a", "/x"}}, "x", false, true},
      {"", "", {{"", ""}, {"a", "b/x"}, {"a/b", ""}}, "x", false, true},
      {"", "", {{"", "*/x"}, {"a", ""}, {"a/b", ""}}, "x", false, false},
      {"", "", {{"", "**/b/x"}, {"a", ""}, {"a/b", ""}}, "x", false, true},
      {"", "", {{"", "a/**/x"}, {"a", ""}, {"a/b", ""}}, "x", false, true},
      {"", "", {{"", "a/b/**"}, {"a", ""}, {"a/b", ""}}, "x", false, true},
      // What follows a pattern's literal start is matched as a pattern of its
      // own, so git takes the `**` of "a/b**/x" as one that begins it.
      {"", "", {{"", "a/b**/x"}, {"a", ""}, {"a/bc", ""}, {"a/bc/d", ""}}, "x", false, true},
      {"", "", {{"", "a/b**/x"}, {"a", ""}}, "bx", false, true},
      // The deeper .gitignore wins over the higher one.
      {"", "", {{"", "!x"}, {"a", "x"}}, "x", false, true},
      {"", "", {{"", "x"}, {"a", "!x"}}, "x", false, false},
      // .gitignore files over info/exclude over core.excludesFile.
      {"x", "", {{"", ""}}, "x", false, true},
      {"", "x", {{"", ""}}, "x", false, true},
      {"x", "!x", {{"", ""}}, "x", false, false},
      {"!x", "x", {{"", ""}}, "x", false, true},
      {"", "x", {{"", "!x"}}, "x", false, false},
      {"", "!x", {{"", "x"}}, "x", false, true},
      {"", "a/x", {{"", ""}, {"a", ""}}, "x", false, true},  // anchored at the top
  };
  for (const Case& c : cases) {
    IgnoreRules rules;
    // The order of these calls is the precedence, lowest first: core.excludesFile, then
    // info/exclude, then the levels from the top down. With excludesFile "x" and info/exclude "!x"
    // the later one decides and x is kept. Exchanging the two add_global calls would turn that row
    // around.
    rules.add_global(c.excludes_file);
    rules.add_global(c.info_exclude);
    for (const Level& l : c.levels) rules.push(l.dir, l.gitignore);
    // Built for the failure message alone. It lists each level's directory and rules, since the
    // row's outcome depends on all of them together.
    std::string where;
    for (const Level& l : c.levels) where += " [" + l.dir + ": " + l.gitignore + "]";
    EXPECT_EQ(rules.excluded_by_stack(c.name, c.directory), c.excluded)
        << "excludesFile '" << c.excludes_file << "' info/exclude '" << c.info_exclude << "'"
        << where << " name '" << c.name << "'";
  }
}

// Walks down two levels and back up, to show that a pushed file's rules last exactly as long as
// its directory is on the stack. Both what a deeper file excludes and what it takes back must
// vanish with its pop.
TEST(IgnoreRules, PopReturnsToTheParentsRules) {
  IgnoreRules rules;
  rules.push("", "top.o");
  rules.push("a", "*.o\n/here");
  EXPECT_TRUE(rules.excluded_by_stack("x.o", false));
  EXPECT_TRUE(rules.excluded_by_stack("here", false));
  // The deepest file takes x.o back from the "*.o" of a/, so the same name that was excluded a
  // moment ago is now kept. Nothing in a/ itself has changed.
  rules.push("a/b", "!x.o");
  EXPECT_FALSE(rules.excluded_by_stack("x.o", false));
  EXPECT_FALSE(rules.excluded_by_stack("here", false));  // anchored to a/, not a/b/
  // The first pop leaves a/b and the second leaves a, so only the top's "top.o" remains. x.o is
  // then kept because no rule names it, not because of "!x.o", which went with the first pop.
  rules.pop();
  rules.pop();
  EXPECT_FALSE(rules.excluded_by_stack("x.o", false));
  EXPECT_FALSE(rules.excluded_by_stack("here", false));
  EXPECT_TRUE(rules.excluded_by_stack("top.o", false));
  EXPECT_EQ(rules.depth(), 1u);
}

TEST(IgnoreRules, IgnoreCase) {
  IgnoreRules rules(true);
  rules.push("", "*.O\nBuild/\n/Docs/x");
  // The directory is pushed as "docs" while the pattern says "/Docs/x", so the match has to ignore
  // case in the directory part of the path as well as in the name X.
  rules.push("docs", "");
  EXPECT_TRUE(rules.excluded_by_stack("a.o", false));
  EXPECT_TRUE(rules.excluded_by_stack("X", false));
  // Back at the top, where "Build/" is tested against BUILD. The entry must be passed as a
  // directory, since the pattern's trailing slash limits it to directories.
  rules.pop();
  EXPECT_TRUE(rules.excluded_by_stack("BUILD", true));
  // Rules made with no argument compare case exactly. The same "*.O" no longer matches a.o, which
  // shows that the matches above come from the flag.
  IgnoreRules exact;
  exact.push("", "*.O");
  EXPECT_FALSE(exact.excluded_by_stack("a.o", false));
}

// A long list is looked up by the last byte of the name: the patterns that
// end in a wildcard or a bracket must still be tried for every name.
TEST(IgnoreRules, LongListsKeepEveryPattern) {
  // Forty plain names that all end in 'x' make the list long. None of them helps a name such as
  // a.c, whose pattern "*.[ch]" ends in ']', so a lookup that took only patterns with the name's
  // own last byte would lose it.
  std::string many;
  for (int i = 0; i < 40; ++i) many += "name" + std::to_string(i) + ".x\n";
  IgnoreRules rules;
  // The order matters: "!name7.x" comes after the forty names, so it wins over "name7.x" as the
  // later rule. "d?" stands last, after the long run, and "log*" before it, so wildcards are
  // covered on both sides.
  rules.push("", "*.[ch]\nlog*\n" + many + "!name7.x\nd?\n");
  EXPECT_TRUE(rules.excluded_by_stack("a.c", false));
  EXPECT_TRUE(rules.excluded_by_stack("logfile", false));
  EXPECT_TRUE(rules.excluded_by_stack("name39.x", false));
  EXPECT_FALSE(rules.excluded_by_stack("name7.x", false));
  EXPECT_TRUE(rules.excluded_by_stack("dz", false));
  EXPECT_FALSE(rules.excluded_by_stack("other", false));
}

// A file system in memory: paths with the device they are on.
class MemoryTree final : public GitTreeAccess {
 public:
  // The owner defaults to 0, which is root. A repository in this tree is therefore accepted
  // whoever runs, unless a case gives its .git another owner.
  struct Item {
    std::uint64_t device = 1;
    bool directory = true;
    std::string content;
    std::uint32_t owner = 0;
  };
  std::map<std::string, Item> items;  // absolute paths, "/" the root
  std::map<std::string, std::string> env;
  // A handle is an index into this vector and plays the part of a file descriptor. Slots are not
  // reused after closing, so a handle keeps its meaning for the life of the tree and a leaked one
  // can be counted at the end.
  std::vector<std::string> handles;  // what each handle opened; "" once closed
  std::uint32_t euid = 1000;
  // What `git config` prints, by the directory it runs in; the options of
  // each run, in turn.
  std::map<std::string, std::string> config_output;
  std::vector<std::pair<std::string, std::vector<std::string>>> config_runs;
  // The absolute paths that a directory's own path resolves to (a link on
  // the way); by default its own.
  std::map<std::string, std::string> real_paths;

  // Replaces the whole item at that path, so an owner set earlier falls back to 0. Owners must be
  // set after the directories and files are made.
  void dir(const std::string& path, std::uint64_t device = 1) { items[path] = {device, true, ""}; }
  // A new file takes the device of its parent directory. Where the parent was not added yet, the
  // lookup creates it as a directory on device 1, so a directory on another device must be added
  // before the files in it.
  void file(const std::string& path, const std::string& content) {
    items[path] = {items[parent(path)].device, false, content};
  }
  // HEAD, objects and refs together make a directory count as a repository in these tests. A bare
  // dir() on a .git path makes the opposite case, a directory of that name which the search passes
  // by.
  void repository(const std::string& git_dir) {
    dir(git_dir);
    file(git_dir + "/HEAD", "ref: refs/heads/main\n");
    dir(git_dir + "/objects");
    dir(git_dir + "/refs");
  }
  std::size_t open_handles() const {
    std::size_t n = 0;
    for (const std::string& h : handles) n += h.empty() ? 0 : 1;
    return n;
  }
  // Hands out a handle without looking the path up, so a test can start from a typed directory it
  // has not entered in items. The handle counts as open until close_directory is called on it.
  int handle(const std::string& path) {
    handles.push_back(path);
    return static_cast<int>(handles.size() - 1);
  }

  // Resolves the path against the handle and gives -1 both for a path that does not exist and for
  // one that is a file, without using up a handle.
  int open_directory(int d, const std::string& path) override {
    const std::string p = resolve(d, path);
    const auto it = items.find(p);
    if (it == items.end() || !it->second.directory) return -1;
    return handle(p);
  }
  void close_directory(int d) override { handles.at(static_cast<std::size_t>(d)).clear(); }
  // The inode is the hash of the resolved path, so the same directory gives the same inode however
  // it was reached, for instance by ".." from below. The owner is not filled in here; lstat adds
  // it.
  std::optional<Node> stat(int d, const std::string& path) override {
    const std::string p = resolve(d, path);
    const auto it = items.find(p);
    if (it == items.end()) return std::nullopt;
    return Node{it->second.device, std::hash<std::string>()(p), it->second.directory,
                !it->second.directory};
  }
  // The tree holds no symbolic links as items, so this is stat with the owner added. The at()
  // cannot throw, since stat has just found the same resolved path.
  std::optional<Node> lstat(int d, const std::string& name) override {
    const std::optional<Node> n = stat(d, name);
    if (!n) return n;
    Node with_owner = *n;
    with_owner.owner = items.at(resolve(d, name)).owner;
    return with_owner;
  }
  // The one method that consults real_paths. Opening, reading and git_config go on using the
  // handle's own path, so a case can make a directory resolve elsewhere without moving any files.
  std::optional<std::string> absolute_path(int d) override {
    const std::string& p = handles.at(static_cast<std::size_t>(d));
    const auto it = real_paths.find(p);
    return it == real_paths.end() ? p : it->second;
  }
  std::uint32_t effective_uid() override { return euid; }
  std::optional<std::string> read_file(int d, const std::string& path, bool) override {
    const auto it = items.find(resolve(d, path));
    if (it == items.end() || it->second.directory) return std::nullopt;
    return it->second.content;
  }
  // Finds a directory's name in its parent by comparing inodes among the direct children, the way
  // back from a ".." to the name it came from. With base "/w" and the node of /w/a it gives "a".
  // The root is skipped because parent("/") is "/" again, which would make it its own child.
  std::optional<std::string> name_of(int d, const Node& child) override {
    const std::string base = handles.at(static_cast<std::size_t>(d));
    for (const auto& [p, item] : items) {
      if (p != "/" && parent(p) == base && std::hash<std::string>()(p) == child.inode) {
        return p.substr(p.rfind('/') + 1);
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> environment(const std::string& name) override {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> git_config(int d, const std::vector<std::string>& options) override {
    // Recorded before the output is looked up, so a run that gets no answer is still seen by the
    // test that checks when git is asked.
    config_runs.emplace_back(handles.at(static_cast<std::size_t>(d)), options);
    const auto it = config_output.find(handles.at(static_cast<std::size_t>(d)));
    if (it == config_output.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Expects an absolute path. "/w/a" gives "/w", while "/w" and "/" both give "/", so going up
  // from the root stays at the root.
  static std::string parent(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    return slash == 0 ? "/" : p.substr(0, slash);
  }
  // Works on the text alone: ".." drops the last component, and empty parts and "." are skipped.
  // From the handle /super/sub, "../.git/modules/sub" becomes /super, then /super/.git, and ends
  // as /super/.git/modules/sub. An absolute path ignores the handle and starts from "/". An empty
  // path gives the handle's own path.
  std::string resolve(int d, const std::string& path) const {
    std::string p = path.rfind('/', 0) == 0 ? "/" : handles.at(static_cast<std::size_t>(d));
    std::size_t i = 0;
    while (i <= path.size()) {
      const std::size_t end = std::min(path.find('/', i), path.size());
      const std::string part = path.substr(i, end - i);
      if (part == "..") {
        p = parent(p);
      } else if (!part.empty() && part != ".") {
        // The root already ends in a slash. Adding another would make "//w", which is no key in
        // items.
        if (p != "/") p += '/';
        p += part;
      }
      i = end + 1;
    }
    return p;
  }
};

TEST(FindWorkTree, WhereTheSearchStopsAndWhatItFinds) {
  // make builds on a tree that holds nothing but "/". typed_below_top leads from the top to the
  // typed directory and is empty when they are the same. common_dir is compared as text, with any
  // ".." still in it, so a linked work tree expects "/main/.git/worktrees/wt/../.." rather than
  // "/main/.git".
  struct Case {
    std::string what;
    std::function<void(MemoryTree&)> make;
    std::string typed;
    std::optional<std::string> top;  // nullopt: no work tree
    std::string typed_below_top;
    std::string common_dir;
  };
  const std::vector<Case> cases = {
      {"a repository above",
       [](MemoryTree& t) { t.dir("/w"), t.repository("/w/.git"), t.dir("/w/a"), t.dir("/w/a/b"); },
       "/w/a/b", "/w", "a/b", ".git"},
      {"the typed directory is the top",
       [](MemoryTree& t) { t.dir("/w"), t.repository("/w/.git"); }, "/w", "/w", "", ".git"},
      {"no repository up to the root", [](MemoryTree& t) { t.dir("/w"), t.dir("/w/a"); }, "/w/a",
       std::nullopt, "", ""},
      {"a .git directory that is no repository is passed",
       [](MemoryTree& t) {
         // The nearer .git is an empty directory, with no HEAD, objects or refs, so it does not
         // end the search and the repository in /w is found.
         t.dir("/w"), t.repository("/w/.git"), t.dir("/w/a"), t.dir("/w/a/.git");
       },
       "/w/a", "/w", "a", ".git"},
      {"another file system above is not searched",
       [](MemoryTree& t) { t.repository("/.git"), t.dir("/mnt", 2), t.dir("/mnt/x", 2); }, "/mnt/x",
       std::nullopt, "", ""},
      {"unless GIT_DISCOVERY_ACROSS_FILESYSTEM",
       [](MemoryTree& t) {
         // The root is on device 1 and /mnt on device 2, the same layout as the case before. Only
         // the variable differs, and with it the search crosses from /mnt to "/" and finds the
         // repository there.
         t.repository("/.git"), t.dir("/mnt", 2), t.dir("/mnt/x", 2);
         t.env["GIT_DISCOVERY_ACROSS_FILESYSTEM"] = "true";
       },
       "/mnt/x", "/", "mnt/x", ".git"},
      {"a linked work tree: gitdir, its commondir",
       [](MemoryTree& t) {
         // The work tree's own git directory has a HEAD and a commondir but no objects or refs;
         // those are in /main/.git. The commondir's "../.." is joined to the gitdir once its
         // newline is dropped, and two steps up from /main/.git/worktrees/wt is /main/.git.
         t.dir("/main"), t.repository("/main/.git"), t.dir("/main/.git/worktrees");
         t.dir("/main/.git/worktrees/wt");
         t.file("/main/.git/worktrees/wt/HEAD", "ref: refs/heads/wt\n");
         t.file("/main/.git/worktrees/wt/commondir", "../..\n");
         t.dir("/wt"), t.file("/wt/.git", "gitdir: /main/.git/worktrees/wt\n"), t.dir("/wt/s");
       },
       "/wt/s", "/wt", "s", "/main/.git/worktrees/wt/../.."},
      {"a submodule: a relative gitdir",
       [](MemoryTree& t) {
         // The gitdir is relative to the directory holding the .git file, not to the git directory
         // it names. There is no commondir file, so the gitdir itself is the common directory.
         // /super is a repository too, but the nearer one is the answer.
         t.dir("/super"), t.repository("/super/.git"), t.dir("/super/.git/modules");
         t.repository("/super/.git/modules/sub");
         t.dir("/super/sub"), t.file("/super/sub/.git", "gitdir: ../.git/modules/sub\n");
       },
       "/super/sub", "/super/sub", "", "../.git/modules/sub"},
      {"a .git file that names no repository stops the search",
       [](MemoryTree& t) {
         // /w holds a good repository, yet nothing is found. A .git file that leads nowhere ends
         // the search, unlike a .git directory that is no repository, which is passed by.
         t.dir("/w"), t.repository("/w/.git"), t.dir("/w/a");
         t.file("/w/a/.git", "gitdir: /nowhere\n");
       },
       "/w/a", std::nullopt, "", ""},
      {"inside a repository's own directory",
       [](MemoryTree& t) { t.dir("/w"), t.repository("/w/.git"); }, "/w/.git/refs", std::nullopt,
       "", ""},
  };
  for (const Case& c : cases) {
    MemoryTree t;
    t.dir("/");
    c.make(t);
    const int typed = t.handle(c.typed);
    const std::optional<WorkTree> found = find_work_tree(t, typed);
    // ASSERT, because the block below dereferences both optionals and relies on their agreeing.
    ASSERT_EQ(found.has_value(), c.top.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(t.handles.at(static_cast<std::size_t>(found->top)), *c.top) << c.what;
      EXPECT_EQ(found->typed, c.typed_below_top) << c.what;
      EXPECT_EQ(found->common_dir, c.common_dir) << c.what;
      // The top comes back as an open handle that the caller owns. It and the typed handle must
      // both be closed here, or the count below would blame find_work_tree for them.
      t.close_directory(found->top);
    }
    t.close_directory(typed);
    EXPECT_EQ(t.open_handles(), 0u) << c.what << ": every directory opened is closed";
  }
}

// Whose repository is trusted, and how far GIT_CEILING_DIRECTORIES lets the
// search go: the fake's user is 1000; /w holds a repository, typed /w/a/b.
TEST(FindWorkTree, WhoseRepositoryIsTrustedAndWhereTheCeilingsStop) {
  // The search starts in /w/a/b and goes up through /w/a to /w. A ceiling names a directory that
  // is not looked in when the search comes up to it: "/w/a" stops it before /w, "/w" keeps /w
  // itself from being looked in, and "/" lies above the repository and changes nothing.
  struct Case {
    std::string what;
    std::function<void(MemoryTree&)> make;
    std::optional<std::string> top;  // nullopt: no work tree
  };
  // Changes an item that exists already; at() throws for a path the case or the common setup did
  // not make, so a misspelt path fails loudly.
  const auto owner = [](MemoryTree& t, const std::string& path, std::uint32_t uid) {
    t.items.at(path).owner = uid;
  };
  // Sets what git prints when it runs in /w: a scope and a value in turn, each ended by a NUL.
  // "global\0/x\0command\0/w\0" reads as global with /x, then command with /w.
  const auto safe = [](MemoryTree& t, const std::string& printed) {
    t.config_output["/w"] = printed;
  };
  using namespace std::string_literals;
  // The printed settings need the s suffix, because a plain literal would be cut at its first NUL
  // when turned into a string. A value that begins with a digit from 0 to 7 could not directly
  // follow a \0 either, since the digit would become part of the escape.
  const std::vector<Case> cases = {
      {"the run's own", [&](MemoryTree& t) { owner(t, "/w/.git", 1000); }, "/w"},
      {"root's", [&](MemoryTree& t) { owner(t, "/w/.git", 0); }, "/w"},
      {"another user's", [&](MemoryTree& t) { owner(t, "/w/.git", 1001); }, std::nullopt},
      {"another user's: the search goes no further up",
       [&](MemoryTree& t) {
         // /w/.git is still root's and would be accepted. That nothing is found shows that the
         // refusal in /w/a ends the search instead of sending it further up.
         t.repository("/w/a/.git");
         owner(t, "/w/a/.git", 1001);
       },
       std::nullopt},
      {"another user's .git file of a linked work tree",
       [&](MemoryTree& t) {
         // The store belongs to the run's user and the .git file that points to it does not. The
         // refusal comes from the owner of the .git file, even though the git directory it names
         // would pass.
         t.repository("/store");
         t.dir("/w/a/c");
         t.file("/w/a/.git", "gitdir: /store\n");
         owner(t, "/w/a/.git", 1001);
         owner(t, "/store", 1000);
       },
       std::nullopt},
      {"only the owner counts, not what its files hold",
       [&](MemoryTree& t) {
         owner(t, "/w/.git", 1001);
         owner(t, "/w/.git/HEAD", 1000);
       },
       std::nullopt},
      {"root's run: the user SUDO_UID names",
       [&](MemoryTree& t) {
         t.euid = 0, t.env["SUDO_UID"] = "1001";
         owner(t, "/w/.git", 1001);
       },
       "/w"},
      {"root's run: SUDO_UID names another",
       [&](MemoryTree& t) {
         t.euid = 0, t.env["SUDO_UID"] = "1002";
         owner(t, "/w/.git", 1001);
       },
       std::nullopt},
      {"root's run: SUDO_UID that is no number",
       [&](MemoryTree& t) {
         // The whole value must be a number. Reading the leading digits alone would give 1001, the
         // owner of the repository, and accept it.
         t.euid = 0, t.env["SUDO_UID"] = "1001x";
         owner(t, "/w/.git", 1001);
       },
       std::nullopt},
      {"SUDO_UID counts for root only",
       [&](MemoryTree& t) {
         // The run's user is 1000 here, not root, so the variable is not consulted, although it
         // names exactly the repository's owner.
         t.env["SUDO_UID"] = "1001";
         owner(t, "/w/.git", 1001);
       },
       std::nullopt},
      {"safe.directory in the global settings",
       [&](MemoryTree& t) { owner(t, "/w/.git", 1001), safe(t, "global\0/w\0"s); }, "/w"},
      {"safe.directory * in the system settings",
       [&](MemoryTree& t) { owner(t, "/w/.git", 1001), safe(t, "system\0*\0"s); }, "/w"},
      {"safe.directory on the command line, after another value",
       [&](MemoryTree& t) { owner(t, "/w/.git", 1001), safe(t, "global\0/x\0command\0/w\0"s); },
       "/w"},
      {"safe.directory in the repository's own settings",
       [&](MemoryTree& t) { owner(t, "/w/.git", 1001), safe(t, "local\0*\0worktree\0/w\0"s); },
       std::nullopt},
      {"an empty value drops what came before",
       [&](MemoryTree& t) { owner(t, "/w/.git", 1001), safe(t, "system\0*\0global\0\0"s); },
       std::nullopt},
      {"and what comes after counts",
       [&](MemoryTree& t) { owner(t, "/w/.git", 1001), safe(t, "system\0\0global\0*\0"s); }, "/w"},
      {"compared byte for byte: a trailing slash",
       [&](MemoryTree& t) { owner(t, "/w/.git", 1001), safe(t, "global\0/w/\0"s); }, std::nullopt},
      {"compared byte for byte: no pattern below a directory",
       [&](MemoryTree& t) { owner(t, "/w/.git", 1001), safe(t, "global\0/*\0"s); }, std::nullopt},
      {"compared with the top's path, its links resolved",
       [&](MemoryTree& t) {
         // The settings list /w, but the top's path resolves to /real/w, so the two differ and the
         // entry does not count. The next case lists the resolved path and is accepted.
         owner(t, "/w/.git", 1001), safe(t, "global\0/w\0"s);
         t.real_paths["/w"] = "/real/w";
       },
       std::nullopt},
      {"the resolved path listed",
       [&](MemoryTree& t) {
         owner(t, "/w/.git", 1001), safe(t, "global\0/real/w\0"s);
         t.real_paths["/w"] = "/real/w";
       },
       "/w"},
      {"a ceiling above the top", [](MemoryTree& t) { t.env["GIT_CEILING_DIRECTORIES"] = "/"; },
       "/w"},
      {"a ceiling at the top", [](MemoryTree& t) { t.env["GIT_CEILING_DIRECTORIES"] = "/w"; },
       std::nullopt},
      {"a ceiling between", [](MemoryTree& t) { t.env["GIT_CEILING_DIRECTORIES"] = "/x:/w/a"; },
       std::nullopt},
      {"a ceiling at the typed directory: it is still searched from",
       [](MemoryTree& t) { t.env["GIT_CEILING_DIRECTORIES"] = "/w/a/b"; }, "/w"},
      {"a relative ceiling counts for nothing",
       [](MemoryTree& t) { t.env["GIT_CEILING_DIRECTORIES"] = "w:w/a"; }, "/w"},
      {"a ceiling resolved: .. and a trailing slash",
       [](MemoryTree& t) { t.env["GIT_CEILING_DIRECTORIES"] = "/w/a/b/../"; }, std::nullopt},
      {"after an empty entry: as written, its slashes read as git reads them",
       [](MemoryTree& t) { t.env["GIT_CEILING_DIRECTORIES"] = "::/w//a/./"; }, std::nullopt},
      {"after an empty entry: not where it goes through a link",
       [](MemoryTree& t) {
         // The link makes /w/a resolve to /real/w/a. An entry after an empty one is kept as
         // written, so it names a different path than the directory has, and the search goes on to
         // /w. In the case below, the entry stands before the empty one, is resolved, and stops
         // the search.
         t.env["GIT_CEILING_DIRECTORIES"] = ":/w/a";
         t.real_paths["/w/a"] = "/real/w/a";
       },
       "/w"},
      {"before an empty entry: resolved",
       [](MemoryTree& t) {
         t.env["GIT_CEILING_DIRECTORIES"] = "/w/a:";
         t.real_paths["/w/a"] = "/real/w/a";
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryTree t;
    t.dir("/");
    t.dir("/w"), t.repository("/w/.git"), t.dir("/w/a"), t.dir("/w/a/b");
    // Runs after the common tree is built, since the cases change the owners of items that must be
    // there already. Where a case leaves the owner alone, /w/.git is root's.
    c.make(t);
    const int typed = t.handle("/w/a/b");
    const std::optional<WorkTree> found = find_work_tree(t, typed);
    ASSERT_EQ(found.has_value(), c.top.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(t.handles.at(static_cast<std::size_t>(found->top)), *c.top) << c.what;
      t.close_directory(found->top);
    }
    // safe.directory is asked only of a repository not the run's, and of
    // the settings as git reads them with their scopes.
    for (const auto& [where, run] : t.config_runs) {
      // The expected rule worked out afresh from the fake's state: git may be asked only where the
      // .git belongs neither to the run's user, nor to root, nor to the user SUDO_UID names in
      // root's run. A case accepted by its owner should leave config_runs empty, and this loop
      // then checks nothing.
      const std::uint32_t by = t.items.at(where + "/.git").owner;
      const bool sudo = t.euid == 0 && t.env["SUDO_UID"] == std::to_string(by);
      EXPECT_TRUE(by != t.euid && by != 0 && !sudo)
          << c.what << ": git asked in " << where << ", whose .git is the run's";
      // The arguments are compared in full and in order. The scope is what lets a value from the
      // repository's own settings be told from one in the user's, and -z keeps a path with a
      // newline in it whole.
      EXPECT_EQ(run, (std::vector<std::string>{"-z", "--type=path", "--show-scope", "--get-all",
                                               "safe.directory"}))
          << c.what;
    }
    t.close_directory(typed);
    EXPECT_EQ(t.open_handles(), 0u) << c.what << ": every directory opened is closed";
  }
}

TEST(LoadIgnoreRules, TheFilesFromTheTopDownToTheTypedDirectory) {
  MemoryTree t;
  t.dir("/");
  t.dir("/home");
  t.file("/home/.config", "");
  t.dir("/home/.config");
  t.dir("/home/.config/git");
  // Neither XDG_CONFIG_HOME nor a git config answer is set in this tree, so the default excludes
  // file is looked for under HOME, in .config/git/ignore.
  t.file("/home/.config/git/ignore", "from-home\n");
  t.dir("/w");
  t.repository("/w/.git");
  t.dir("/w/.git/info");
  t.file("/w/.git/info/exclude", "from-info\n");
  // The second pattern is anchored through a/, so it applies to an entry of a/ alone. It is what
  // tells below whether the rules judge from the right directory.
  t.file("/w/.gitignore", "from-top\n/a/anchored\n");
  t.dir("/w/a");
  t.file("/w/a/.gitignore", "from-a\n!from-info\n");
  t.dir("/w/a/b");
  t.env["HOME"] = "/home";
  const int typed = t.handle("/w/a/b");
  const std::optional<WorkTree> tree = find_work_tree(t, typed);
  ASSERT_TRUE(tree);
  IgnoreRules rules = load_ignore_rules(t, *tree);
  // a/b has no .gitignore and still takes a level. Without it, names would be judged as if they
  // lay in a/, and one pop would go up too far.
  EXPECT_EQ(rules.depth(), 3u);  // the top, a, a/b
  for (const char* name : {"from-home", "from-top", "from-a"}) {
    EXPECT_TRUE(rules.excluded_by_stack(name, false)) << name;
  }
  EXPECT_FALSE(rules.excluded_by_stack("from-info", false));  // a/.gitignore takes it back
  EXPECT_FALSE(rules.excluded_by_stack("anchored", false));   // it is a/anchored, not a/b/anchored
  // Leaves a/b, so the same name is now judged as a/anchored and the top's pattern matches it.
  rules.pop();
  EXPECT_TRUE(rules.excluded_by_stack("anchored", false));

  // XDG_CONFIG_HOME, where set, is where the default core.excludesFile is.
  t.dir("/xdg");
  t.dir("/xdg/git");
  t.file("/xdg/git/ignore", "from-xdg\n");
  // Set after the first load, and the same work tree is loaded again. HOME is still set and its
  // ignore file still exists, so the second check shows that the one directory replaces the other
  // rather than adding to it.
  t.env["XDG_CONFIG_HOME"] = "/xdg";
  IgnoreRules xdg = load_ignore_rules(t, *tree);
  EXPECT_TRUE(xdg.excluded_by_stack("from-xdg", false));
  EXPECT_FALSE(xdg.excluded_by_stack("from-home", false));
}

// Named cases on real repositories: the walk's files, and git's.
class IgnoreWalkOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = zt::test::git_program();
    // GTEST_SKIP returns from SetUp before any variable is saved or changed. TearDown still runs,
    // and with saved_ empty it leaves the environment alone.
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
    // git's own configuration out of the way: a scratch home, no system file.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "GIT_CONFIG_NOSYSTEM"}) {
      // The value is copied into saved_ before the setenv and unsetenv calls below, which may
      // invalidate the pointer getenv returned.
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::mkdir((dir_ / "home").c_str(), 0755);
  }
  void TearDown() override {
    // An empty optional means the variable was not set, which is not the same as set to nothing,
    // so it is unset again. The environment belongs to the whole process, and a value left behind
    // would reach the tests that run after this one.
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Files (with the directories above them) and their contents, "x" where none is given.
  void files(const std::vector<std::pair<std::string, std::string>>& made) {
    for (const auto& [p, content] : made) {
      // Makes each directory above the file in turn: "a/b/c" gives "a", then "a/b". The result of
      // mkdir is not looked at because files share directories and most calls after the first find
      // theirs there.
      for (std::size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1)) {
        ::mkdir((dir_ / p.substr(0, s)).c_str(), 0755);
      }
      // Empty content becomes kMarker, which gives zt something to replace in that file. An ignore
      // file holds its rules instead and no marker, so it never shows up among the changed files
      // even where the walk reaches it.
      test::write_file(dir_ / p, content.empty() ? kMarker : content);
    }
  }
  void git(const std::vector<std::string>& args, const std::string& cwd) {
    const std::vector<std::string> argv = test::git_command(git_, args);
    const test::ProcessResult r = test::run_process(argv, {dir_ / cwd, {}, true, 60});
    // A failed ASSERT in a helper returns from the helper only; the test that called it goes on,
    // with the failure recorded.
    ASSERT_EQ(r.status, 0) << "git " << args.at(0) << ": " << r.err;
  }
  // What `git ls-files --others --exclude-standard` lists in `cwd`, less the
  // hidden paths.
  std::vector<std::string> git_others(const std::string& cwd) {
    const test::ProcessResult r = test::run_process(
        {git_, "ls-files", "-z", "--others", "--exclude-standard"}, {dir_ / cwd, {}, true, 60});
    std::vector<std::string> out;
    // Relies on each name ending in a NUL, as -z writes them, the last one too.
    for (std::size_t i = 0; i < r.out.size();) {
      const std::size_t end = r.out.find('\0', i);
      const std::string p = r.out.substr(i, end - i);
      // git lists an untracked .gitignore like any other file, while the expected lists leave
      // hidden paths out. A leading dot is caught by the first test and one further down, such as
      // sub/.gitignore, by the second.
      if (p[0] != '.' && p.find("/.") == std::string::npos) out.push_back(p);
      i = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The files that `zt MARKER OTHER '**/*'` changes in `typed`, relative
  // to it, sorted; they get their bytes back after. zt's lines must name
  // the same files.
  std::vector<std::string> walk(const std::string& typed) {
    // The state before the run is both the measure of what changed and the source for putting it
    // back.
    const std::map<std::string, std::string> before = contents(dir_ / typed);
    const test::ProcessResult r = test::run_zt({kMarker, kOther, "**/*"}, dir_ / typed);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::map<std::string, std::string> after = contents(dir_ / typed);
    // Catches files that vanished or appeared. The loop below skips a missing file, so without
    // this count a deletion would look like a file left alone.
    EXPECT_EQ(after.size(), before.size()) << "files came or went";
    std::vector<std::string> changed;
    // The map is ordered by path, so changed comes out sorted without a sort of its own.
    for (const auto& [path, bytes] : before) {
      const auto now = after.find(path);
      if (now == after.end() || now->second == bytes) continue;
      changed.push_back(path);
      EXPECT_EQ(now->second, kOther) << path;
      // A test may walk the same files twice, from the top and from a directory below. Left
      // changed, they would hold no marker the second time, and the second walk would find nothing
      // whatever the rules said.
      test::write_file(dir_ / typed + "/" + path, bytes);
    }
    std::vector<std::string> printed;
    // The leading newline ties the match to the start of a line, so a path or other output that
    // holds the same words is not taken for a report.
    const std::string head =
        std::string("\nReplacing << ") + kMarker + " >> with << " + kOther + " >> in << ";
    for (size_t at = r.out.find(head); at != std::string::npos; at = r.out.find(head, at + 1)) {
      const size_t from = at + head.size();
      printed.push_back(r.out.substr(from, r.out.find(" >> ", from) - from));
    }
    // The order in which zt prints the files is not part of the test. Sorted, the printed names
    // must equal the files whose bytes changed, so a file reported but not written, or written but
    // not reported, fails.
    std::sort(printed.begin(), printed.end());
    EXPECT_EQ(printed, changed) << r.out;
    return changed;
  }
  // Every regular file below `root` and its bytes, a repository's .git
  // left out.
  static std::map<std::string, std::string> contents(const std::string& root,
                                                     const std::string& rel = "") {
    // The keys are relative to root, with rel carrying the path so far through the recursion.
    // lstat does not follow links, so a symbolic link is neither a regular file nor a directory
    // here and is left out.
    std::map<std::string, std::string> all;
    const auto in = [](const std::string& dir, const std::string& name) {
      std::string path = dir;
      path += '/';
      path += name;
      return path;
    };
    for (const std::string& n : test::list_dir(rel.empty() ? root : in(root, rel))) {
      const std::string r = rel.empty() ? n : in(rel, n);
      struct stat st;
      if (::lstat(in(root, r).c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) all[r] = test::read_file(in(root, r));
      // Only a directory named .git is left out. In a linked work tree or a submodule .git is a
      // regular file, so it is in the map, and a run that altered it would be noticed.
      if (S_ISDIR(st.st_mode) && n != ".git")
        for (auto& [k, v] : contents(root, r)) all[k] = v;
    }
    return all;
  }

  static constexpr const char* kMarker = "zt-walk-marker";
  static constexpr const char* kOther = "zt-walk-other";
  test::TempDir dir_;
  std::string git_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(IgnoreWalkOnDisk, UntrackedTreesAsGitListsThem) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;  // below the repository
    std::vector<std::string> found;
  };
  // In the last case x.tmp is excluded by info/exclude, while info.tmp is taken back by the
  // .gitignore, which ranks above it. Both a.log files fall to "*.log" at the top, and sub/b.log
  // is taken back by the deeper file. In the first case neither negation helps, because logs/ is
  // itself excluded and nothing inside it is looked at.
  const std::vector<Case> cases = {
      {"a negated file inside an ignored directory stays passed over",
       {{".gitignore", "logs/\n!logs/keep.log\n!keep.log\n"},
        {"logs/keep.log", ""},
        {"logs/a/keep.log", ""},
        {"main.c", ""}},
       {"main.c"}},
      {"node_modules/ and build/ passed over at any depth",
       {{".gitignore", "node_modules/\nbuild/\n"},
        {"node_modules/pkg/index.js", ""},
        {"build/out.o", ""},
        {"src/build/x.o", ""},
        {"src/main.c", ""},
        {"src/node_modules", ""}},  // a file of that name is no directory
       {"src/main.c", "src/node_modules"}},
      {"a deeper .gitignore takes a file back; info/exclude under the .gitignore files",
       {{".gitignore", "*.log\n!info.tmp\n"},
        {".git/info/exclude", "*.tmp\n"},
        {"a.log", ""},
        {"sub/a.log", ""},
        {"sub/b.log", ""},
        {"sub/.gitignore", "!b.log\n"},
        {"x.tmp", ""},
        {"info.tmp", ""}},
       {"info.tmp", "sub/b.log"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string repo = "case" + std::to_string(i);
    // The repository comes first, so that a case's .git/info/exclude is written over the one git
    // init may have made. Each case has a repository of its own, and no rules or files carry over.
    git({"init", "-q", repo}, "");
    std::vector<std::pair<std::string, std::string>> made;
    for (const auto& [p, content] : c.files)
      made.emplace_back(std::string(repo).append("/").append(p), content);
    files(made);
    // One expected list is held against both zt and git. If git disagrees, the expectation is
    // wrong; if only zt does, the walk is.
    EXPECT_EQ(walk(repo), c.found) << c.what;
    EXPECT_EQ(git_others(repo), c.found) << c.what << " (git)";
  }
}

TEST_F(IgnoreWalkOnDisk, TheTypedDirectoryIsNeverJudged) {
  git({"init", "-q", "r"}, "");
  // The walk starts inside a directory the top's rules exclude and still finds index.js. Started
  // from r it finds nothing, since node_modules/ is then an entry like any other and is passed
  // over whole.
  files({{"r/.gitignore", "node_modules/\n*.map\n"},
         {"r/node_modules/foo/index.js", ""},
         {"r/node_modules/foo/index.js.map", ""},
         {"r/node_modules/foo/node_modules/bar.js", ""}});
  // Below it, each entry is judged: *.map and node_modules/ still apply.
  EXPECT_EQ(walk("r/node_modules/foo"), std::vector<std::string>{"index.js"});
  EXPECT_EQ(walk("r"), std::vector<std::string>{});
}

TEST_F(IgnoreWalkOnDisk, OutsideAnyRepositoryNothingIsExcluded) {
  // The "*" would exclude everything here if the file were read. This needs the scratch directory
  // itself to lie outside any repository, or the search would find that one.
  files({{"plain/.gitignore", "*\n"}, {"plain/a.c", ""}, {"plain/d/b.c", ""}});
  EXPECT_EQ(walk("plain"), (std::vector<std::string>{"a.c", "d/b.c"}));
}

TEST_F(IgnoreWalkOnDisk, LinkedWorkTreeTakesInfoExcludeFromTheCommonDirectory) {
  git({"init", "-q", "main"}, "");
  // git worktree add makes a branch from the current commit, so the repository needs one, even an
  // empty one.
  git({"commit", "-q", "--allow-empty", "-m", "start"}, "main");
  git({"worktree", "add", "-q", "../linked"}, "main");
  ASSERT_TRUE(test::file_exists(dir_ / "linked/.git"));
  // The exclude file is written into the main repository's git directory and secret.txt into the
  // linked tree, so the name can be excluded only if the common directory is followed.
  files({{"main/.git/info/exclude", "secret.txt\n"},
         {"linked/.gitignore", "*.o\n"},
         {"linked/secret.txt", ""},
         {"linked/a.o", ""},
         {"linked/src/keep.c", ""},
         {"linked/src/secret.txt", ""}});
  EXPECT_EQ(walk("linked"), std::vector<std::string>{"src/keep.c"});
  // Typed one level further down, src/secret.txt must still be excluded by the same file, and the
  // path found is relative to src.
  EXPECT_EQ(walk("linked/src"), std::vector<std::string>{"keep.c"});
  EXPECT_EQ(git_others("linked"), std::vector<std::string>{"src/keep.c"});
}

TEST_F(IgnoreWalkOnDisk, SubmoduleWhoseGitIsAFile) {
  git({"init", "-q", "origin"}, "");
  files({{"origin/.gitignore", "*.o\n"}, {"origin/tracked.c", ""}});
  git({"add", "."}, "origin");
  git({"commit", "-q", "-m", "start"}, "origin");
  git({"init", "-q", "super"}, "");
  // If the super project's "*.c" reached into the submodule, neither tracked.c nor new.c would be
  // found there.
  files({{"super/.gitignore", "*.c\n"}});  // the super project's rules stop at the submodule
  git({"submodule", "add", "-q", "../origin", "sub"}, "super");
  ASSERT_TRUE(test::file_exists(dir_ / "super/sub/.git"));
  // The submodule's git directory is kept under the super project's .git/modules, and that is
  // where its info/exclude is read from. local.txt tests that file, and x.o tests the .gitignore
  // that came with the clone.
  files({{"super/.git/modules/sub/info/exclude", "local.txt\n"},
         {"super/sub/local.txt", ""},
         {"super/sub/x.o", ""},
         {"super/sub/new.c", ""}});
  // Judged by the rules alone: the tracked file is found as the untracked one is.
  EXPECT_EQ(walk("super/sub"), (std::vector<std::string>{"new.c", "tracked.c"}));
  // git is asked for untracked files only, so tracked.c is missing from its list and the two
  // expectations differ here by that one name.
  EXPECT_EQ(git_others("super/sub"), std::vector<std::string>{"new.c"});
}

}  // namespace
}  // namespace zt::engine
