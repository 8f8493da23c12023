// Whose repository's ignore rules a `**` walk takes, run as other users: one
// that another user planted above the typed directory (a `.git` and a
// `.gitignore` in a shared sticky directory) is no work tree, unless the
// settings outside it list it in safe.directory; GIT_CEILING_DIRECTORIES
// keeps the search below the directories it names; for root, SUDO_UID names
// the user whose repositories it trusts. zt-preview and zt walk alike in
// every case, and where the installed git reads the case as this system does
// (not for a root-owned repository, which it refuses), `git rev-parse
// --show-toplevel` with the same user and environment is the oracle. The
// cases need root, to make other users' files and to run as them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spawn_support.h"
#include "test_support.h"
#include "walk_support.h"

namespace zt::test {
namespace {

constexpr uid_t kPlanter = 4242;  // who made the repository above
constexpr uid_t kVictim = 4343;   // who runs zt below it

// `name`'s path as PATH finds it, "" where it is not there.
std::string program(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t i = 0; i <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', i), dirs.size());
    std::string candidate = dirs.substr(i, end - i) + "/" + name;
    if (end > i && candidate[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = end + 1;
  }
  return "";
}

void own_tree(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const std::string& n : list_dir(path)) own_tree(walk::in(path, n), uid);
}

std::string with(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), value), at += value.size();
  }
  return text;
}

// The variables of the test's own environment that would change what the
// cases find, taken out while they run.
const char* const kOwnEnvironment[] = {
    "SUDO_UID",         "GIT_CEILING_DIRECTORIES", "GIT_DIR",          "GIT_WORK_TREE",
    "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",   "GIT_CONFIG_GLOBAL"};

class TrustedRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = why_not_as_unprivileged_user(); !why.empty()) GTEST_SKIP() << why;
    git_ = program("git");
    setpriv_ = program("setpriv");
    if (git_.empty() || setpriv_.empty()) GTEST_SKIP() << "git or setpriv is not installed";
    for (const char* name : kOwnEnvironment) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  ProcessResult run(uid_t as, const std::vector<std::string>& command, const std::string& cwd,
                    const std::vector<std::string>& env) {
    std::vector<std::string> argv;
    if (as != 0)
      argv = {setpriv_, "--reuid=" + std::to_string(as), "--regid=" + std::to_string(as),
              "--clear-groups"};
    argv.insert(argv.end(), command.begin(), command.end());
    ProcessOptions o;
    o.cwd = cwd;
    o.env = env;
    return run_process(argv, o);
  }

  TempDir dir;
  std::string git_;
  std::string setpriv_;
  std::map<std::string, std::string> saved_;
};

