// A `**` component in a pattern walks the directories below, run through
// the built commands: the order of the files, what the walk never enters
// (hidden directories, symbolic links, loops of them), a file reached on
// two ways, names that differ only in case, an unreadable directory, and
// directories that are removed or swapped for a link while the walk goes
// on. zt-preview must name exactly the files zt changes, in each tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "mount_support.h"
#include "spawn_support.h"
#include "test_support.h"
#include "walk_support.h"

namespace zt::test {
namespace {

using walk::expect_reaches;
using walk::make_tree;

struct Case {
  std::string pattern;
  std::vector<std::string> reached;  // as zt prints them, in its order
};

void expect_cases(const std::string& root, const std::vector<Case>& cases,
                  const ProcessOptions& options = {}) {
  for (const Case& c : cases) expect_reaches(root, root, c.pattern, c.reached, options);
}

// Depth first, each directory's files before its subdirectories, and byte
// order everywhere: "10" before "9", upper case before '_' before lower
// case before a UTF-8 letter, whatever the locale would sort.
TEST(Walk, TakesFilesDepthFirstFilesBeforeSubdirectoriesInByteOrder) {
  TempDir dir;
  make_tree(dir.path(), {"a.c", "Z.c", "_.c", "\xc3\xa9.c", "B/x.c", "_x/x.c", "a/x.c", "a/Z.c",
                         "a/b/x.c", "a/b/x.h", "a/B/x.c", "a/b/c/x.c", "a/b/c/d/x.c",
                         "\xc3\xa9/x.c", "9/x.c", "10/x.c", "d.c/inner.c", "empty/", "e/f/g/"});
  const std::vector<std::string> all_c = {
      "Z.c",       "_.c",         "a.c",         "\xc3\xa9.c",  "10/x.c",  "9/x.c",
      "B/x.c",     "_x/x.c",      "a/Z.c",       "a/x.c",       "a/B/x.c", "a/b/x.c",
      "a/b/c/x.c", "a/b/c/d/x.c", "d.c/inner.c", "\xc3\xa9/x.c"};
  std::vector<std::string> everything = all_c;
  everything.insert(everything.begin() + 12, "a/b/x.h");
  std::vector<std::string> under_a;
  for (const std::string& p : everything)
    if (p.rfind("a/", 0) == 0) under_a.push_back(p);
  std::vector<std::string> dotted;
  dotted.reserve(all_c.size());
  for (const std::string& p : all_c) dotted.push_back("./" + p);
  const std::vector<Case> cases = {
      {"**/*.c", all_c},
      // Wildcards of the last component match without regard to case, as
      // in any pattern.
      {"**/*.C", all_c},
      {"**/*", everything},
      // A last component `**` names every file below, as `**/*` does.
      {"**", everything},
      {"a/**", under_a},
      {"./a/**",
       [&] {
         std::vector<std::string> v;
         v.reserve(under_a.size());
         for (const std::string& p : under_a) v.push_back("./" + p);
         return v;
       }()},
      {"a/b/c/d/**", {"a/b/c/d/x.c"}},
      {"empty/**", {}},
      {"missing/**", {}},
      {"./**/*.c", dotted},
      {"a/**/*.c", {"a/Z.c", "a/x.c", "a/B/x.c", "a/b/x.c", "a/b/c/x.c", "a/b/c/d/x.c"}},
      {"a/b/**/*.c", {"a/b/x.c", "a/b/c/x.c", "a/b/c/d/x.c"}},
      {"**/x.c",
       {"10/x.c", "9/x.c", "B/x.c", "_x/x.c", "a/x.c", "a/B/x.c", "a/b/x.c", "a/b/c/x.c",
        "a/b/c/d/x.c", "\xc3\xa9/x.c"}},
      {"**/*.h", {"a/b/x.h"}},
      // The components after `**` are directory names, used as typed.
      {"**/b/*.c", {"a/b/x.c"}},
      {"**/B/*.c", {"B/x.c", "a/B/x.c"}},
      {"**/b/**/*.c", {"a/b/x.c", "a/b/c/x.c", "a/b/c/d/x.c"}},
      {"a/**/c/*.c", {"a/b/c/x.c"}},
      {"**/c/d/*.c", {"a/b/c/d/x.c"}},
      {"**/nothing*", {}},
      {"missing/**/*.c", {}},
      {"empty/**/*.c", {}},
  };
  // A locale that sorts otherwise (a before B, _x last), where it is
  // installed: the order stays. Where it is not, this is the C order again.
  ProcessOptions o;
  o.env = {"LC_ALL=en_US.UTF-8"};
  expect_cases(dir.path(), cases, o);
}

// A last component `**` walks unless an entry of that very name is there,
// which it then finds alone, as any name finds itself.
TEST(Walk, ALastStarStarFindsAnEntryOfThatNameAlone) {
  TempDir dir;
  make_tree(dir.path(), {"**", "x.c", "sub/y.c", "other/**/z.c", "other/w.c"});
  expect_cases(dir.path(), {
                               {"**", {"**"}},
                               {"sub/**", {"sub/y.c"}},
                               // A directory of that name is an entry too: no file.
                               {"other/**", {}},
                               {"**/*.c", {"x.c", "other/w.c", "other/**/z.c", "sub/y.c"}},
                           });
}

TEST(Walk, NeverEntersAHiddenDirectoryButATypedOneIsWalked) {
  TempDir dir;
  make_tree(dir.path(), {".hid/x.c", ".config/x.c", ".config/sub/x.c", ".config/.cache/x.c",
                         "a/x.c", "a/.cache/x.c", "a/.cache/in/x.c", ".x.c", "a/.y.c", "b/x.c"});
  {
    walk::EnteredWatch hidden({dir / ".hid", dir / "a/.cache", dir / ".config"});
    expect_reaches(dir.path(), dir.path(), "**/*.c", {"a/x.c", "b/x.c"}, {}, hidden.around());
  }
  expect_cases(dir.path(), {
                               {".config/**/*.c", {".config/x.c", ".config/sub/x.c"}},
                               {"a/.cache/**/*.c", {"a/.cache/x.c", "a/.cache/in/x.c"}},
                               {".config/sub/**/*.c", {".config/sub/x.c"}},
                               // A hidden file is found by a last component that begins
                               // with a dot, in the directories the walk enters.
                               {"**/.*.c", {".x.c", "a/.y.c"}},
                           });
}

// A link to a directory is never entered: not to one outside, not to one
// above, not to itself, and a loop of them ends. A link to a file is no
// ordinary file.
TEST(Walk, NeverEntersASymbolicLinkToADirectoryAndLoopsEnd) {
  TempDir dir;
  make_tree(dir.path(),
            {"outside/x.c", "outside/in/x.c", "t/a/x.c", "t/b/x.c", "t/c/d/x.c", "t/a/loop -> .",
             "t/a/up -> ..", "t/c/d/top -> ../../..", "t/l1 -> l2", "t/l2 -> l1", "t/self -> self",
             "t/out -> ../outside", "t/abs -> " + dir / "outside", "t/link.c -> a/x.c",
             "t/dangling -> missing"});
  walk::EnteredWatch outside({dir / "outside", dir / "outside/in"});
  // A run that followed a loop would not end: it is killed at the timeout.
  ProcessOptions o;
  o.timeout_seconds = 60;
  const std::vector<std::string> all = {"a/x.c", "b/x.c", "c/d/x.c"};
  expect_reaches(dir.path(), dir / "t", "**/*.c", all, o, outside.around());
  expect_reaches(dir.path(), dir / "t", "**/*", all, o, outside.around());
  expect_reaches(dir.path(), dir / "t", "a/**/*.c", {"a/x.c"}, o, outside.around());
  expect_reaches(dir.path(), dir / "t", "c/**/*.c", {"c/d/x.c"}, o, outside.around());
}

// Reached on two ways by one pattern, a file is changed once for it; each
// pattern that reaches it changes it once more. The replacement holds the
// searched string, so that a second pass shows in the bytes.
TEST(Walk, AFileReachedTwiceByOnePatternIsProcessedOnce) {
  TempDir dir;
  make_tree(dir.path(), {"x.c", "a/x.c", "a/b/x.c", "a/b/b/x.c", "a/c/b/x.c", "a/b/c/b/x.c",
                         "b/x.c", "b/b/b/x.c"});
  struct Twice {
    std::vector<std::string> patterns;
    std::vector<std::string> lines;  // the paths zt prints, in its order
  };
  const std::vector<Twice> cases = {
      {{"**/**/*.c"},
       {"x.c", "a/x.c", "a/b/x.c", "a/b/b/x.c", "a/b/c/b/x.c", "a/c/b/x.c", "b/x.c", "b/b/b/x.c"}},
      {{"a/**/b/**/*.c"}, {"a/b/x.c", "a/b/b/x.c", "a/b/c/b/x.c", "a/c/b/x.c"}},
      {{"**/b/**/b/*.c"}, {"a/b/b/x.c", "a/b/c/b/x.c", "b/b/b/x.c"}},
      {{"**/b/**/*.c"}, {"a/b/x.c", "a/b/b/x.c", "a/b/c/b/x.c", "a/c/b/x.c", "b/x.c", "b/b/b/x.c"}},
      {{"**/**/**/b/**/**/x.c"},
       {"a/b/x.c", "a/b/b/x.c", "a/b/c/b/x.c", "a/c/b/x.c", "b/x.c", "b/b/b/x.c"}},
      // Two patterns: each takes the files once.
      {{"a/b/**/*.c", "a/**/b/*.c"},
       {"a/b/x.c", "a/b/b/x.c", "a/b/c/b/x.c", "a/b/x.c", "a/b/b/x.c", "a/b/c/b/x.c", "a/c/b/x.c"}},
  };
  const std::string doubled = walk::kOld + walk::kOld;
  for (const Twice& c : cases) {
    SCOPED_TRACE(c.patterns.front());
    const auto before = walk::snapshot(dir.path());
    std::vector<std::string> args = {walk::kOld, doubled};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    const ProcessResult preview = run_zt_preview(args, dir.path());
    if (c.patterns.size() == 1) {
      EXPECT_EQ(walk::preview_paths(preview.out), c.lines) << preview.out;
    }
    const ProcessResult r = run_zt(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(walk::changed_paths(r.out, walk::kOld, doubled), c.lines) << r.out;
    auto want = before;
    for (const std::string& p : c.lines) want[p] = replace_all(want[p], walk::kOld, doubled);
    EXPECT_EQ(walk::snapshot(dir.path()), want);
    for (const std::string& p : c.lines) write_file(dir / p, before.at(p));
  }
}

// A directory mounted inside itself is walked once: the walk knows each
// directory by device and inode, through more directories than its table
// first holds, for each pattern that shares the walk. The second way in is
// passed over while the readers may still list below it, which each run
// meets at another moment: a few runs of each.
TEST(Walk, ADirectoryMountedInsideItselfIsWalkedOnce) {
  TempDir dir;
  std::vector<std::string> entries = {"x.c", "a/loop/"};
  std::vector<std::string> files = {"x.c"};
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "a/d%03d/x.c", i);
    entries.emplace_back(name);
    files.emplace_back(name);
  }
  make_tree(dir.path(), entries);
  Mount loop = Mount::bind(dir.path(), dir / "a/loop");
  if (!loop.ok()) GTEST_SKIP() << "no bind mount here (" << loop.error() << ")";
  std::vector<std::string> twice = files;
  twice.insert(twice.end(), files.begin(), files.end());
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"**/*.c"}, files},
      {{"**/*.c", "**/x.c"}, twice},
  };
  const std::string doubled = walk::kOld + walk::kOld;
  for (const auto& [patterns, want] : cases) {
    SCOPED_TRACE(patterns.back());
    std::vector<std::string> args = {walk::kOld, doubled};
    args.insert(args.end(), patterns.begin(), patterns.end());
    for (int run = 0; run < 5; ++run) {
      const ProcessResult r = run_zt(args, dir.path());
      ASSERT_EQ(r.status, 0) << "signal " << r.signal << ", " << r.err;
      EXPECT_EQ(walk::changed_paths(r.out, walk::kOld, doubled), want) << r.out;
      for (const std::string& p : files) write_file(dir / p, walk::kContent);
    }
  }
}

