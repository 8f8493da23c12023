// Inside a git work tree a `**` walk passes over what git's ignore rules
// exclude, run through the built commands: .gitignore files from the top
// down, info/exclude, core.excludesFile and its default places; an excluded
// directory is never entered; the typed part of the pattern and a pattern
// without `**` are never judged; a linked work tree, a `.git` file and a
// submodule; nothing is passed over outside a repository; a tracked path is
// never passed over, and an index that cannot be read is said. Where every
// file is untracked, git's own list of what it does not ignore is the
// oracle; with tracked files, its list of those and of what it does not
// ignore.
// git's configuration is the test's own: HOME and XDG_CONFIG_HOME in the
// scratch directory, no system file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "expected_lines.h"
#include "spawn_support.h"
#include "test_support.h"
#include "walk_support.h"

namespace zt::test {
namespace {

using walk::expect_reaches;

// Files from the scratch directory ("" holds walk::kContent), with the
// directories above them.
using Files = std::vector<std::pair<std::string, std::string>>;

class WalkIgnore : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = git_program();
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
    ::mkdir((dir / "home").c_str(), 0755);
    ::mkdir((dir / "xdg").c_str(), 0755);
    options.env = {"HOME=" + dir / "home", "XDG_CONFIG_HOME=" + dir / "xdg",
                   "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
  }