TEST_F(TrustedRepository, ItsRulesApplyOnlyWhereGitWouldTrustIt) {
  struct Case {
    const char* what;
    uid_t top_owner;  // of the directory that holds .git
    mode_t top_mode;
    uid_t git_owner;               // of .git and .gitignore
    uid_t run_as;                  // 0: root
    std::vector<std::string> env;  // {top}: the top's path; {link}: a link to it
    std::string global_config;     // the runner's ~/.gitconfig; "" for none
    std::string own_config;        // added to the repository's .git/config
    bool rules_apply;
    bool git_agrees;
  };
  const mode_t kShared = 01777;
  const std::vector<Case> cases = {
      {"planted in a shared directory by another user",
       0,
       kShared,
       kPlanter,
       kVictim,
       {},
       "",
       "",
       false,
       true},
      {"the same, listed in the runner's global safe.directory",
       0,
       kShared,
       kPlanter,
       kVictim,
       {},
       "[safe]\n\tdirectory = {top}\n",
       "",
       true,
       true},
      {"the same, listed on the command line",
       0,
       kShared,
       kPlanter,
       kVictim,
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0={top}"},
       "",
       "",
       true,
       true},
      {"listed, then an empty value drops it",
       0,
       kShared,
       kPlanter,
       kVictim,
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0="},
       "[safe]\n\tdirectory = {top}\n",
       "",
       false,
       true},
      {"listed through a link to it: not its path",
       0,
       kShared,
       kPlanter,
       kVictim,
       {},
       "[safe]\n\tdirectory = {link}\n",
       "",
       false,
       true},
      {"the planted repository's own config lists itself",
       0,
       kShared,
       kPlanter,
       kVictim,
       {},
       "",
       "[safe]\n\tdirectory = *\n\tdirectory = {top}\n",
       false,
       true},
      {"the runner's own, a ceiling at its top above the typed directory",
       kVictim,
       0755,
       kVictim,
       kVictim,
       {"GIT_CEILING_DIRECTORIES=/nowhere:{top}"},
       "",
       "",
       false,
       true},
      {"the runner's own, a ceiling at the typed directory itself",
       kVictim,
       0755,
       kVictim,
       kVictim,
       {"GIT_CEILING_DIRECTORIES={top}/victim"},
       "",
       "",
       true,
       true},
      {"a ceiling through a link, resolved",
       kVictim,
       0755,
       kVictim,
       kVictim,
       {"GIT_CEILING_DIRECTORIES={link}"},
       "",
       "",
       false,
       true},
      {"a ceiling through a link after an empty entry, not resolved",
       kVictim,
       0755,
       kVictim,
       kVictim,
       {"GIT_CEILING_DIRECTORIES=:{link}"},
       "",
       "",
       true,
       true},
      {"root, SUDO_UID naming the repository's owner",
       kVictim,
       0755,
       kVictim,
       0,
       {"SUDO_UID=4343"},
       "",
       "",
       true,
       true},
      {"root, SUDO_UID naming another user",
       kVictim,
       0755,
       kVictim,
       0,
       {"SUDO_UID=4242"},
       "",
       "",
       false,
       true},
      {"root without SUDO_UID, a user's repository",
       kVictim,
       0755,
       kVictim,
       0,
       {},
       "",
       "",
       false,
       true},
      {"a root-owned repository, for another user", 0, 0755, 0, kVictim, {}, "", "", true, false},
  };
  const std::vector<std::string> all = {"app.conf", "notes.txt", "sub/x.conf", "sub/y.txt"};
  const std::vector<std::string> not_ignored = {"notes.txt", "sub/y.txt"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string base = dir / ("c" + std::to_string(i));
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    const std::string top = real_path(base) + "/top";
    const std::string link = real_path(base) + "/link";
    ASSERT_EQ(::symlink(top.c_str(), link.c_str()), 0);
    const std::map<std::string, std::string> values = {{"{top}", top}, {"{link}", link}};

    const ProcessResult init = run(0, git_command(git_, {"init", "-q", top}), base, {});
    ASSERT_EQ(init.status, 0) << init.err;
    if (!c.own_config.empty()) {
      write_file(top + "/.git/config",
                 read_file(top + "/.git/config") + with(c.own_config, values));
    }
    write_file(top + "/.gitignore", "*.conf\n");
    own_tree(top + "/.git", c.git_owner);
    own_tree(top + "/.gitignore", c.git_owner);
    const std::string typed = top + "/victim";
    ASSERT_EQ(::mkdir(typed.c_str(), 0755), 0);
    walk::make_tree(typed, all);
    own_tree(typed, kVictim);
    ASSERT_EQ(::lchown(top.c_str(), c.top_owner, c.top_owner), 0);
    ASSERT_EQ(::chmod(top.c_str(), c.top_mode), 0);

    const std::string home = base + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    if (!c.global_config.empty()) write_file(home + "/.gitconfig", with(c.global_config, values));
    own_tree(home, c.run_as);
    std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/xdg",
                                    "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C"};
    for (const std::string& e : c.env) env.push_back(with(e, values));

    if (c.git_agrees) {
      const ProcessResult found = run(c.run_as, {git_, "rev-parse", "--show-toplevel"}, typed, env);
      EXPECT_EQ(found.status == 0 && found.out == top + "\n", c.rules_apply)
          << "git reads the case otherwise: " << found.out << found.err;
    }

    const std::vector<std::string>& want = c.rules_apply ? not_ignored : all;
    const ProcessResult preview =
        run(c.run_as, {zt_preview_binary(), walk::kOld, walk::kNew, "**/*"}, typed, env);
    EXPECT_EQ(preview.status, 0) << preview.out << preview.err;
    EXPECT_EQ(walk::preview_paths(preview.out), want) << "zt-preview";
    const ProcessResult r =
        run(c.run_as, {zt_binary(), walk::kOld, walk::kNew, "**/*"}, typed, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, walk::one_pattern_output("**/*", want));
    for (const std::string& f : all) {
      const bool changed = std::find(want.begin(), want.end(), f) != want.end();
      EXPECT_EQ(read_file(walk::in(typed, f)),
                changed ? replace_all(walk::kContent, walk::kOld, walk::kNew) : walk::kContent)
          << f;
    }
  }
}

