// Inside a git work tree a `**` walk passes over what git's ignore rules
// exclude, run through the built commands: .gitignore files from the top
// down, info/exclude, core.excludesFile and its default places; an excluded
// directory is never entered; the typed part of the pattern and a pattern
// without `**` are never judged; a linked work tree, a `.git` file and a
// submodule; nothing is passed over outside a repository. Where every file
// is untracked, git's own list of what it does not ignore is the oracle.
// git's configuration is the test's own: HOME and XDG_CONFIG_HOME in the
// scratch directory, no system file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "walk_support.h"

namespace zt::test {
namespace {

using walk::expect_reaches;

// The path of git as PATH finds it, "" where it is not installed.
std::string git_program() {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t i = 0; i <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', i), dirs.size());
    std::string candidate = dirs.substr(i, end - i);
    candidate += "/git";
    if (end > i && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = end + 1;
  }
  return "";
}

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

  // What `git ls-files --others --exclude-standard` lists in `cwd`, less the
  // hidden paths, sorted.
  std::vector<std::string> git_others(const std::string& cwd) {
    ProcessOptions o = options;
    o.cwd = dir / cwd;
    const ProcessResult r =
        run_process({git_, "ls-files", "-z", "--others", "--exclude-standard"}, o);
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
  // a tree of untracked files git lists the same files.
  void expect_walk(const std::string& cwd, const std::string& pattern,
                   const std::vector<std::string>& want, bool untracked = true) {
    expect_reaches(dir.path(), dir / cwd, pattern, want, options);
    if (pattern == "**/*" && untracked) {
      std::vector<std::string> sorted = want;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(git_others(cwd), sorted) << "git lists otherwise in " << cwd;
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

}  // namespace
}  // namespace zt::test
