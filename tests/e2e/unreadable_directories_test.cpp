// The directory of a pattern exists but cannot be opened or listed: that is
// an error of its own, not "no matching file", and the run goes on with the
// next pattern. A directory that does not exist still finds nothing, and one
// whose path is longer than PATH_MAX is no obstacle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

// The parameter: the readers of the run ("" = the default number).
class UnreadableDirectory : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The unprivileged user must reach the scratch directory, and change
    // the file of the pattern that follows.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "ok").c_str(), 0755), 0);
    write_file(dir / "ok/f.txt", "xx a yy\n", 0644);
    ASSERT_EQ(::chown((dir / "ok").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir / "ok/f.txt").c_str(), 65534, 65534), 0);
  }
  TempDir dir;
};

// The error line of the pattern, then the next pattern as usual. Whether
// the failing pattern's own line comes first is not fixed; nothing else of
// it may show: no "No matching file(s)", no summary.
void expect_error_then_next(const ProcessResult& r, const std::string& pattern,
                            const std::string& shown_dir, const std::string& text,
                            const std::string& next) {
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 1);
  const std::string next_file = next.substr(0, next.rfind('/') + 1) + "f.txt";
  const std::string rest = line::err_read_directory(text, shown_dir) + line::pattern(upper(next)) +
                           line::replacing("a", "b", next_file, 1) + line::total("a", "b", 1);
  if (r.out != rest) {
    EXPECT_EQ(r.out, line::pattern(upper(pattern)) + rest);
  }
}

TEST_P(UnreadableDirectory, ForTheUserIsAnErrorAndTheRunGoesOn) {
  if (const std::string why = why_not_as_unprivileged_user(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::string cwd;  // under the scratch directory
    std::string pattern;
    std::string shown_dir;  // the directory as the error line names it
    std::string next;       // the pattern after it, from `cwd`
  };
  const Case cases[] = {
      {"mode 000", "", "d000/*.txt", "d000/", "ok/*.txt"},
      {"mode 111: entered, not listed", "", "d111/*.txt", "d111/", "ok/*.txt"},
      {"the current directory, of mode 111", "d111", "*.txt", ".", "../ok/*.txt"},
  };
  ASSERT_EQ(::mkdir((dir / "d000").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "d111").c_str(), 0755), 0);
  write_file(dir / "d000/f.txt", "xx a yy\n", 0666);
  write_file(dir / "d111/f.txt", "xx a yy\n", 0666);
  ASSERT_EQ(::chmod((dir / "d000").c_str(), 0000), 0);
  ASSERT_EQ(::chmod((dir / "d111").c_str(), 0111), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "ok/f.txt", "xx a yy\n", 0644);
    SpawnOptions o;
    o.cwd = c.cwd.empty() ? dir.path() : dir / c.cwd;
    o.prefix = as_unprivileged_user();
    Spawned zt(zt_command({"a", "b", c.pattern, c.next}), with_workers(o, GetParam()));
    expect_error_then_next(zt.wait(), c.pattern, c.shown_dir, "Permission denied", c.next);
    EXPECT_EQ(read_file(dir / "ok/f.txt"), "xx b yy\n");
  }
  ASSERT_EQ(::chmod((dir / "d000").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "d111").c_str(), 0755), 0);
  EXPECT_EQ(read_file(dir / "d000/f.txt"), "xx a yy\n");
  EXPECT_EQ(read_file(dir / "d111/f.txt"), "xx a yy\n");
}

TEST_P(UnreadableDirectory, LoopOfSymbolicLinksIsAnErrorAndTheRunGoesOn) {
  ASSERT_EQ(::symlink("l2", (dir / "l1").c_str()), 0);
  ASSERT_EQ(::symlink("l1", (dir / "l2").c_str()), 0);
  SpawnOptions o;
  o.cwd = dir.path();
  Spawned zt(zt_command({"a", "b", "l1/*.txt", "ok/*.txt"}), with_workers(o, GetParam()));
  expect_error_then_next(zt.wait(), "l1/*.txt", "l1/", "unknown error", "ok/*.txt");
  EXPECT_EQ(read_file(dir / "ok/f.txt"), "xx b yy\n");
}