// Names are case-sensitive here: the exact name of the last component is
// the file of that name, never its other-case twin, in any directory the
// walk enters; directory components after `**` too.
TEST(Walk, AnExactNameFindsItselfAndNotItsOtherCaseTwin) {
  struct Names {
    const char* what;
    std::vector<std::string> entries;
    std::string pattern;
    std::vector<std::string> reached;
  };
  const std::vector<Names> cases = {
      {"beside its twin",
       {"Makefile", "makefile", "sub/Makefile", "sub/makefile"},
       "**/Makefile",
       {"Makefile", "sub/Makefile"}},
      {"the other one beside its twin",
       {"Makefile", "makefile", "sub/Makefile", "sub/makefile"},
       "**/makefile",
       {"makefile", "sub/makefile"}},
      {"twins in a typed directory's subdirectory",
       {"t/x/Makefile", "t/x/makefile", "t/makefile"},
       "t/**/makefile",
       {"t/makefile", "t/x/makefile"}},
      // No file of that exact name in a directory: each walked directory
      // takes its files as a typed one does, and there the last component
      // finds its other spellings, without regard to case.
      {"alone in its directory",
       {"Makefile", "one/makefile", "two/x/MAKEFILE", "two/Makefile"},
       "**/Makefile",
       {"Makefile", "one/makefile", "two/Makefile", "two/x/MAKEFILE"}},
      {"a directory component", {"Sub/f.c", "sub/f.c", "a/SUB/f.c"}, "**/sub/*.c", {"sub/f.c"}},
      {"a wildcard takes both",
       {"sub/Makefile", "sub/makefile"},
       "**/Makefil?",
       {"sub/Makefile", "sub/makefile"}},
  };
  for (const Names& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    make_tree(dir.path(), c.entries);
    expect_reaches(dir.path(), dir.path(), c.pattern, c.reached);
  }
}