// One walk serves several patterns of one run; a pattern typed further down
// whose own search for its work tree a ceiling stops finds no rules, though
// the walk's pattern does: it must get what it gets alone. The run's own
// repository, with `*.conf` ignored.
TEST(CeilingsInOneWalk, APatternTypedBelowACeilingGetsWhatItGetsAlone) {
  const std::string git = program("git");
  if (git.empty()) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  const std::string top = real_path(dir.path());
  ASSERT_EQ(run_process(git_command(git, {"init", "-q", top})).status, 0);
  write_file(top + "/.gitignore", "*.conf\n");
  const std::string typed = top + "/t";
  ASSERT_EQ(::mkdir(typed.c_str(), 0755), 0);
  walk::make_tree(typed, {"a.txt", "sub/x.conf", "sub/y.txt", "sub/deep/z.conf"});
  struct Case {
    std::string ceiling;  // below the top
    std::vector<std::string> patterns;
    std::vector<std::vector<std::string>> alone;  // what each finds alone
  };
  const std::vector<Case> cases = {
      {"t",
       {"**/*.txt", "sub/**/*"},
       {{"a.txt", "sub/y.txt"}, {"sub/x.conf", "sub/y.txt", "sub/deep/z.conf"}}},
      {"t",
       {"sub/**/*", "**/*.txt"},
       {{"sub/x.conf", "sub/y.txt", "sub/deep/z.conf"}, {"a.txt", "sub/y.txt"}}},
      {"t/sub", {"**/*.txt", "sub/**/*"}, {{"a.txt", "sub/y.txt"}, {"sub/y.txt"}}},
      {"t/sub", {"**/*.txt", "sub/deep/**/*"}, {{"a.txt", "sub/y.txt"}, {"sub/deep/z.conf"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ceiling " + c.ceiling + ", " + c.patterns[0] + " then " + c.patterns[1]);
    ProcessOptions o;
    o.env = {"GIT_CEILING_DIRECTORIES=" + top + "/" + c.ceiling, "HOME=" + top,
             "XDG_CONFIG_HOME=" + top, "GIT_CONFIG_NOSYSTEM=1"};
    std::vector<std::string> together;
    for (size_t p = 0; p < c.patterns.size(); ++p) {
      const ProcessResult alone = run_zt_preview({walk::kOld, walk::kNew, c.patterns[p]}, typed, o);
      EXPECT_EQ(walk::preview_paths(alone.out), c.alone[p]) << c.patterns[p] << " alone";
      for (const std::string& f : c.alone[p])
        if (std::find(together.begin(), together.end(), f) == together.end()) together.push_back(f);
    }
    const ProcessResult both =
        run_zt_preview({walk::kOld, walk::kNew, c.patterns[0], c.patterns[1]}, typed, o);
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(walk::preview_paths(both.out), together);
  }
}

}  // namespace
}  // namespace zt::test
