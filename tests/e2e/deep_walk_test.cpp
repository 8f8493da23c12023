// A `**` walk 60,000 levels deep (one short name a level, far past
// PATH_MAX), run as a process under an address-space limit of 256 MiB:
// a walk that kept a copy of every path above each level needs gigabytes
// there and ends on a refused allocation. Inside a git work tree (its rules
// judged at every level, a .gitignore deep down among them) and outside
// one. The tree is made, read and removed by descriptors alone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "expected_lines.h"
#include "spawn_support.h"
#include "test_support.h"
#include "walk_support.h"

namespace zt::test {
namespace {

constexpr size_t kLevels = 60000;
constexpr rlim_t kAddressSpace = rlim_t{256} << 20;
const std::string kLevelName = "d";

// The names in the directory `fd` (not "." and ".."), each with whether it
// is a directory.
std::vector<std::pair<std::string, bool>> entries_of(int fd) {
  std::vector<std::pair<std::string, bool>> out;
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return out;
  }
  while (const struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    out.emplace_back(
        name, ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  return out;
}

// root/d/d/.../d, `levels` deep, with files at some levels; made, read and
// removed level by level through descriptors, one held at a time.
class DeepTree {
 public:
  // `files`: by level (0 is `root` itself), names and contents.
  using Files = std::map<size_t, std::vector<std::pair<std::string, std::string>>>;
  DeepTree(std::string root, size_t levels, const Files& files) : root_(std::move(root)) {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t level = 0; fd >= 0; ++level) {
      if (const auto it = files.find(level); it != files.end())
        for (const auto& [name, bytes] : it->second) write_at(fd, name, bytes);
      if (level == levels) break;
      if (::mkdirat(fd, kLevelName.c_str(), 0755) != 0) break;
      const int next = ::openat(fd, kLevelName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      made_ = level + 1;
    }
    if (fd >= 0) ::close(fd);
  }
  ~DeepTree() { remove_below(); }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  size_t levels() const { return made_; }

  // What the levels `wanted` hold besides the next level's directory, each
  // entry's bytes (a directory: "<dir>"), read on one way down: a work file
  // left behind shows here.
  using Held = std::map<size_t, std::map<std::string, std::string>>;
  Held held(const std::vector<size_t>& wanted) const {
    Held out;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t level = 0; fd >= 0; ++level) {
      if (std::find(wanted.begin(), wanted.end(), level) != wanted.end()) {
        std::map<std::string, std::string>& at = out[level];
        for (const auto& [name, is_dir] : entries_of(fd)) {
          if (is_dir) {
            if (name != kLevelName) at[name] = "<dir>";
            continue;
          }
          const int file = ::openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
          std::string bytes(4096, '\0');
          const ssize_t n = file < 0 ? -1 : ::read(file, bytes.data(), bytes.size());
          if (file >= 0) ::close(file);
          bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
          at[name] = bytes;
        }
      }
      const int next = ::openat(fd, kLevelName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    return out;
  }

 private:
  static void write_at(int dir, const std::string& name, const std::string& bytes) {
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  // Everything under the root: down through the directories, removing the
  // files on the way, then up by "..", removing each directory left.
  void remove_below() const {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> way;  // the names walked down, the top first
    while (fd >= 0) {
      std::string down;
      for (const auto& [name, is_dir] : entries_of(fd)) {
        if (!is_dir)
          ::unlinkat(fd, name.c_str(), 0);
        else if (down.empty())
          down = name;
      }
      if (!down.empty()) {
        const int next = ::openat(fd, down.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) break;
        ::close(fd);
        fd = next;
        way.push_back(down);
        continue;
      }
      if (way.empty()) break;
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = up;
      if (fd >= 0) ::unlinkat(fd, way.back().c_str(), AT_REMOVEDIR);
      way.pop_back();
    }
    if (fd >= 0) ::close(fd);
  }

  std::string root_;
  size_t made_ = 0;
};

std::string path_at(size_t level, const std::string& name) {
  std::string p;
  p.reserve(level * (kLevelName.size() + 1) + name.size());
  for (size_t i = 0; i < level; ++i) p += kLevelName + "/";
  return p + name;
}

// The paths one a line, for first_difference: a failure shows where they part.
std::string lines_of(const std::vector<std::string>& paths) {
  std::string all;
  for (const std::string& p : paths) all += p + "\n";
  return all;
}

// Whether a directory above `dir` holds a `.git`: then no walk under it is
// outside a work tree.
bool inside_a_work_tree(const std::string& dir) {
  for (std::string at = dir; !at.empty(); at.erase(at.rfind('/'))) {
    struct stat st;
    if (::stat((at + "/.git").c_str(), &st) == 0) return true;
  }
  return false;
}

TEST(DeepWalk, SixtyThousandLevelsUnderAnAddressSpaceLimit) {
  if (kInstrumentedBuild)
    GTEST_SKIP() << "a sanitizer's runtime cannot start under a limit of 256 MiB of address space";
  struct Case {
    const char* what;
    bool work_tree;
    DeepTree::Files files;                                // besides those of every case
    std::vector<std::pair<size_t, std::string>> changed;  // level and name, in the walk's order
  };
  // A file on the way every 10,000 levels, and one at the bottom.
  DeepTree::Files every;
  for (size_t level = 0; level < kLevels; level += 10000) every[level] = {{"f.txt", ""}};
  every[kLevels] = {{"bottom.txt", ""}};
  const std::vector<Case> cases = {
      {"outside a work tree: every file",
       false,
       {{20000, {{"skip.txt", ""}}}, {40000, {{"skip.txt", ""}}}},
       {{0, "f.txt"},
        {10000, "f.txt"},
        {20000, "f.txt"},
        {20000, "skip.txt"},
        {30000, "f.txt"},
        {40000, "f.txt"},
        {40000, "skip.txt"},
        {50000, "f.txt"},
        {kLevels, "bottom.txt"}}},
      {"inside one: the top's rule passes over skip.txt until a .gitignore deep down takes it "
       "back",
       true,
       {{0, {{".gitignore", "skip.txt\n"}}},
        {20000, {{"skip.txt", ""}}},
        {30000, {{".gitignore", "!skip.txt\n"}}},
        {40000, {{"skip.txt", ""}}}},
       {{0, "f.txt"},
        {10000, "f.txt"},
        {20000, "f.txt"},
        {30000, "f.txt"},
        {40000, "f.txt"},
        {40000, "skip.txt"},
        {50000, "f.txt"},
        {kLevels, "bottom.txt"}}},
  };
  const std::string pattern = "**/*.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (!c.work_tree && inside_a_work_tree(dir.path())) {
      std::printf("skipped: %s lies inside a git work tree\n", dir.path().c_str());
      continue;
    }
    const std::string root = dir / "t";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ::mkdir((dir / "home").c_str(), 0755);
    if (c.work_tree) {
      // A repository as git finds one: HEAD naming a branch, objects/ and refs/.
      for (const char* d : {".git", ".git/objects", ".git/refs"})
        ASSERT_EQ(::mkdir((root + "/" + d).c_str(), 0755), 0);
      write_file(root + "/.git/HEAD", "ref: refs/heads/main\n");
      write_file(root + "/.git/config", "[core]\n\trepositoryformatversion = 0\n");
    }
    DeepTree::Files files = every;
    for (const auto& [level, more] : c.files)
      files[level].insert(files[level].end(), more.begin(), more.end());
    for (auto& [level, made] : files)
      for (auto& [name, bytes] : made)
        if (bytes.empty()) bytes = walk::kContent;
    const DeepTree tree(root, kLevels, files);
    ASSERT_EQ(tree.levels(), kLevels);

    std::vector<std::string> paths;
    for (const auto& [level, name] : c.changed) paths.push_back(path_at(level, name));
    SpawnOptions o;
    o.cwd = root;
    o.env = {"HOME=" + dir / "home", "XDG_CONFIG_HOME=" + dir / "home", "GIT_CONFIG_NOSYSTEM=1"};
    o.limits = {{RLIMIT_AS, kAddressSpace}};

    // A refused allocation may end the run, but only with its own line.
    const auto ended_for_memory = [](const ProcessResult& r, const std::string& where) {
      return r.signal == 0 && r.status != 0 && where.find("Not enough memory") != std::string::npos;
    };

    std::vector<size_t> levels;
    DeepTree::Held before;
    for (const auto& [level, made] : files) {
      levels.push_back(level);
      for (const auto& [name, bytes] : made) before[level][name] = bytes;
    }
    if (c.work_tree) before[0][".git"] = "<dir>";
    ASSERT_EQ(tree.held(levels), before);

    Spawned preview({zt_preview_binary(), walk::kOld, walk::kNew, pattern}, o);
    const ProcessResult p = preview.wait();
    EXPECT_EQ(p.signal, 0) << p.err;
    if (ended_for_memory(p, p.err)) {
      std::printf("zt-preview ended for memory: %s\n", p.err.c_str());
    } else {
      EXPECT_EQ(p.status, 0) << p.err;
      EXPECT_EQ(first_difference(lines_of(walk::preview_paths(p.out)), lines_of(paths)), "");
    }

    Spawned zt(zt_command({walk::kOld, walk::kNew, pattern}), o);
    const ProcessResult r = zt.wait();
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (ended_for_memory(r, r.out)) {
      std::printf("zt ended for memory: %s\n", r.out.substr(r.out.size() - 400).c_str());
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(first_difference(r.out, walk::one_pattern_output(pattern, paths)), "");
    // The files named are changed, nothing else is, and nothing is left
    // beside them.
    DeepTree::Held after = before;
    for (const auto& [level, name] : c.changed)
      after[level][name] = replace_all(after[level][name], walk::kOld, walk::kNew);
    EXPECT_EQ(tree.held(levels), after);
  }
}

}  // namespace
}  // namespace zt::test