// A directory the walk may not open, or may open but not list: its error
// line where the walk comes to it, the rest of the walk done, status 1.
// zt-preview names the same files and ends with 2.
TEST(Walk, AnUnreadableSubdirectoryIsAnErrorAndTheWalkGoesOn) {
  if (const std::string why = why_not_as_unprivileged_user(); !why.empty()) GTEST_SKIP() << why;
  struct Unreadable {
    const char* what;
    std::string pattern;
    std::vector<std::string> lines;  // a path, or "!DIR" for the error line of DIR
    bool typed = false;              // the error is the typed directory's
  };
  const std::vector<Unreadable> cases = {
      {"two at one level, files before and after",
       "**/*.c",
       {"z.c", "a/x.c", "!a/d000/", "!a/d111/", "a/e/x.c", "b/x.c", "b/deep/x.c", "!b/deep/d000/"}},
      {"below a typed directory", "b/**/*.c", {"b/x.c", "b/deep/x.c", "!b/deep/d000/"}},
      {"the typed directory itself", "a/d000/**/*.c", {"!a/d000/"}, true},
      {"typed, entered but not listed", "a/d111/**/*.c", {"!a/d111/"}, true},
  };
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  make_tree(dir.path(), {"z.c", "a/x.c", "a/d000/x.c", "a/d111/x.c", "a/e/x.c", "b/x.c",
                         "b/deep/x.c", "b/deep/d000/x.c"});
  ASSERT_EQ(run_process({"/bin/chown", "-R", "65534:65534", dir.path()}).status, 0);
  for (const char* d : {"a/d000", "b/deep/d000"}) ASSERT_EQ(::chmod((dir / d).c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / "a/d111").c_str(), 0111), 0);

  for (const Unreadable& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = walk::snapshot(dir.path());
    std::string want;
    std::vector<std::string> changed;
    for (const std::string& l : c.lines) {
      if (l[0] == '!') {
        want += line::err_read_directory("Permission denied", l.substr(1));
      } else {
        want += line::replacing(walk::kOld, walk::kNew, l, 1);
        changed.push_back(l);
      }
    }
    const std::string shown = upper(c.pattern);
    SpawnOptions o;
    o.cwd = dir.path();
    o.prefix = as_unprivileged_user();

    Spawned preview({zt_preview_binary(), walk::kOld, walk::kNew, c.pattern}, o);
    const ProcessResult p = preview.wait();
    EXPECT_EQ(p.status, 2) << p.out << p.err;
    EXPECT_EQ(walk::preview_paths(p.out), changed) << p.out;
    for (const std::string& l : c.lines)
      if (l[0] == '!') {
        EXPECT_NE(p.err.find(l.substr(1)), std::string::npos) << p.err;
      }
    EXPECT_EQ(walk::snapshot(dir.path()), before);

    Spawned zt(zt_command({walk::kOld, walk::kNew, c.pattern}), o);
    const ProcessResult r = zt.wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    if (c.typed) {
      // As a plain pattern whose directory cannot be read: the error line,
      // perhaps after the pattern's line, and nothing else of it.
      if (r.out != want) {
        EXPECT_EQ(r.out, line::pattern(shown) + want);
      }
    } else {
      EXPECT_EQ(r.out, line::pattern(shown) + want +
                           line::summary(walk::kOld, walk::kNew, static_cast<long>(changed.size()),
                                         shown));
    }
    auto expected = before;
    for (const std::string& f : changed)
      expected[f] = replace_all(expected[f], walk::kOld, walk::kNew);
    EXPECT_EQ(walk::snapshot(dir.path()), expected);
    for (const std::string& f : changed) {
      write_file(dir / f, walk::kContent);
      ASSERT_EQ(::chown((dir / f).c_str(), 65534, 65534), 0);
    }
  }
  for (const char* d : {"a/d000", "b/deep/d000", "a/d111"})
    ASSERT_EQ(::chmod((dir / d).c_str(), 0755), 0);
}

