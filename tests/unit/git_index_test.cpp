// The index reader against git itself: small indexes that git writes
// (version 2, 3 with extended flags, 4 with prefix compression; a conflict's
// stages; a split index and a sparse index, which it refuses), each read as
// `git ls-files --cached` lists it, every cut of one refused; the index read
// through the platform, each call of it failed; and the lookups a walk makes
// (below, holds, under) against a plain scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "faulty_platform.h"
#include "ignore/git_index.h"
#include "test_support.h"
#include "walk/git_tree.h"

namespace zt::test {
namespace {

using engine::TrackedPaths;

std::vector<std::string> split_nul(const std::string& out) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < out.size();) {
    const size_t end = std::min(out.find('\0', i), out.size());
    if (end > i) parts.push_back(out.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

std::vector<std::string> names_of(const TrackedPaths& tracked) {
  std::vector<std::string> names;
  for (size_t i = 0; i < tracked.size(); ++i) names.emplace_back(tracked.path(i));
  return names;
}

class GitIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = git_program();
    if (git_.empty()) GTEST_SKIP() << "git is not installed";
    options_.env = {"HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + dir_ / "xdg",
                    "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
    options_.cwd = dir_ / "r";
    ProcessOptions at_top = options_;
    at_top.cwd = dir_.path();
    ASSERT_EQ(run_process(engine_git({"init", "-q", "r"}), at_top).status, 0);
  }

  std::vector<std::string> engine_git(const std::vector<std::string>& args) const {
    return git_command(git_, args);
  }
  void git(const std::vector<std::string>& args) {
    const ProcessResult r = run_process(engine_git(args), options_);
    ASSERT_EQ(r.status, 0) << "git " << args.at(0) << ": " << r.err;
  }
  void files(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1))
        ::mkdir((dir_ / ("r/" + p.substr(0, s))).c_str(), 0755);
      write_file(dir_ / ("r/" + p), p + "\n");
    }
  }
  // What git lists as the index holds it: each name once, in byte order.
  std::vector<std::string> git_cached() {
    const ProcessResult r = run_process({git_, "ls-files", "-z", "--cached"}, options_);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = split_nul(r.out);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  std::string index_bytes() { return read_file(dir_ / "r/.git/index"); }
  std::string version() {
    const std::string bytes = index_bytes();
    return bytes.size() < 8 ? "" : std::to_string(static_cast<unsigned char>(bytes[7]));
  }

  TempDir dir_;
  ProcessOptions options_;
  std::string git_;
};

// Paths that share long prefixes (what version 4 compresses), bytes above
// 0x7F, and names that sort around '/' ("a-b", "a.b", "a/b", "a0").
const std::vector<std::string> kPaths = {
    "a-b",
    "a.b",
    "a/b",
    "a/b.c/d",
    "a/bc",
    "a0",
    "deps/jemalloc/configure",
    "deps/jemalloc/src/arena.c",
    "deps/jemalloc/src/arena.h",
    "deps/lua/src/lapi.c",
    "top.c",
    "\xc3\xa9t\xc3\xa9/x.c",
};

// A name longer than the 12 bits of an entry's length hold, put into the
// index by git without a file (no file system takes a path this long).
std::string long_path() {
  std::string p;
  for (char c = 'a'; p.size() < 5000; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
    p += std::string(200, c) + "/";
  return p + "leaf.c";
}

TEST_F(GitIndex, ReadsWhatGitListsInEachVersion) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;  // git commands after the paths are added
    std::string version;             // the index's version git wrote
  };
  const std::vector<Case> cases = {
      {"version 2", {"update-index --index-version 2"}, "2"},
      {"version 3: an intent-to-add entry has extended flags",
       {"update-index --index-version 2", "add -N later.c"},
       "3"},
      {"version 3: a skip-worktree entry", {"update-index --skip-worktree top.c"}, "3"},
      {"version 4: names prefix-compressed", {"update-index --index-version 4"}, "4"},
      {"version 4 with extended flags", {"update-index --index-version 4", "add -N later.c"}, "4"},
      {"a cache tree (an optional extension) after a commit",
       {"commit -q -m one", "update-index --index-version 4"},
       "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(dir_ / "r/.git/index");
    files(kPaths);
    files({"later.c"});
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), kPaths.begin(), kPaths.end());
    git(add);
    git({"hash-object", "-w", "/dev/null"});
    git({"update-index", "--add", "--cacheinfo",
         "100644,e69de29bb2d1d6434b8b29ae775ad8c2e48c5391," + long_path()});
    for (const std::string& step : c.steps) {
      std::vector<std::string> args;
      for (size_t i = 0; i <= step.size();) {
        const size_t end = std::min(step.find(' ', i), step.size());
        args.push_back(step.substr(i, end - i));
        i = end + 1;
      }
      git(args);
    }
    ASSERT_EQ(version(), c.version);
    TrackedPaths tracked;
    ASSERT_EQ(TrackedPaths::parse(index_bytes(), &tracked), 0);
    const std::vector<std::string> listed = git_cached();
    EXPECT_GE(listed.size(), kPaths.size() + 1);
    EXPECT_NE(std::find(listed.begin(), listed.end(), long_path()), listed.end());
    EXPECT_EQ(names_of(tracked), listed);
  }
}

