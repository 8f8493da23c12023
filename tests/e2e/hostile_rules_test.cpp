// Ignore rules built to make a matcher recurse or backtrack without bound:
// a line of 10,000 or 100,000 `**/` and a rule of 1 MiB. A `**` walk of
// the built zt and zt-preview ends as for any rules, with the files that
// the rules leave changed and the usual status and lines. (How long such
// runs take is measured in bench/hostile_rules, not here.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"
#include "walk_support.h"

namespace zt::test {
namespace {

std::string repeated(const std::string& s, size_t times) {
  std::string out;
  out.reserve(s.size() * times);
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

TEST(HostileRules, AWalkEndsAsForAnyRules) {
  const std::string git = git_program();
  if (git.empty()) GTEST_SKIP() << "git is not installed";
  // `*-skip.txt` behind the `**/`: a bracket first, so that no byte the
  // rule must hold lets a name pass it by before the glob is tried.
  const std::string skip_rule = "[a-z]*-skip.txt";
  // A rule of 1 MiB that needs 524,287 'a's: it matches no name, and as the
  // last rule it is tried first for every .txt file.
  const std::string many_stars = repeated("*a", 524287) + "*.txt";
  struct Case {
    const char* what;
    std::string gitignore;
  };
  const std::vector<Case> cases = {
      {"a line of 10,000 `**/`", repeated("**/", 10000) + skip_rule + "\n"},
      {"a line of 100,000 `**/`", repeated("**/", 100000) + skip_rule + "\n"},
      {"a rule of 1 MiB, negated", "*-skip.txt\n!" + many_stars + "\n"},
  };
  const std::vector<std::string> made = {"keep.txt",     "a-skip.txt",          "sub/b-skip.txt",
                                         "sub/data.txt", "sub/deep/c-skip.txt", "sub/deep/aaa.txt"};
  const std::vector<std::string> reached = {"keep.txt", "sub/data.txt", "sub/deep/aaa.txt"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.gitignore.size(), 30000u);
    TempDir dir;
    ProcessOptions options;
    options.env = {"HOME=" + dir / "home", "XDG_CONFIG_HOME=" + dir / "xdg",
                   "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
    ProcessOptions in_dir = options;
    in_dir.cwd = dir.path();
    const ProcessResult init = run_process(git_command(git, {"init", "-q", "."}), in_dir);
    ASSERT_EQ(init.status, 0) << init.err;
    ::mkdir((dir / "sub").c_str(), 0755);
    ::mkdir((dir / "sub/deep").c_str(), 0755);
    for (const std::string& p : made) write_file(dir / p, walk::kContent);
    write_file(dir / ".gitignore", c.gitignore);
    walk::expect_reaches(dir.path(), dir.path(), "**/*.txt", reached, options);
  }
}

}  // namespace
}  // namespace zt::test