// Directories nested deeper than PATH_MAX, one short name each, made and
// read by descriptors: no single path reaches the bottom.
class DeepChain {
 public:
  DeepChain(const std::string& root, size_t levels, const std::string& name) : name_(name) {
    int fd = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < levels; ++i) {
      if (i == levels / 2) middle_ = ::dup(fd);
      if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
      const int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      ++made_;
    }
    bottom_ = fd;
    root_ = root;
  }
  ~DeepChain() {
    for (int fd : {bottom_, middle_})
      if (fd >= 0) ::close(fd);
    // rm goes down by descriptors as well.
    run_process({"/bin/rm", "-rf", root_ + "/" + name_});
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;

  size_t levels() const { return made_; }
  // The directory `level` levels down, with its slash ("" for the root).
  std::string path(size_t level) const {
    std::string p;
    for (size_t i = 0; i < level; ++i) p += name_ + "/";
    return p;
  }
  int at(bool bottom) const { return bottom ? bottom_ : middle_; }
  static void write(int dir, const std::string& file, const std::string& bytes) {
    const int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  static std::string read(int dir, const std::string& file) {
    const int fd = ::openat(dir, file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<cannot open>";
    std::string s(4096, '\0');
    const ssize_t n = ::read(fd, s.data(), s.size());
    ::close(fd);
    s.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return s;
  }
  static std::vector<std::string> names(int dir) {
    return list_dir("/proc/self/fd/" + std::to_string(dir));
  }

 private:
  std::string root_;
  std::string name_;
  size_t made_ = 0;
  int bottom_ = -1;
  int middle_ = -1;
};

// Long runs of one directory name shortened, so that a failure stays readable.
std::string shortened(const std::string& s, const std::string& component) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    size_t n = 0;
    while (s.compare(at + n * component.size(), component.size(), component) == 0) ++n;
    if (n > 3) {
      out += '<';
      out += std::to_string(n);
      out += " x ";
      out += component;
      out += '>';
      at += n * component.size();
    } else {
      out += s[at++];
    }
  }
  return out;
}

