// A sparse file of several GiB with a few KiB of data: the run changes its
// occurrences, and the changed file stores what the original stored, moved
// by what the replacements before it changed, and nothing of its holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace zt::test {
namespace {

constexpr off_t kBlock = 4096;
constexpr off_t kGiB = off_t{1} << 30;

struct Piece {
  off_t at;           // where it lies in the original
  std::string bytes;  // one block of the file's stored bytes
};

// A block of `fill` with `text` put in at `offset`.
std::string block_with(const std::string& text, size_t offset, char fill = 'x') {
  std::string b(static_cast<size_t>(kBlock), fill);
  b.replace(offset, text.size(), text);
  return b;
}

std::string pread_at(int fd, off_t at, size_t n) {
  std::string s(n, '\0');
  const ssize_t got = ::pread(fd, s.data(), n, at);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

TEST(SparseFile, OfFourGibibytesKeepsItsHolesAndGetsItsOccurrencesChanged) {
  TempDir dir;
  if (!reports_holes(dir.path())) GTEST_SKIP() << "the scratch file system reports no holes";
  const off_t size = 4 * kGiB;
  const std::vector<Piece> pieces = {
      {0, block_with("NEEDLE at the start, NEEDLE again", 0)},
      {kGiB, block_with("a NEEDLE a GiB in", 1000)},
      {3 * kGiB + 5 * kBlock, block_with("and NEEDLE", 4000)},
      {size - kBlock, block_with("the last NEEDLE", static_cast<size_t>(kBlock) - 15)},
  };
  const std::string path = dir / "disk.img";
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (const Piece& p : pieces)
      ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), p.at),
                static_cast<ssize_t>(p.bytes.size()));
    ::close(fd);
  }
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  const auto started = std::chrono::steady_clock::now();
  const ProcessResult r = run_zt({"NEEDLE", "PIN", "disk.img"}, dir.path());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("a 4 GiB sparse file with %zu blocks of data changed in %.3f s\n", pieces.size(),
              seconds);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" 5 TIMES"), std::string::npos) << r.out;

  // Each block where the original had it, moved by the three bytes fewer
  // of each replacement before it; the rest holes, out to whole blocks.
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  off_t shift = 0;
  Ranges want;
  for (const Piece& p : pieces) {
    const std::string changed = replace_all(p.bytes, "NEEDLE", "PIN");
    const off_t from = p.at + shift;
    EXPECT_EQ(pread_at(fd, from, changed.size()), changed) << "the block of " << p.at;
    const off_t lo = from / kBlock * kBlock;
    const off_t hi = (from + static_cast<off_t>(changed.size()) + kBlock - 1) / kBlock * kBlock;
    if (!want.empty() && want.back().second >= lo)
      want.back().second = hi;
    else
      want.emplace_back(lo, hi);
    shift += static_cast<off_t>(changed.size()) - static_cast<off_t>(p.bytes.size());
  }
  ::close(fd);
  EXPECT_EQ(after.st_size, size + shift);
  want.back().second = std::min(want.back().second, size + shift);
  EXPECT_EQ(stored_ranges(path), want);
  // A block more around each changed block at most, where the shift moved
  // it across a block's edge.
  EXPECT_LE(after.st_blocks,
            before.st_blocks + static_cast<blkcnt_t>(pieces.size()) * 2 * (kBlock / 512));
}

}  // namespace
}  // namespace zt::test
