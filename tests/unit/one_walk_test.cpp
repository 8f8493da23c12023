// One walk serves every `**` pattern of a typed directory: what each later
// pattern needs is kept until its turn, and past a bound that pattern walks
// again. Whatever is shared, a run prints, changes and ends exactly as a run
// whose patterns each walk alone: every case runs serially and with readers,
// with the default bound and with bounds that are crossed, and is compared
// byte for byte with the run that shares nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "walk/item.h"
#include "walk_support.h"

namespace zt::test {
namespace {

using platform::Call;
using platform::FaultyPlatform;

using Files = std::map<std::string, std::string>;

struct Case {
  const char* name;
  Files files;
  std::vector<std::string> args;  // OLD NEW PATTERNS...
  // The system's refusals, the same in every run of the case.
  std::function<void(FaultyPlatform&)> refuse = [](FaultyPlatform&) {};
  std::map<std::string, std::string> links = {};  // symbolic links: path, target
};

// Fails every call `call` whose path is `path` with `error`.
std::function<void(FaultyPlatform&)> refuse_at(Call call, const std::string& path, int error) {
  return [=](FaultyPlatform& p) {
    p.set_hook([=](Call c, long, const char* at, size_t*) {
      return c == call && at != nullptr && path == at ? error : 0;
    });
  };
}

// Three levels of .c, .h and .txt files, some holding the string.
Files small_tree() {
  return {{"a.c", "one"},           {"a.h", "none here"},
          {"b.txt", "one and one"}, {"src/x.c", "no"},
          {"src/x.h", "one"},       {"src/y.c", "one"},
          {"src/deep/z.c", "none"}, {"src/deep/z.h", "one one"},
          {"src/deep/w.txt", "w"},  {"lib/l.h", "one"},
          {"lib/l.c", "x"},         {"zz/only.txt", "one"}};
}

// The same inside a git work tree whose rules pass over build/ and *.o.
Files work_tree() {
  Files files = small_tree();
  files[".git/HEAD"] = "ref: refs/heads/main\n";
  files[".git/objects/.kept"] = "";
  files[".git/refs/.kept"] = "";
  files[".gitignore"] = "build/\n*.o\n";
  files["build/gen.c"] = "one";
  files["build/gen.h"] = "one";
  files["build/sub/more.c"] = "one";
  files["src/obj.o"] = "one";
  return files;
}

// A repository of its own in src/, whose rules pass over *.h.
Files repository_in_src() {
  Files files = small_tree();
  files["src/.git/HEAD"] = "ref: refs/heads/main\n";
  files["src/.git/objects/.kept"] = "";
  files["src/.git/refs/.kept"] = "";
  files["src/.gitignore"] = "*.h\n";
  return files;
}

std::vector<Case> cases() {
  const Files tree = small_tree();
  return {
      {"TwoPatternsApart", tree, {"one", "1", "**/*.c", "**/*.h"}},
      {"ThreePatternsOverlapping", tree, {"one", "1", "**/*.c", "**/*", "**/*.h"}},
      {"ThePatternsFilesHoldNoOccurrence", tree, {"one", "1", "**/*.c", "**/*.txt", "**/w.*"}},
      {"NoFileOfALaterPattern", tree, {"one", "1", "**/*.c", "**/*.none", "**/*.h"}},
      // Named twice: the second turn sees what the first made ("aab" gives
      // "ab", which holds the string again).
      {"AFileNamedTwice",
       {{"a.c", "aab"}, {"s/b.c", "xaab"}, {"s/c.h", "ab"}},
       {"ab", "b", "**/*.c", "**/*", "**/b.c"}},
      {"ATypedDirectoryInsideTheWalk", tree, {"one", "1", "**/*.c", "src/**/*.h", "**/*.h"}},
      {"TypedDirectoriesDeeperInside",
       tree,
       {"one", "1", "**/*.h", "src/deep/**/*", "src/**/*.c", "zz/**", "nothere/**/*.c"}},
      // The walk never goes through a link, a typed part does.
      {"ATypedDirectoryThroughALink",
       tree,
       {"one", "1", "**/*.c", "link/**/*.h", "link/deep/**/*.h"},
       [](FaultyPlatform&) {},
       {{"link", "src"}}},
      // Not a walk's to enter: typed, it is walked by that pattern alone.
      {"AHiddenTypedDirectory",
       [] {
         Files f = small_tree();
         f[".hidden/in.c"] = "one";
         f[".hidden/sub/in.h"] = "one";
         return f;
       }(),
       {"one", "1", "**/*.c", ".hidden/**/*.c", ".hidden/**"}},
      // A repository of its own below the walk's typed directory has rules of
      // its own for a pattern typed into it.
      {"ARepositoryOnTheTypedWay",
       repository_in_src(),
       {"one", "1", "**/*.c", "src/**/*", "src/deep/**/*"}},
      // The pattern in hand typed further down than a later one: one walk from
      // the later one's directory serves both.
      {"ALaterPatternTypedFurtherUp", tree, {"one", "1", "src/**/*.c", "**/*.h", "src/deep/**"}},
      {"LaterPatternsTypedFurtherUpTwice",
       tree,
       {"one", "1", "src/deep/**/*", "src/**/*.h", "**/*.c", "**/*.h"}},
      {"APatternInHandTypedThroughALink",
       tree,
       {"one", "1", "link/**/*.h", "**/*.c", "**/*.h"},
       [](FaultyPlatform&) {},
       {{"link", "src"}}},
      {"APatternInHandTypedIntoARepository",
       repository_in_src(),
       {"one", "1", "src/**/*", "**/*.c", "**/*"}},
      {"APatternInHandTypedIntoAnIgnoredDirectory",
       work_tree(),
       {"one", "1", "build/**/*.c", "**/*.c", "**/*.h"}},
      {"APatternInHandTypedIntoAnUnreadableDirectory",
       tree,
       {"one", "1", "src/deep/**/*", "**/*.c", "**/*.h"},
       refuse_at(Call::open_directory, "src", EACCES)},
      {"AnEntryNamedStarStar",
       [] {
         Files f = small_tree();
         f["src/**"] = "one";
         return f;
       }(),
       {"one", "1", "**/*.c", "src/**", "src/deep/**", "**"}},
      {"AnUnreadableTypedDirectory",
       tree,
       {"one", "1", "**/*.c", "src/**/*.h", "src/deep/**/*.h"},
       refuse_at(Call::open_directory, "src", EACCES)},
      {"PatternsBetweenTheWalks", tree, {"one", "1", "**/*.c", "a.h", "src/*.h", "**/*.h"}},
      {"ATrailingStarStar", tree, {"one", "1", "src/**", "**", "src/**/*.txt"}},
      {"StarStarAloneTwice", tree, {"one", "1", "**", "**"}},
      {"Deleting", tree, {"one", "\x04", "**/*.c", "**/*.h"}},
      // build/ is passed over by the walk from the top, and walked by the
      // pattern that types it.
      {"AnIgnoredDirectoryTypedByOnePattern",
       work_tree(),
       {"one", "1", "**/*.c", "build/**/*.c", "**/*", "build/**"}},
      // A directory that cannot be read: its line comes for every pattern,
      // in each pattern's place.
      {"AnUnreadableDirectory",
       tree,
       {"one", "1", "**/*.c", "**/*.h", "**/*.txt"},
       refuse_at(Call::open_directory, "src/deep", EACCES)},
      // A later pattern's file that cannot be written ends the run at that
      // pattern's turn, after every file before it.
      {"ALaterFileThatCannotBeWritten",
       tree,
       {"one", "1", "**/*.c", "**/*.h"},
       refuse_at(Call::check_writable, "src/x.h", EACCES)},
      {"ALaterFileThatCannotBeOpened",
       tree,
       {"one", "1", "**/*.c", "**/*.h"},
       refuse_at(Call::open_read, "lib/l.h", EACCES)},
  };
}

struct Outcome {
  std::string out;
  int status = -1;
  Files before;
  Files after;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The files, with the directories they need, below `dir`.
void make_tree(const std::string& dir, const Files& files) {
  for (const auto& [path, bytes] : files) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      ::mkdir(walk::in(dir, path.substr(0, slash)).c_str(), 0755);
    write_file(walk::in(dir, path), bytes);
  }
}

// The case's run in a fresh tree at the same place, so that the paths it
// prints are the same in every run.
Outcome run_case(const Case& c, const std::string& dir, unsigned workers,
                 const WalkSharing& sharing, bool preview = false) {
  remove_tree(dir);
  ::mkdir(dir.c_str(), 0755);
  make_tree(dir, c.files);
  for (const auto& [path, target] : c.links)
    if (::symlink(target.c_str(), walk::in(dir, path).c_str()) != 0)
      ADD_FAILURE() << "link " << path;
  FaultyPlatform p;
  c.refuse(p);
  Outcome o;
  o.before = walk::snapshot(dir);
  if (preview) {
    o.status = preview_in(dir, p, c.args, kBlockSize, workers, sharing);
    o.out = p.out + "\n---\n" + p.err;
  } else {
    o.status = run_in(dir, p, c.args, kBlockSize, workers, sharing).status;
    o.out = p.out;
  }
  o.after = walk::snapshot(dir);
  return o;
}

struct Variant {
  const char* name;
  WalkSharing sharing;
};

const std::vector<Variant>& variants() {
  static const std::vector<Variant> v = {
      {"shared", WalkSharing{}},
      // Crossed at the first item kept, and after a few.
      {"nothing kept", WalkSharing{true, 1}},
      {"a few kept", WalkSharing{true, 3 * sizeof(zt::engine::Item)}},
  };
  return v;
}

class OneWalk : public ::testing::TestWithParam<Case> {};

TEST_P(OneWalk, PrintsChangesAndEndsAsPatternsWalkedOneAfterTheOther) {
  const Case& c = GetParam();
  TempDir scratch;
  const std::string dir = scratch / "t";
  for (const unsigned workers : {1u, 4u}) {
    const Outcome alone = run_case(c, dir, workers, WalkSharing{false, 0});
    EXPECT_FALSE(alone.out.empty());
    for (const Variant& v : variants()) {
      SCOPED_TRACE(std::string(v.name) + ", " + std::to_string(workers) + " workers");
      const Outcome got = run_case(c, dir, workers, v.sharing);
      EXPECT_EQ(got.out, alone.out);
      EXPECT_EQ(got.status, alone.status);
      EXPECT_EQ(got.after, alone.after);
    }
  }
}

TEST_P(OneWalk, ThePreviewShowsAsPatternsWalkedOneAfterTheOther) {
  const Case& c = GetParam();
  TempDir scratch;
  const std::string dir = scratch / "t";
  for (const unsigned workers : {1u, 4u}) {
    const Outcome alone = run_case(c, dir, workers, WalkSharing{false, 0}, true);
    for (const Variant& v : variants()) {
      SCOPED_TRACE(std::string(v.name) + ", " + std::to_string(workers) + " workers");
      const Outcome got = run_case(c, dir, workers, v.sharing, true);
      EXPECT_EQ(got.out, alone.out);
      EXPECT_EQ(got.status, alone.status);
      EXPECT_EQ(got.after, got.before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OneWalk, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Many directories, several patterns: shared, each directory is listed once
// for all of them; alone, once for each pattern that walks it.
TEST(OneWalkListings, EachDirectoryIsListedOnceForEveryPattern) {
  TempDir scratch;
  Files files;
  for (int d = 0; d < 12; ++d) {
    std::string top(1, 'd');
    top += std::to_string(d);
    for (const char* name : {"a.c", "b.h", "c.txt", "sub/d.c", "sub/e.h"})
      files[walk::in(top, name)] = d % 3 == 0 ? "one" : "two";
  }
  const std::string dir = scratch / "t";
  // The typed directory, 12 directories and their 12 subdirectories.
  constexpr long kAll = 1 + 12 + 12;
  struct Row {
    const char* why;
    std::vector<std::string> patterns;
    long listed_alone;  // each pattern listing what it walks
  };
  const std::vector<Row> rows = {
      {"three from the top", {"**/*.c", "**/*.h", "**/*.txt"}, 3 * kAll},
      // d0 and d0/sub; d1/sub twice, for an entry named `**` and for its walk.
      {"typed further down", {"**/*.c", "d0/**/*.h", "d1/sub/**"}, kAll + 2 + 2},
      {"typed further up", {"d0/**/*.h", "d1/sub/**/*", "**/*.c"}, 2 + 1 + kAll},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"one", "1"};
    args.insert(args.end(), row.patterns.begin(), row.patterns.end());
    for (const unsigned workers : {1u, 4u}) {
      SCOPED_TRACE(std::string(row.why) + ", " + std::to_string(workers) + " workers");
      for (const bool shared : {true, false}) {
        remove_tree(dir);
        ::mkdir(dir.c_str(), 0755);
        make_tree(dir, files);
        FaultyPlatform p;
        run_in(dir, p, args, kBlockSize, workers, WalkSharing{shared, kMostKeptBytes});
        EXPECT_EQ(p.calls(Call::list_directory), shared ? kAll : row.listed_alone) << shared;
      }
    }
  }
}

}  // namespace
}  // namespace zt::test