TEST_P(UnreadableDirectory, AsTheOnlyPatternPrintsItsErrorLineAlone) {
  if (const std::string why = why_not_as_unprivileged_user(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0000), 0);
  SpawnOptions o;
  o.cwd = dir.path();
  o.prefix = as_unprivileged_user();
  Spawned zt(zt_command({"a", "b", "d/*"}), with_workers(o, GetParam()));
  ProcessResult r = zt.wait();
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 1);
  const std::string error = line::err_read_directory("Permission denied", "d/");
  if (r.out != error) {
    EXPECT_EQ(r.out, line::pattern("D/*") + error);
  }
}

TEST_P(UnreadableDirectory, MissingDirectoryStillFindsNothing) {
  SpawnOptions o;
  o.cwd = dir.path();
  Spawned zt(zt_command({"a", "b", "missing/*.txt", "ok/*.txt"}), with_workers(o, GetParam()));
  ProcessResult r = zt.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line::no_match("MISSING/*.TXT") + line::pattern("OK/*.TXT") +
                       line::replacing("a", "b", "ok/f.txt", 1) + line::total("a", "b", 1));
}

// Nested directories whose path is longer than PATH_MAX, each name short;
// made, read and removed by descriptors, since no single path reaches them.
class DeepTree {
 public:
  explicit DeepTree(const std::string& root) : root_(root) {
    const std::string component(200, 'd');
    int fd = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0 && path_.size() <= PATH_MAX) {
      if (::mkdirat(fd, component.c_str(), 0755) != 0) break;
      int next = ::openat(fd, component.c_str(), O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      path_ += component + "/";
    }
    leaf_ = fd;
  }
  ~DeepTree() {
    if (leaf_ >= 0) ::close(leaf_);
    // rm walks the tree by descriptors as well.
    run_process({"/bin/rm", "-rf", root_ + "/" + std::string(200, 'd')});
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  bool made() const { return leaf_ >= 0 && path_.size() > PATH_MAX; }
  // From the root, with its last slash.
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& bytes) const {
    int fd = ::openat(leaf_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  std::string read(const std::string& name) const {
    int fd = ::openat(leaf_, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<cannot open>";
    std::string s(4096, '\0');
    ssize_t n = ::read(fd, s.data(), s.size());
    ::close(fd);
    s.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return s;
  }
  std::vector<std::string> names() const {
    return list_dir("/proc/self/fd/" + std::to_string(leaf_));
  }

 private:
  std::string root_;
  std::string path_;
  int leaf_ = -1;
};

TEST_P(UnreadableDirectory, PathLongerThanPathMaxWorks) {
  DeepTree tree(dir.path());
  ASSERT_TRUE(tree.made()) << "could not make " << tree.path().size() << " bytes of directories";
  // The long directory part shortened, so that a failure stays readable.
  std::string instead = "<";
  instead += std::to_string(tree.path().size()) + " bytes of directories>/";
  auto shortened = [&](const std::string& s) {
    std::string out;
    for (size_t at = 0; at < s.size();) {
      const bool deep = s.compare(at, tree.path().size(), tree.path()) == 0 ||
                        s.compare(at, tree.path().size(), upper(tree.path())) == 0;
      out += deep ? instead : s.substr(at, 1);
      at += deep ? tree.path().size() : 1;
    }
    return out;
  };
  for (const std::string last : {"*.txt", "f.txt"}) {
    SCOPED_TRACE(last);
    ASSERT_NO_FATAL_FAILURE(tree.write("f.txt", "xx a yy\n"));
    const std::string pattern = tree.path() + last;
    SpawnOptions o;
    o.cwd = dir.path();
    Spawned zt(zt_command({"a", "b", pattern}), with_workers(o, GetParam()));
    ProcessResult r = zt.wait();
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(shortened(r.out), shortened(line::pattern(upper(pattern)) +
                                          line::replacing("a", "b", tree.path() + "f.txt", 1) +
                                          line::summary("a", "b", 1, upper(pattern))));
    EXPECT_EQ(tree.read("f.txt"), "xx b yy\n");
    EXPECT_EQ(tree.names(), std::vector<std::string>{"f.txt"});
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, UnreadableDirectory, ::testing::Values("", "1"),
                         [](const auto& param_info) {
                           return readers_test_name(param_info.param);
                         });

}  // namespace
}  // namespace zt::test