// Both commands run with few descriptors: a walk that held every directory
// on its way down open would run out of them long before the bottom.
ProcessResult run_with_few_descriptors(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& cwd) {
  std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -n 128 && exec \"$0\" \"$@\"", program};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.cwd = cwd;
  return run_process(argv, o);
}

TEST(Walk, GoesDeeperThanPathMax) {
  TempDir dir;
  constexpr size_t kLevels = 1100;
  DeepChain chain(dir.path(), kLevels, "ddd");
  ASSERT_EQ(chain.levels(), kLevels);
  ASSERT_GT(chain.path(kLevels).size(), static_cast<size_t>(PATH_MAX));
  write_file(dir / "x.c", walk::kContent);
  struct Deep {
    std::string pattern;
    std::vector<std::string> reached;
  };
  const std::string middle = chain.path(kLevels / 2) + "m.c";
  const std::string bottom = chain.path(kLevels) + "x.c";
  const std::vector<Deep> cases = {
      {"**/*.c", {"x.c", middle, bottom}},
      {"ddd/ddd/**/x.c", {bottom}},
  };
  for (const Deep& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_NO_FATAL_FAILURE(DeepChain::write(chain.at(true), "x.c", walk::kContent));
    ASSERT_NO_FATAL_FAILURE(DeepChain::write(chain.at(false), "m.c", walk::kContent));
    write_file(dir / "x.c", walk::kContent);
    const ProcessResult p = run_with_few_descriptors(
        zt_preview_binary(), {walk::kOld, walk::kNew, c.pattern}, dir.path());
    EXPECT_EQ(p.status, 0) << shortened(p.err, "ddd/");
    EXPECT_EQ(walk::preview_paths(p.out), c.reached) << shortened(p.out, "ddd/");
    EXPECT_EQ(DeepChain::read(chain.at(true), "x.c"), walk::kContent);

    const ProcessResult r =
        run_with_few_descriptors(zt_binary(), {walk::kOld, walk::kNew, c.pattern}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(shortened(r.out, "ddd/"),
              shortened(walk::one_pattern_output(c.pattern, c.reached), "ddd/"));
    auto changed = [&](const std::string& path) {
      return std::find(c.reached.begin(), c.reached.end(), path) != c.reached.end();
    };
    const std::string new_content = replace_all(walk::kContent, walk::kOld, walk::kNew);
    EXPECT_EQ(DeepChain::read(chain.at(true), "x.c"),
              changed(bottom) ? new_content : walk::kContent);
    EXPECT_EQ(DeepChain::read(chain.at(false), "m.c"),
              changed(middle) ? new_content : walk::kContent);
    EXPECT_EQ(read_file(dir / "x.c"), changed("x.c") ? new_content : walk::kContent);
    // Nothing left beside them.
    EXPECT_EQ(DeepChain::names(chain.at(true)), std::vector<std::string>{"x.c"});
    EXPECT_EQ(DeepChain::names(chain.at(false)), (std::vector<std::string>{"ddd", "m.c"}));
  }
}

// The state of each thread of `pid`, from /proc: 'T' once a stop reached it.
bool all_threads_stopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::vector<std::string> ids = list_dir(tasks);
  if (ids.empty()) return false;
  for (const std::string& t : ids) {
    std::string stat;
    try {
      stat = read_file(walk::in(walk::in(tasks, t), "stat"));
    } catch (const std::exception&) {
      continue;  // a thread that has ended
    }
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
  }
  return true;
}