  void files(const Files& made) {
    for (const auto& [p, content] : made) {
      for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1))
        ::mkdir((dir / p.substr(0, s)).c_str(), 0755);
      write_file(dir / p, content.empty() ? walk::kContent : content);
    }
  }

  void git(const std::vector<std::string>& args, const std::string& cwd) {
    const std::vector<std::string> argv = git_command(git_, args);
    ProcessOptions o = options;
    o.cwd = dir / cwd;
    const ProcessResult r = run_process(argv, o);
    ASSERT_EQ(r.status, 0) << "git " << args.at(0) << ": " << r.err;
  }

  // What `git ls-files --others --exclude-standard` lists in `cwd` (with
  // `cached`, the tracked files too), less the hidden paths, sorted.
  std::vector<std::string> git_others(const std::string& cwd, bool cached = false) {
    ProcessOptions o = options;
    o.cwd = dir / cwd;
    std::vector<std::string> argv = {git_, "ls-files", "-z", "--others", "--exclude-standard"};
    if (cached) argv.emplace_back("--cached");
    const ProcessResult r = run_process(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (size_t i = 0; i < r.out.size();) {
      const size_t end = std::min(r.out.find('\0', i), r.out.size());
      const std::string p = r.out.substr(i, end - i);
      if (!p.empty() && p[0] != '.' && p.find("/.") == std::string::npos) out.push_back(p);
      i = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // zt and zt-preview with `pattern` in `cwd` reach `want`; for `**/*` in
  // a tree of untracked files git lists the same files (with `cached`, of
  // tracked and untracked ones).
  void expect_walk(const std::string& cwd, const std::string& pattern,
                   const std::vector<std::string>& want, bool untracked = true,
                   bool cached = false) {
    expect_reaches(dir.path(), dir / cwd, pattern, want, options);
    if (pattern == "**/*" && (untracked || cached)) {
      std::vector<std::string> sorted = want;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(git_others(cwd, cached), sorted) << "git lists otherwise in " << cwd;
    }
  }

  TempDir dir;
  ProcessOptions options;
  std::string git_;
};

TEST_F(WalkIgnore, PassesOverWhatTheRulesExclude) {
  struct Case {
    const char* what;
    Files made;  // under the repository
    std::vector<std::string> reached;
  };
  const std::vector<Case> cases = {
      {"node_modules/ and build/ at any depth; a file of such a name is no directory",
       {{".gitignore", "node_modules/\nbuild/\n"},
        {"node_modules/pkg/index.js", ""},
        {"build/out.c", ""},
        {"src/build/x.c", ""},
        {"src/main.c", ""},
        {"src/node_modules", ""},
        {"docs/build", ""}},
       {"docs/build", "src/main.c", "src/node_modules"}},
      {"a negated file inside an excluded directory stays passed over",
       {{".gitignore", "build/\n!build/keep.c\n!keep.c\n"},
        {"build/keep.c", ""},
        {"build/a.c", ""},
        {"build/in/keep.c", ""},
        {"keep.c", ""}},
       {"keep.c"}},
      {"a deeper .gitignore takes a file back, and a rule with a slash is anchored",
       {{".gitignore", "*.o\n/top.txt\nsrc/gen/\n"},
        {"a.o", ""},
        {"top.txt", ""},
        {"sub/top.txt", ""},
        {"sub/.gitignore", "!keep.o\n"},
        {"sub/keep.o", ""},
        {"sub/drop.o", ""},
        {"src/gen/x.c", ""},
        {"src/x.c", ""}},
       {"src/x.c", "sub/keep.o", "sub/top.txt"}},
      {"info/exclude below the .gitignore files",
       {{".git/info/exclude", "secret*\n*.tmp\n"},
        {".gitignore", "!keep.tmp\n"},
        {"secret.c", ""},
        {"d/secret/x.c", ""},
        {"d/y.c", ""},
        {"keep.tmp", ""},
        {"x.tmp", ""}},
       {"keep.tmp", "d/y.c"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string repo = "r" + std::to_string(i);
    git({"init", "-q", repo}, "");
    Files made;
    for (const auto& [p, content] : c.made) made.emplace_back(walk::in(repo, p), content);
    files(made);
    expect_walk(repo, "**/*", c.reached);
  }
}

TEST_F(WalkIgnore, AnExcludedDirectoryIsNeverEntered) {
  git({"init", "-q", "r"}, "");
  files({{"r/.gitignore", "node_modules/\nbuild/\n*.d/\n"},
         {"r/node_modules/a/b.c", ""},
         {"r/build/x.c", ""},
         {"r/src/build/y.c", ""},
         {"r/src/z.d/w.c", ""},
         {"r/src/main.c", ""}});
  walk::EnteredWatch excluded({dir / "r/node_modules", dir / "r/node_modules/a", dir / "r/build",
                               dir / "r/src/build", dir / "r/src/z.d"});
  expect_reaches(dir.path(), dir / "r", "**/*.c", {"src/main.c"}, options, excluded.around());
}

TEST_F(WalkIgnore, CoreExcludesFileAndItsDefaultPlaces) {
  struct Case {
    const char* what;
    Files made;                    // from the scratch directory; the repository is "r"
    std::vector<std::string> env;  // over the fixture's
    std::string excludes_file;     // core.excludesFile set in r's config, "" for none
    std::vector<std::string> reached;
  };
  const Files tree = {
      {"r/a.tmp", ""}, {"r/a.bak", ""}, {"r/a.log", ""}, {"r/a.c", ""}, {"r/d/b.tmp", ""}};
  const std::vector<Case> cases = {
      {"$XDG_CONFIG_HOME/git/ignore",
       {{"xdg/git/ignore", "*.tmp\n"}, {"home/.config/git/ignore", "*.bak\n"}},
       {},
       "",
       {"a.bak", "a.c", "a.log"}},
      {"~/.config/git/ignore where XDG_CONFIG_HOME is empty",
       {{"xdg/git/ignore", "*.tmp\n"}, {"home/.config/git/ignore", "*.bak\n"}},
       {"XDG_CONFIG_HOME="},
       "",
       {"a.c", "a.log", "a.tmp", "d/b.tmp"}},
      {"core.excludesFile in the config, in place of the default",
       {{"xdg/git/ignore", "*.tmp\n"}, {"excludes", "*.log\n"}},
       {},
       "excludes",
       {"a.bak", "a.c", "a.tmp", "d/b.tmp"}},
      {"no file at any of them", {}, {}, "", {"a.bak", "a.c", "a.log", "a.tmp", "d/b.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    // Each case in a scratch directory of its own: the fixture's paths
    // follow it.
    const std::vector<std::string> saved = options.env;
    options.env = {"HOME=" + scratch / "home", "XDG_CONFIG_HOME=" + scratch / "xdg",
                   "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> argv = {git_, "init", "-q", "r"};
    ProcessOptions o = options;
    o.cwd = scratch.path();
    ASSERT_EQ(run_process(argv, o).status, 0);
    for (const auto& [p, content] : tree) {
      ::mkdir((scratch / "r/d").c_str(), 0755);
      write_file(scratch / p, content.empty() ? walk::kContent : content);
    }
    for (const auto& [p, content] : c.made) {
      for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1))
        ::mkdir((scratch / p.substr(0, s)).c_str(), 0755);
      write_file(scratch / p, content);
    }
    if (!c.excludes_file.empty()) {
      o.cwd = scratch / "r";
      ASSERT_EQ(
          run_process({git_, "config", "core.excludesFile", scratch / c.excludes_file}, o).status,
          0);
    }
    expect_reaches(scratch.path(), scratch / "r", "**/*", c.reached, options);
    // git agrees.
    o.cwd = scratch / "r";
    const ProcessResult listed =
        run_process({git_, "ls-files", "-z", "--others", "--exclude-standard"}, o);
    std::vector<std::string> git_list;
    for (size_t i = 0; i < listed.out.size();) {
      const size_t end = std::min(listed.out.find('\0', i), listed.out.size());
      if (end > i) git_list.push_back(listed.out.substr(i, end - i));
      i = end + 1;
    }
    std::sort(git_list.begin(), git_list.end());
    std::vector<std::string> sorted = c.reached;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(git_list, sorted) << "git lists otherwise";
    options.env = saved;
  }
}

// git is found through the absolute entries of PATH only: an empty entry,
// `.` or a relative directory would find, from the top of the work tree
// where git runs, a `git` that the tree holds. Each case puts such an entry
// first and a planted `git` where it leads, which would leave a mark; the
// real git after it reads the configuration (its core.excludesFile).
TEST_F(WalkIgnore, GitIsFoundByTheAbsoluteEntriesOfPathOnly) {
  const std::string real_dir = git_.substr(0, git_.rfind('/'));
  struct Case {
    const char* what;
    std::string first;  // the entry before the real git's directory
  };
  const Case cases[] = {
      {"an empty entry", ""},
      {"the current directory", "."},
      {"a relative directory", "bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    ProcessOptions o = options;
    o.cwd = scratch.path();
    ASSERT_EQ(run_process({git_, "init", "-q", "r"}, o).status, 0);
    const std::string mark = scratch / "mark";
    ASSERT_EQ(::mkdir((scratch / "r/bin").c_str(), 0755), 0);
    for (const std::string planted : {"r/git", "r/bin/git"}) {
      write_file(scratch / planted, "#!/bin/sh\necho ran > " + mark + "\nexit 1\n");
      ASSERT_EQ(::chmod((scratch / planted).c_str(), 0755), 0);
    }
    write_file(scratch / "excludes", "*.log\n");
    write_file(scratch / "r/a.c", walk::kContent);
    write_file(scratch / "r/a.log", walk::kContent);
    o.cwd = scratch / "r";
    ASSERT_EQ(run_process({git_, "config", "core.excludesFile", scratch / "excludes"}, o).status,
              0);
    ProcessOptions with_path = options;
    with_path.env.push_back("PATH=" + c.first + ":" + real_dir);
    expect_reaches(scratch.path(), scratch / "r", "**/*", {"a.c"}, with_path);
    EXPECT_FALSE(file_exists(mark)) << "a git of the tree ran";
  }
}

// The part of the pattern before its first `**` is used as typed: an
// excluded directory named there is walked, and what lies below it is
// judged as usual. A pattern without `**` is never judged.
TEST_F(WalkIgnore, TheTypedPartAndPatternsWithoutAWalkAreNeverJudged) {
  git({"init", "-q", "r"}, "");
  files({{"r/.gitignore", "build/\n*.map\n*.o\nnode_modules/\n"},
         {"r/build/a.c", ""},
         {"r/build/a.map", ""},
         {"r/build/sub/b.c", ""},
         {"r/build/sub/node_modules/c.c", ""},
         {"r/x.o", ""},
         {"r/src/y.o", ""},
         {"r/src/z.c", ""}});
  struct Case {
    std::string cwd;
    std::string pattern;
    std::vector<std::string> reached;
  };
  const std::vector<Case> cases = {
      {"r", "**/*", {"src/z.c"}},
      {"r", "build/**/*", {"build/a.c", "build/sub/b.c"}},
      {"r", "build/sub/**/*.c", {"build/sub/b.c"}},
      {"r/build", "**/*.c", {"a.c", "sub/b.c"}},
      {"r/build/sub", "**/*", {"b.c"}},
      {"r", "build/sub/node_modules/**/*.c", {"build/sub/node_modules/c.c"}},
      // No `**`: whatever the rules say.
      {"r", "build/a.c", {"build/a.c"}},
      {"r", "build/*", {"build/a.c", "build/a.map"}},
      {"r", "*.o", {"x.o"}},
      {"r", "src/*.o", {"src/y.o"}},
      {"r/build", "a.map", {"a.map"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    expect_reaches(dir.path(), dir / c.cwd, c.pattern, c.reached, options);
  }
  EXPECT_EQ(git_others("r/build"), std::vector<std::string>{}) << "git excludes all of build/";
}

TEST_F(WalkIgnore, FromADirectoryBelowTheTopTheRulesAboveApply) {
  git({"init", "-q", "r"}, "");
  files({{"r/.gitignore", "gen/\n/src/top.c\n*.tmp\n"},
         {"r/src/.gitignore", "!keep.tmp\n"},
         {"r/src/a.c", ""},
         {"r/src/top.c", ""},
         {"r/src/x.tmp", ""},
         {"r/src/keep.tmp", ""},
         {"r/src/gen/g.c", ""},
         {"r/src/deep/gen/h.c", ""},
         {"r/src/deep/i.c", ""}});
  expect_walk("r/src", "**/*", {"a.c", "keep.tmp", "deep/i.c"});
  expect_walk("r/src/deep", "**/*", {"i.c"});
}

TEST_F(WalkIgnore, OutsideAnyRepositoryNothingIsPassedOver) {
  // Only where no repository lies above the scratch directory.
  ProcessOptions o = options;
  o.cwd = dir.path();
  if (run_process({git_, "rev-parse", "--show-toplevel"}, o).status == 0)
    GTEST_SKIP() << dir.path() << " lies inside a git work tree";
  files({{"plain/.gitignore", "*\n"},
         {"plain/a.c", ""},
         {"plain/build/b.c", ""},
         {"plain/d/.gitignore", "*.c\n"},
         {"plain/d/c.c", ""}});
  files({{"xdg/git/ignore", "*\n"}});
  expect_reaches(dir.path(), dir / "plain", "**/*.c", {"a.c", "build/b.c", "d/c.c"}, options);
}

TEST_F(WalkIgnore, LinkedWorkTreeAndAGitFile) {
  // A linked work tree: its own .gitignore, and info/exclude of the common
  // directory.
  git({"init", "-q", "main"}, "");
  git({"commit", "-q", "--allow-empty", "-m", "start"}, "main");
  git({"worktree", "add", "-q", "../linked"}, "main");
  ASSERT_TRUE(file_exists(dir / "linked/.git"));
  files({{"main/.git/info/exclude", "secret.txt\n"},
         {"linked/.gitignore", "*.o\nout/\n"},
         {"linked/secret.txt", ""},
         {"linked/a.o", ""},
         {"linked/out/x.c", ""},
         {"linked/src/keep.c", ""},
         {"linked/src/secret.txt", ""}});
  expect_walk("linked", "**/*", {"src/keep.c"});
  expect_walk("linked/src", "**/*", {"keep.c"});

  // A `.git` file that names the repository elsewhere.
  git({"init", "-q", "--separate-git-dir=" + dir / "store.git", "sep"}, "");
  ASSERT_TRUE(file_exists(dir / "sep/.git"));
  files({{"store.git/info/exclude", "*.log\n"},
         {"sep/.gitignore", "tmp/\n"},
         {"sep/a.log", ""},
         {"sep/tmp/b.c", ""},
         {"sep/c.c", ""}});
  expect_walk("sep", "**/*", {"c.c"});
}

TEST_F(WalkIgnore, ASubmoduleHasRulesOfItsOwn) {
  git({"init", "-q", "origin"}, "");
  files({{"origin/.gitignore", "*.o\n"}, {"origin/tracked.c", ""}});
  git({"add", "."}, "origin");
  git({"commit", "-q", "-m", "start"}, "origin");
  git({"init", "-q", "super"}, "");
  files({{"super/.gitignore", "*.c\n"}});
  git({"submodule", "add", "-q", "../origin", "sub"}, "super");
  ASSERT_TRUE(file_exists(dir / "super/sub/.git"));
  files({{"super/.git/modules/sub/info/exclude", "local.txt\n"},
         {"super/sub/local.txt", ""},
         {"super/sub/x.o", ""},
         {"super/sub/new.c", ""}});
  // The super project's *.c stops at the submodule; the tracked file is
  // judged by the rules alone, as the new one is.
  expect_walk("super/sub", "**/*", {"new.c", "tracked.c"}, false);
  EXPECT_EQ(git_others("super/sub"), std::vector<std::string>{"new.c"});
}

// git's rules apply to untracked paths only: a file the index holds is
// taken whatever a rule says, and an excluded directory that holds tracked
// paths is entered for those alone (what else is in it stays excluded, a
// rule below taking nothing back); one without tracked paths is not entered.
TEST_F(WalkIgnore, ATrackedPathIsNeverPassedOver) {
  struct Case {
    const char* what;
    Files made;                      // under the repository
    std::vector<std::string> added;  // with `git add -f`
    std::string pattern;
    std::vector<std::string> reached;
    std::vector<std::string> not_entered;  // excluded directories without tracked paths
  };
  const std::vector<Case> cases = {
      {"a tracked file under an ignore rule",
       {{".gitignore", "configure\n*.o\n"},
        {"deps/jemalloc/configure", ""},
        {"deps/lua/configure", ""},
        {"configure", ""},
        {"lib.o", ""},
        {"src/x.o", ""}},
       {".gitignore", "deps/jemalloc/configure", "src/x.o"},
       "**/*",
       {"deps/jemalloc/configure", "src/x.o"},
       {}},
      {"a force-added file inside an ignored directory; an ignored one without any",
       {{".gitignore", "dist/\nout/\n"},
        {"dist/bundle.js", ""},
        {"dist/other.js", ""},
        {"dist/sub/kept.js", ""},
        {"dist/sub/new.js", ""},
        {"dist/empty/x.js", ""},
        {"out/y.js", ""},
        {"src/a.js", ""}},
       {"dist/bundle.js", "dist/sub/kept.js"},
       "**/*",
       {"dist/bundle.js", "dist/sub/kept.js", "src/a.js"},
       {"dist/empty", "out"}},
      {"inside an excluded directory a negation takes nothing back, and its .gitignore is not read",
       {{".gitignore", "build/\n"},
        {"build/.gitignore", "!*\n"},
        {"build/t.c", ""},
        {"build/u.c", ""},
        {"build/in/v.c", ""},
        {"keep.c", ""}},
       {"build/t.c"},
       "**/*",
       {"keep.c", "build/t.c"},
       {"build/in"}},
      {"a pattern with a name: the tracked file that a rule excludes is found",
       {{".gitignore", "*.gen.c\ngen/\n"},
        {"a.gen.c", ""},
        {"b.gen.c", ""},
        {"gen/c.c", ""},
        {"gen/d.c", ""},
        {"x/e.c", ""}},
       {"b.gen.c", "gen/d.c"},
       "**/*.c",
       {"b.gen.c", "gen/d.c", "x/e.c"},
       {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string repo = "t" + std::to_string(i);
    git({"init", "-q", repo}, "");
    Files made;
    for (const auto& [p, content] : c.made) made.emplace_back(walk::in(repo, p), content);
    files(made);
    std::vector<std::string> add = {"add", "-f", "--"};
    add.insert(add.end(), c.added.begin(), c.added.end());
    git(add, repo);
    std::vector<std::string> watched;
    for (const std::string& d : c.not_entered) watched.push_back(dir / walk::in(repo, d));
    walk::EnteredWatch excluded(watched);
    expect_reaches(dir.path(), dir / repo, c.pattern, c.reached, options, excluded.around());
    if (c.pattern == "**/*") {
      std::vector<std::string> sorted = c.reached;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(git_others(repo, true), sorted) << "git lists otherwise";
    }
  }
}

// Several patterns of one walk: one typed into an excluded directory that
// holds a tracked file walks as it would alone (its typed directory is not
// judged), while the walk from the top takes only the tracked file there.
TEST_F(WalkIgnore, APatternTypedIntoAnExcludedDirectoryWithTrackedFilesWalksAsAlone) {
  git({"init", "-q", "r"}, "");
  files({{"r/.gitignore", "dist/\n"},
         {"r/dist/bundle.js", ""},
         {"r/dist/other.js", ""},
         {"r/a.js", ""}});
  git({"add", "-f", "dist/bundle.js"}, "r");
  // Each alone, zt-preview (which changes nothing) as the measure.
  const auto previewed = [&](const std::vector<std::string>& patterns) {
    std::vector<std::string> args = {walk::kOld, walk::kNew};
    args.insert(args.end(), patterns.begin(), patterns.end());
    return walk::preview_paths(run_zt_preview(args, dir / "r", options).out);
  };
  EXPECT_EQ(previewed({"**/*.js"}), (std::vector<std::string>{"a.js", "dist/bundle.js"}));
  EXPECT_EQ(previewed({"dist/**/*.js"}),
            (std::vector<std::string>{"dist/bundle.js", "dist/other.js"}));
  // Together: a file is shown once, at the first pattern that finds it.
  EXPECT_EQ(previewed({"**/*.js", "dist/**/*.js"}),
            (std::vector<std::string>{"a.js", "dist/bundle.js", "dist/other.js"}));
}

// A linked work tree has an index of its own (in its git directory, not the
// common one), and so has a submodule.
TEST_F(WalkIgnore, ALinkedWorkTreeAndASubmoduleReadTheirOwnIndex) {
  git({"init", "-q", "main"}, "");
  files({{"main/.gitignore", "*.o\n"}, {"main/main-only.o", ""}});
  git({"add", ".gitignore"}, "main");
  git({"add", "-f", "main-only.o"}, "main");
  git({"commit", "-q", "-m", "start"}, "main");
  git({"worktree", "add", "-q", "../linked"}, "main");
  git({"rm", "-q", "--cached", "main-only.o"}, "linked");
  files({{"linked/gen.o", ""}, {"linked/new.o", ""}, {"linked/a.c", ""}});
  git({"add", "-f", "gen.o"}, "linked");
  // main-only.o is tracked in main's index alone: in the linked tree it is
  // untracked, and excluded.
  expect_walk("linked", "**/*", {"a.c", "gen.o"}, false, true);
  expect_walk("main", "**/*", {"main-only.o"}, false, true);

  git({"init", "-q", "origin"}, "");
  files({{"origin/.gitignore", "*.o\n"}, {"origin/tracked.o", ""}, {"origin/a.c", ""}});
  git({"add", "."}, "origin");
  git({"add", "-f", "tracked.o"}, "origin");
  git({"commit", "-q", "-m", "start"}, "origin");
  git({"init", "-q", "super"}, "");
  git({"submodule", "add", "-q", "../origin", "sub"}, "super");
  ASSERT_TRUE(file_exists(dir / "super/sub/.git"));
  files({{"super/sub/untracked.o", ""}});
  expect_walk("super/sub", "**/*", {"a.c", "tracked.o"}, false, true);
}

// An index that exists and cannot be read: the directory line for the work
// tree's top (as the walk names it from the typed directory), status 1, and
// the walk goes on by the rules alone (build/, excluded, holds a tracked
// file it then passes over); zt-preview says the same its way.
void expect_unreadable_index(const std::string& git, const ProcessOptions& options,
                             const std::function<void(const std::string&)>& spoil,
                             const std::string& error, bool as_other_user) {
  TempDir scratch;
  if (as_other_user) {
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  }
  ProcessOptions o = options;
  o.cwd = scratch.path();
  ASSERT_EQ(run_process(git_command(git, {"init", "-q", "r"}), o).status, 0);
  for (const std::string d : {"r/sub", "r/build"})
    ASSERT_EQ(::mkdir((scratch / d).c_str(), 0755), 0);
  write_file(scratch / "r/.gitignore", "build/\n");
  for (const std::string f : {"r/a.c", "r/sub/b.c", "r/build/tracked.c", "r/build/u.c"})
    write_file(scratch / f, walk::kContent, 0666);
  o.cwd = scratch / "r";
  ASSERT_EQ(
      run_process(git_command(git, {"add", "-f", "a.c", "sub/b.c", "build/tracked.c"}), o).status,
      0);
  // The run's user must own .git for the repository to be trusted.
  if (as_other_user) {
    ASSERT_EQ(run_process({"/bin/chown", "-R", "65534:65534", scratch / "r"}).status, 0);
  }
  spoil(scratch / "r/.git/index");
  struct From {
    std::string cwd;
    std::string pattern;
    std::string top;  // the top as the walk names it
    std::vector<std::string> reached;
  };
  for (const From& from :
       {From{"r", "**/*.c", ".", {"a.c", "sub/b.c"}}, From{"r/sub", "**/*.c", "../", {"b.c"}},
        From{"r", "sub/**/*.c", "sub/../", {"sub/b.c"}}}) {
    SCOPED_TRACE(from.cwd + " " + from.pattern);
    SpawnOptions so;
    so.cwd = scratch / from.cwd;
    so.env = o.env;
    if (as_other_user) so.prefix = as_unprivileged_user();
    std::string want = line::err_read_directory(error, from.top);
    const std::string shown = upper(from.pattern);
    want += line::pattern(shown);
    for (const std::string& f : from.reached) want += line::replacing(walk::kOld, walk::kNew, f, 1);
    want += line::summary(walk::kOld, walk::kNew, static_cast<long>(from.reached.size()), shown);
    const auto before = walk::snapshot(scratch.path());

    Spawned preview({zt_preview_binary(), walk::kOld, walk::kNew, from.pattern}, so);
    const ProcessResult p = preview.wait();
    EXPECT_EQ(p.status, 2) << p.err;
    EXPECT_EQ(walk::preview_paths(p.out), walk::normal_all(from.reached));
    EXPECT_NE(p.err.find("zt-preview: cannot read the directory " + from.top + ": " + error + "\n"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(walk::snapshot(scratch.path()), before);

    Spawned zt(zt_command({walk::kOld, walk::kNew, from.pattern}), so);
    const ProcessResult r = zt.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, want);
    auto expected = before;
    const std::string from_cwd = from.cwd + "/";
    for (const std::string& f : from.reached)
      expected[from_cwd + f] = replace_all(expected[from_cwd + f], walk::kOld, walk::kNew);
    EXPECT_EQ(walk::snapshot(scratch.path()), expected);
    for (const std::string& f : from.reached)
      write_file(scratch / (from_cwd + f), walk::kContent, 0666);
  }
}

TEST_F(WalkIgnore, AnIndexThatCannotBeParsedIsSaid) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;  // given the index's path
  };
  const std::vector<Case> cases = {
      {"cut short",
       [](const std::string& index) {
         const std::string bytes = read_file(index);
         write_file(index, bytes.substr(0, bytes.size() / 2));
       }},
      {"a version the reader does not know",
       [](const std::string& index) {
         std::string bytes = read_file(index);
         bytes[7] = 9;
         write_file(index, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_unreadable_index(git_, options, c.spoil, "Invalid argument", false);
  }
}

TEST_F(WalkIgnore, AnIndexThatCannotBeOpenedIsSaid) {
  if (const std::string why = why_not_as_unprivileged_user(); !why.empty()) GTEST_SKIP() << why;
  // Mode 000 keeps only another user out: root reads it anyway.
  expect_unreadable_index(
      git_, options, [](const std::string& index) { ASSERT_EQ(::chmod(index.c_str(), 0), 0); },
      "Permission denied", true);
}

}  // namespace
}  // namespace zt::test
