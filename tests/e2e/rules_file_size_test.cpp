// A rules file larger than 100 MiB (a walked directory's .gitignore, one
// read with the work tree, info/exclude, core.excludesFile) is not read: the
// directory error line with EINVAL's text for its directory, status 1, and
// the walk goes on without it. One of exactly 100 MiB is read. The large
// files are sparse, and the runs that refuse them have an address-space
// limit far below what reading one would take.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "spawn_support.h"
#include "test_support.h"
#include "walk_support.h"

namespace zt::test {
namespace {

constexpr uint64_t kBound = uint64_t{100} << 20;
constexpr rlim_t kAddressSpace = rlim_t{256} << 20;

TEST(RulesFileSize, OneLargerThanTheBoundIsAnErrorAndTheWalkGoesOn) {
  struct Case {
    const char* what;
    std::string file;     // the rules file, under the scratch directory
    std::string cwd;      // under the scratch directory
    std::string pattern;  // "sub/skip.txt" is what the rules file passes over
    // A path the walk reaches, or "!DIR" for the error line of DIR ("!@"
    // stands for the scratch directory's path).
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a walked directory's .gitignore: its line where the walk enters it",
       "r/sub/.gitignore",
       "r",
       "**/*.txt",
       {"a.txt", "!sub/", "sub/b.txt", "sub/skip.txt", "z/c.txt"}},
      {"the typed directory's own .gitignore, read with the work tree",
       "r/.gitignore",
       "r",
       "**/*.txt",
       {"!.", "a.txt", "sub/b.txt", "sub/skip.txt", "z/c.txt"}},
      {"a .gitignore above the typed directory, named from it",
       "r/.gitignore",
       "r",
       "sub/**/*.txt",
       {"!sub/../", "sub/b.txt", "sub/skip.txt"}},
      {"the same from the current directory",
       "r/.gitignore",
       "r/sub",
       "**/*.txt",
       {"!../", "b.txt", "skip.txt"}},
      {"info/exclude: its directory in the repository",
       "r/.git/info/exclude",
       "r",
       "**/*.txt",
       {"!.git/info/", "a.txt", "sub/b.txt", "sub/skip.txt", "z/c.txt"}},
      {"core.excludesFile at its default place: its directory as the path names it",
       "xdg/git/ignore",
       "r",
       "**/*.txt",
       {"!@/xdg/git/", "a.txt", "sub/b.txt", "sub/skip.txt", "z/c.txt"}},
  };
  struct Size {
    const char* what;
    uint64_t bytes;
  };
  const std::vector<Size> sizes = {
      {"4 GiB", uint64_t{4} << 30}, {"one byte over", kBound + 1}, {"exactly the bound", kBound}};

  for (const Case& c : cases) {
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::string(c.what) + ", " + size.what);
      TempDir dir;
      for (const char* d : {"r", "r/.git", "r/.git/objects", "r/.git/refs", "r/.git/info", "home",
                            "xdg", "xdg/git"})
        ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0) << d;
      write_file(dir / "r/.git/HEAD", "ref: refs/heads/main\n");
      write_file(dir / "r/.git/config", "[core]\n\trepositoryformatversion = 0\n");
      walk::make_tree(dir / "r", {"a.txt", "sub/b.txt", "sub/skip.txt", "z/c.txt"});
      // The rule at its head; the rest a hole.
      write_sparse(dir / c.file, "skip.txt\n", size.bytes);
      const bool refused = size.bytes > kBound;

      // The pattern's line comes with its first file, after an error line
      // met before it.
      const std::string shown = upper(c.pattern);
      std::string want;
      std::vector<std::string> reached;
      std::vector<std::string> shown_dirs;
      for (const std::string& l : c.lines) {
        if (l[0] == '!') {
          std::string named = l.substr(1);
          if (named[0] == '@') named = dir.path() + named.substr(1);
          shown_dirs.push_back(named);
          if (refused) want += line::err_read_directory("Invalid argument", named);
        } else if (refused || l.find("skip.txt") == std::string::npos) {
          if (reached.empty()) want += line::pattern(shown);
          want += line::replacing(walk::kOld, walk::kNew, l, 1);
          reached.push_back(l);
        }
      }
      want += line::summary(walk::kOld, walk::kNew, static_cast<long>(reached.size()), shown);

      SpawnOptions o;
      o.cwd = dir / c.cwd;
      o.env = {"HOME=" + dir / "home", "XDG_CONFIG_HOME=" + dir / "xdg", "GIT_CONFIG_NOSYSTEM=1"};
      // Reading the file would take more than the limit allows. (An
      // instrumented command cannot start under such a limit: there the
      // lines and the tree are checked without it.)
      if (refused && !kInstrumentedBuild) o.limits = {{RLIMIT_AS, kAddressSpace}};
      const auto before = walk::snapshot(dir.path());

      Spawned preview({zt_preview_binary(), walk::kOld, walk::kNew, c.pattern}, o);
      const ProcessResult p = preview.wait();
      EXPECT_EQ(p.signal, 0) << p.err;
      EXPECT_EQ(p.status, refused ? 2 : 0) << p.err;
      EXPECT_EQ(walk::preview_paths(p.out), walk::normal_all(reached));
      for (const std::string& d : shown_dirs)
        EXPECT_EQ(p.err.find("zt-preview: cannot read the directory " + d +
                             ": Invalid argument\n") != std::string::npos,
                  refused)
            << p.err;
      EXPECT_EQ(walk::snapshot(dir.path()), before);

      Spawned zt(zt_command({walk::kOld, walk::kNew, c.pattern}), o);
      const ProcessResult r = zt.wait();
      EXPECT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.status, refused ? 1 : 0);
      EXPECT_EQ(r.out, want);
      EXPECT_EQ(r.err, "");
      auto expected = before;
      const std::string from_cwd = c.cwd == "r" ? "r/" : c.cwd + "/";
      for (const std::string& f : reached)
        expected[from_cwd + f] = replace_all(expected[from_cwd + f], walk::kOld, walk::kNew);
      EXPECT_EQ(walk::snapshot(dir.path()), expected);
    }
  }
}

}  // namespace
}  // namespace zt::test
