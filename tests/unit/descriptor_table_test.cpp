// The room made for descriptors before the run's threads start: the table
// is as large as the count asked for, up to the limit; and it leaves no
// descriptor open and takes no number a later open would get, whatever the
// count, the limit included and beyond it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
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

// The slots of this process's descriptor table, as the kernel reports them
// (FDSize of /proc/self/status); 0 where it cannot be read.
size_t table_size() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("FDSize:", 0) == 0) return std::strtoul(line.c_str() + 7, nullptr, 10);
  return 0;
}

// The number the next open gets.
int next_descriptor() {
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}

TEST(DescriptorTable, RoomMadeAheadGrowsTheTableLeavesNothingOpenAndTakesNoNumber) {
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const size_t soft = limit.rlim_cur == RLIM_INFINITY ? 4096 : static_cast<size_t>(limit.rlim_cur);
  const size_t first_size = table_size();
  ASSERT_GT(first_size, 0u) << "no FDSize in /proc/self/status";
  // A count between the table as it is and the limit, where there is one.
  const size_t between = std::min(soft, 2 * first_size);
  auto& p = platform::posix_platform();
  for (const size_t count :
       {size_t{0}, size_t{1}, size_t{64}, between, soft, soft + 1, size_t{1} << 40}) {
    SCOPED_TRACE(count);
    const std::vector<int> before = open_descriptors();
    const int next = next_descriptor();
    const size_t size_before = table_size();
    p.reserve_descriptors(count);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(next_descriptor(), next);
    // A table never shrinks; up to the limit it now holds the count.
    EXPECT_GE(table_size(), size_before);
    if (count <= soft) {
      EXPECT_GE(table_size(), count);
    }
  }
  // Unless this process's table was already as large as the limit, it grew.
  if (first_size < soft) {
    EXPECT_GT(table_size(), first_size);
  }
}

}  // namespace
}  // namespace zt::test
