// The room made for descriptors before the run's threads start: it leaves
// no descriptor open and takes no number a later open would get, whatever
// the count asked for, the limit included and beyond it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace zt::test {
namespace {

// The descriptors this process has open now.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(d);
  return fds;
}

// The number the next open gets.
int next_descriptor() {
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}

TEST(DescriptorTable, RoomMadeAheadLeavesNothingOpenAndTakesNoNumber) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const size_t soft = limit.rlim_cur == RLIM_INFINITY ? 4096 : static_cast<size_t>(limit.rlim_cur);
  auto& p = platform::posix_platform();
  for (const size_t count : {size_t{0}, size_t{1}, size_t{64}, soft, soft + 1, size_t{1} << 40}) {
    SCOPED_TRACE(count);
    const std::vector<int> before = open_descriptors();
    const int next = next_descriptor();
    p.reserve_descriptors(count);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(next_descriptor(), next);
  }
}

}  // namespace
}  // namespace zt::test