// Whether the process holds a descriptor of `path` (its real path).
bool holds_open(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (const std::string& n : list_dir(fds)) {
    char target[PATH_MAX];
    const ssize_t len = ::readlink((fds + n).c_str(), target, sizeof target);
    if (len > 0) {
      const std::string held(target, static_cast<size_t>(len));
      if (held == path || held.starts_with(path + "/") || held == path + " (deleted)") return true;
    }
  }
  return false;
}

// A directory removed, or swapped for a symbolic link to a directory
// outside the walk, while the walk goes on. The run is held still (SIGSTOP)
// at the open of a large file that the walk takes first, changed, and let
// go on: a directory the walk has not come to yet is never reached (the
// padding of directories between them is more than the run looks ahead),
// and one it is in goes on by its descriptor. The directory outside stays
// as it was in every case, and no error is printed.
enum class Change { remove, link, parent_link };
struct During {
  const char* what;
  Change change;
  bool padded;                       // the padding lies between the large file and the target
  std::vector<std::string> lines;    // the paths zt prints
  std::vector<std::string> changed;  // the files changed, from the scratch directory
  // The run may have listed and looked at the directory ahead, before it was
  // removed: it may then meet its files gone at their turn, which is that
  // file's error line and the end of the run, with nothing else changed.
  bool may_meet_gone = false;
};