TEST_F(GitIndex, AConflictsStagesAreOneName) {
  files({"f.c", "g.c"});
  git({"add", "f.c", "g.c"});
  git({"commit", "-q", "-m", "base"});
  git({"checkout", "-q", "-b", "other"});
  write_file(dir_ / "r/f.c", "other\n");
  git({"commit", "-q", "-am", "other"});
  git({"checkout", "-q", "main"});
  write_file(dir_ / "r/f.c", "main\n");
  git({"commit", "-q", "-am", "main"});
  run_process(engine_git({"merge", "-q", "other"}), options_);  // fails: the conflict
  const ProcessResult stages = run_process({git_, "ls-files", "--stage", "f.c"}, options_);
  ASSERT_EQ(std::count(stages.out.begin(), stages.out.end(), '\n'), 3) << stages.out;
  TrackedPaths tracked;
  ASSERT_EQ(TrackedPaths::parse(index_bytes(), &tracked), 0);
  EXPECT_EQ(names_of(tracked), (std::vector<std::string>{"f.c", "g.c"}));
}

TEST_F(GitIndex, RefusesAnIndexWhoseEntriesAreNotThePaths) {
  struct Case {
    const char* what;
    std::string signature;  // of the extension git writes
    std::vector<std::vector<std::string>> steps;
  };
  const std::vector<Case> cases = {
      {"a split index", "link", {{"update-index", "--split-index"}}},
      {"a sparse index",
       "sdir",
       {{"commit", "-q", "-m", "one"},
        {"sparse-checkout", "init", "--cone", "--sparse-index"},
        {"sparse-checkout", "set", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files(kPaths);
    std::vector<std::string> add = {"add", "--"};
    add.insert(add.end(), kPaths.begin(), kPaths.end());
    git(add);
    for (const auto& step : c.steps) git(step);
    ASSERT_NE(index_bytes().find(c.signature), std::string::npos);
    TrackedPaths tracked;
    EXPECT_EQ(TrackedPaths::parse(index_bytes(), &tracked), EINVAL);
    git({"update-index", "--no-split-index"});
    run_process(engine_git({"sparse-checkout", "disable"}), options_);
    // Undone, the same index reads again.
    ASSERT_EQ(TrackedPaths::parse(index_bytes(), &tracked), 0);
    EXPECT_EQ(names_of(tracked), git_cached());
  }
}

TEST_F(GitIndex, EveryCutAndAnotherVersionIsRefused) {
  for (const char* version : {"2", "4"}) {
    SCOPED_TRACE(std::string("version ") + version);
    files({"a/b.c", "a/c.c", "d.c"});
    git({"add", "a/b.c", "a/c.c", "d.c"});
    git({"update-index", "--index-version", version});
    const std::string whole = index_bytes();
    TrackedPaths tracked;
    ASSERT_EQ(TrackedPaths::parse(whole, &tracked), 0);
    ASSERT_EQ(tracked.size(), 3u);
    for (size_t cut = 0; cut < whole.size(); ++cut)
      EXPECT_EQ(TrackedPaths::parse(whole.substr(0, cut), &tracked), EINVAL) << cut << " bytes";
    for (const int other : {0, 1, 5, 255}) {
      std::string changed = whole;
      changed[7] = static_cast<char>(other);
      EXPECT_EQ(TrackedPaths::parse(changed, &tracked), EINVAL) << "version " << other;
    }
    std::string signature = whole;
    signature[0] = 'X';
    EXPECT_EQ(TrackedPaths::parse(signature, &tracked), EINVAL);
    // One entry more than it holds, or one fewer: the entries no longer fill it.
    for (const int count : {2, 4}) {
      std::string miscounted = whole;
      miscounted[11] = static_cast<char>(count);
      EXPECT_EQ(TrackedPaths::parse(miscounted, &tracked), EINVAL) << count << " entries";
    }
  }
}

// Read through the platform from the work tree's own git directory: none
// is nothing tracked; any other failure of the open, the fstat or a read is
// that failure, and one too large is not read (EINVAL).
TEST_F(GitIndex, ThroughThePlatformEachFailureIsSaid) {
  files({"a.c", "d/b.c"});
  git({"add", "a.c", "d/b.c"});
  struct Case {
    const char* what;
    platform::Call call;
    int error;         // the call fails with it (0: none fails)
    int want;          // the error load_tracked_paths gives
    bool read = true;  // it gives the paths
  };
  const std::vector<Case> cases = {
      {"read whole", platform::Call::open_read_following, 0, 0},
      {"none there", platform::Call::open_read_following, ENOENT, 0, false},
      {"no permission", platform::Call::open_read_following, EACCES, EACCES, false},
      {"its fstat fails", platform::Call::fstat, EIO, EIO, false},
      {"a read fails", platform::Call::read, EIO, EIO, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FaultyPlatform faulty;
    const DirectoryRef top = open_directory(faulty, dir_ / "r");
    ASSERT_NE(top, nullptr);
    faulty.set_hook([&](platform::Call call, long, const char* path, size_t*) {
      const std::string p = path == nullptr ? "" : path;
      return call == c.call && p.ends_with(".git/index") ? c.error : 0;
    });
    engine::PlatformTreeAccess access(faulty);
    const engine::WorkTree tree{top->fd(), "", ".git", ".git"};
    int error = -1;
    const std::shared_ptr<const TrackedPaths> tracked =
        engine::load_tracked_paths(access, tree, &error);
    EXPECT_EQ(error, c.want);
    ASSERT_EQ(tracked != nullptr, c.read);
    if (tracked) {
      EXPECT_EQ(names_of(*tracked), (std::vector<std::string>{"a.c", "d/b.c"}));
    }
  }
  // Larger than the bound, by fstat: not read at all.
  const std::string index = dir_ / "r/.git/index";
  ASSERT_EQ(::truncate(index.c_str(), static_cast<off_t>(engine::kMostIndexBytes) + 1), 0);
  platform::FaultyPlatform faulty;
  const DirectoryRef top = open_directory(faulty, dir_ / "r");
  long reads = 0;
  faulty.set_hook([&](platform::Call call, long, const char* path, size_t*) {
    if (call == platform::Call::read && path != nullptr && std::string(path).ends_with("index"))
      ++reads;
    return 0;
  });
  engine::PlatformTreeAccess access(faulty);
  int error = 0;
  EXPECT_EQ(
      engine::load_tracked_paths(access, engine::WorkTree{top->fd(), "", ".git", ".git"}, &error),
      nullptr);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(reads, 0);
}

// The lookups against a scan of every name, over random sets of paths
// built from few components, so that prefixes and near misses abound.
TEST(TrackedPathsLookups, AgreeWithAScan) {
  const std::vector<std::string> parts = {"a", "a-b", "a.b", "a0", "ab", "b", "\xc3\xa9", "a b"};
  std::mt19937 rng(20270104);
  for (int round = 0; round < 200; ++round) {
    std::set<std::string> paths;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      std::string p = parts[rng() % parts.size()];
      for (int depth = static_cast<int>(rng() % 3); depth > 0; --depth)
        p += "/" + parts[rng() % parts.size()];
      paths.insert(p);
    }
    // A version 2 index of them, every other round out of order (and with
    // a name twice): read, it is in byte order, each name once.
    std::vector<std::string> entries(paths.begin(), paths.end());
    if (round % 2 == 1 && !entries.empty()) {
      entries.push_back(entries.front());
      std::shuffle(entries.begin(), entries.end(), rng);
    }
    const auto be32 = [](uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    std::string v2 = std::string("DIRC") + std::string(3, '\0') + '\2';
    v2 += be32(static_cast<uint32_t>(entries.size()));
    for (const std::string& p : entries) {
      std::string entry(40 + 20, '\0');
      const auto flags = static_cast<uint16_t>(std::min<size_t>(p.size(), 0xFFF));
      entry += static_cast<char>(flags >> 8);
      entry += static_cast<char>(flags & 0xFF);
      entry += p;
      entry += std::string(8 - entry.size() % 8, '\0');
      v2 += entry;
    }
    v2 += std::string(20, '\0');
    TrackedPaths tracked;
    ASSERT_EQ(TrackedPaths::parse(v2, &tracked), 0);
    ASSERT_EQ(names_of(tracked), std::vector<std::string>(paths.begin(), paths.end()));

    // Each directory the paths make, and the top, with each name asked in it.
    std::set<std::string> dirs = {""};
    for (const std::string& p : paths)
      for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1))
        dirs.insert(p.substr(0, s));
    for (const std::string& d : dirs) {
      size_t prefix = 0;
      const TrackedPaths::Range range = tracked.under(d, &prefix);
      const std::string with_slash = d.empty() ? "" : d + "/";
      std::vector<std::string> in_range;
      for (size_t i = range.begin; i < range.end; ++i) in_range.emplace_back(tracked.path(i));
      std::vector<std::string> scanned;
      for (const std::string& p : paths)
        if (p.starts_with(with_slash)) scanned.push_back(p);
      ASSERT_EQ(in_range, scanned) << "under " << d;
      if (!range.empty()) {
        ASSERT_EQ(prefix, with_slash.size());
      }
      for (const std::string& name : parts) {
        const bool holds = paths.count(with_slash + name) != 0;
        EXPECT_EQ(tracked.holds(range, prefix, name), holds) << with_slash << name;
        const TrackedPaths::Range below = tracked.below(range, prefix, name);
        std::vector<std::string> got;
        for (size_t i = below.begin; i < below.end; ++i) got.emplace_back(tracked.path(i));
        std::vector<std::string> want;
        for (const std::string& p : paths)
          if (p.starts_with(with_slash + name + "/")) want.push_back(p);
        EXPECT_EQ(got, want) << "below " << with_slash << name;
      }
    }
  }
}

}  // namespace
}  // namespace zt::test
