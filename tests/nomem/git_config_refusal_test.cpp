// git's configuration read through the platform, its output refused memory
// at each allocation in turn: the refusal goes on to the caller, and neither
// the pipe from git nor git itself is left behind (no descriptor open, no
// child unwaited for).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "refusal.h"
#include "test_support.h"

namespace zt::test {
namespace {

// Whether a child of this process is still to be waited for.
bool child_left() {
  int status = 0;
  const pid_t pid = ::waitpid(-1, &status, WNOHANG);
  return pid > 0 || (pid == 0) || (pid < 0 && errno != ECHILD);
}

TEST(GitConfigRefusal, PipeAndChildCleanedUpAtEveryRefusal) {
  if (::access("/usr/bin/git", X_OK) != 0 && ::access("/bin/git", X_OK) != 0)
    GTEST_SKIP() << "git is not installed";
  TempDir dir;
  // Output of some kilobytes: its string grows several times as it is read.
  std::string config = "[zt]\n";
  for (int i = 0; i < 300; ++i) config += "\tkey" + std::to_string(i) + " = value-of-some-length\n";
  write_file(dir / "config", config);
  platform::Platform& p = platform::posix_platform();
  // git runs in the directory this descriptor holds.
  const int at = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  const std::vector<std::string> options = {"--file", dir / "config", "--list"};
  std::string clean;
  ASSERT_TRUE(p.git_config(at, options, &clean));
  ASSERT_GT(clean.size(), size_t{8192});
  ASSERT_FALSE(child_left());

  long refused = 0;
  for (long nth = 1;; ++nth) {
    SCOPED_TRACE("allocation #" + std::to_string(nth));
    const size_t before = open_descriptors();
    std::string out;
    bool threw = false;
    refusal::arm(nth);
    try {
      (void)p.git_config(at, options, &out);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    refusal::disarm();
    if (!refusal::refused()) {
      EXPECT_EQ(out, clean);
      break;
    }
    ++refused;
    EXPECT_TRUE(threw);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(child_left());
    ASSERT_LT(nth, 1000) << "the read never came to an end";
  }
  EXPECT_GT(refused, 2);
  ::close(at);
}

}  // namespace
}  // namespace zt::test