// One try of a case: false where the run had got past the moment before it
// stood still, which a loaded machine may do; the case is then tried again.
bool try_change_during_walk(const During& c, bool last_try) {
  constexpr size_t kPadding = 2000;
  constexpr uint64_t kLarge = uint64_t{64} << 20;
  TempDir dir;
  std::vector<std::string> entries = {"outside/x.c", "outside/sub/x.c", "t/r/x.c"};
  std::string slow;  // the large file the run is held at
  std::string target;
  if (c.change == Change::parent_link) {
    entries.insert(entries.end(), {"t/in/x.c", "t/in/sub/x.c"});
    slow = "t/in/0big.c";
    target = "t/in";
  } else {
    entries.insert(entries.end(), {"t/q/x.c", "t/q/deeper/x.c"});
    slow = "t/0big.c";
    target = "t/q";
  }
  make_tree(dir.path(), entries);
  for (size_t i = 0; i < (c.padded ? kPadding : 0); ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t/p%04zu", i);
    EXPECT_EQ(::mkdir((dir / name).c_str(), 0755), 0);
    write_file(dir / name + "/f.c", "nothing here\n");
  }
  write_sparse(dir / slow, "", kLarge);
  const auto before = walk::snapshot(dir.path());
  const std::string target_real = real_path(dir / target);
  const std::string slow_real = real_path(dir / slow);

  // zt-preview over the same tree, nothing changing meanwhile, names what
  // zt would change there.
  std::vector<std::string> whole = {"r/x.c"};
  if (c.change == Change::parent_link)
    whole.insert(whole.begin(), {"in/x.c", "in/sub/x.c"});
  else
    whole.insert(whole.begin(), {"q/x.c", "q/deeper/x.c"});
  const ProcessResult preview = run_zt_preview({walk::kOld, walk::kNew, "**/*.c"}, dir / "t");
  EXPECT_EQ(walk::preview_paths(preview.out), whole) << preview.err;
  EXPECT_EQ(walk::snapshot(dir.path()), before) << "zt-preview changed the tree";

  FileWatch watch(dir / slow, IN_OPEN);
  SpawnOptions o;
  o.cwd = dir / "t";
  o.timeout_seconds = 120;
  // The large file read whole, holes and all, so that the run is held at it.
  o.env.push_back(unreported_holes());
  Spawned zt(zt_command({walk::kOld, walk::kNew, "**/*.c"}), o);
  if (!watch.wait(zt)) {
    ADD_FAILURE() << "the large file was never opened";
    return true;
  }
  ::kill(zt.pid(), SIGSTOP);
  for (int i = 0; i < 10000 && !all_threads_stopped(zt.pid()); ++i)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (!all_threads_stopped(zt.pid())) {
    ADD_FAILURE() << "the run did not stand still";
    return true;
  }
  // Where the run stands: still at the large file (it holds it open), so
  // that the walk has not come past it; nothing changed yet; and in the
  // target directory, or, past the padding, not yet come to it.
  const bool at_large = holds_open(zt.pid(), slow_real);
  const bool in_target = holds_open(zt.pid(), target_real);
  const bool untouched = walk::snapshot(dir.path()) == before;
  const bool as_planned = at_large && untouched &&
                          (c.change == Change::parent_link ? in_target
                           : c.padded                      ? !in_target
                                                           : true);
  if (!as_planned) {
    ::kill(zt.pid(), SIGCONT);
    zt.wait();
    std::printf("the run was %s the large file and %s %s when it stood still%s\n",
                at_large ? "at" : "past", in_target ? "in" : "not in", target.c_str(),
                last_try ? "" : "; trying again");
    if (last_try) ADD_FAILURE() << "the run never stood still where the case needs it";
    return last_try;
  }
  if (c.change == Change::remove) {
    remove_tree(dir / target);
  } else {
    EXPECT_EQ(::rename((dir / target).c_str(), (dir / "moved").c_str()), 0);
    EXPECT_EQ(::symlink("../outside", (dir / target).c_str()), 0);
  }
  ::kill(zt.pid(), SIGCONT);
  const ProcessResult r = zt.wait();
  EXPECT_EQ(r.signal, 0);
  const bool met_gone =
      c.may_meet_gone && r.status == 1 &&
      (r.out.find("\n\nERROR: << No such file or directory >> while getting file handle for q/") !=
           std::string::npos ||
       r.out.find(line::changed_by_another("q/x.c")) != std::string::npos);
  std::vector<std::string> changed = c.changed;
  if (met_gone) {
    std::printf("the run met the files of the removed directory gone:\n%s", r.out.c_str());
    changed.clear();
  } else {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, walk::one_pattern_output("**/*.c", c.lines));
  }

  // What the test changed, then what the run did.
  auto want = before;
  for (auto it = want.begin(); it != want.end();) {
    const std::string& rel = it->first;
    if (rel == target || rel.starts_with(target + "/")) {
      if (c.change != Change::remove) want["moved" + rel.substr(target.size())] = it->second;
      it = want.erase(it);
    } else {
      ++it;
    }
  }
  if (c.change != Change::remove) want[target] = "-> ../outside";
  for (const std::string& f : changed) want[f] = replace_all(want[f], walk::kOld, walk::kNew);
  EXPECT_EQ(walk::snapshot(dir.path()), want);
  return true;
}

TEST(Walk, ADirectoryRemovedOrSwappedForALinkDuringTheWalk) {
  const std::vector<During> cases = {
      {"removed before the walk comes to it", Change::remove, true, {"r/x.c"}, {"t/r/x.c"}},
      // The next directory of the walk, which the run may have listed
      // ahead: still one the walk has not come to.
      {"removed right before the walk comes to it",
       Change::remove,
       false,
       {"r/x.c"},
       {"t/r/x.c"},
       true},
      {"swapped for a link before the walk comes to it",
       Change::link,
       true,
       {"r/x.c"},
       {"t/r/x.c"}},
      // The walk is in t/in: it goes on in that directory, moved away, by
      // its descriptor, and never into the link's target.
      {"the directory the walk is in swapped for a link",
       Change::parent_link,
       false,
       {"in/x.c", "in/sub/x.c", "r/x.c"},
       {"moved/x.c", "moved/sub/x.c", "t/r/x.c"}},
  };
  constexpr int kTries = 3;
  for (const During& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 1; !try_change_during_walk(c, i == kTries); ++i) {
    }
  }
}

}  // namespace
}  // namespace zt::test
