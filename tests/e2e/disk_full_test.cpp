// The command on a real full disk and on a real read-only file system: small
// file systems mounted for the test (as root only; skipped where mounting is
// not allowed), the built command run inside them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "expected_lines.h"
#include "mount_support.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

// Bytes without the search string, recognisable by position.
std::string content(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Takes all free space of the file system that holds `path`, then gives
// `leave` bytes back, so that a write of more than that fails part-way.
void fill_leaving(const std::string& path, off_t leave) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string chunk(65536, 'F');
  off_t size = 0;
  for (;;) {
    ssize_t w = ::write(fd, chunk.data(), chunk.size());
    if (w <= 0) break;
    size += w;
  }
  ASSERT_EQ(errno, ENOSPC);
  ASSERT_EQ(::ftruncate(fd, size > leave ? size - leave : 0), 0);
  ::close(fd);
}

off_t free_bytes(const std::string& dir) {
  struct statvfs vs;
  if (::statvfs(dir.c_str(), &vs) != 0) return -1;
  return static_cast<off_t>(vs.f_bavail * vs.f_frsize);
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The error line and closing lines of a write that fails during the copy.
const std::string kCopyWriteFails = line::err_regular_putc("No space left on device") +
                                    line::unchanged("a.txt") + line::kDiskFull +
                                    line::summary("needle", "pin", 0, "*.TXT");
// A file smaller than the work buffer is written out only at the commit: the
// run ends at once, without a summary.
const std::string kFinalWriteOutFails = line::err_close("No space left on device");

struct DiskFullCase {
  const char* name;
  size_t fs_size;
  size_t file_size;
  size_t needle_at;
  bool header;           // the occurrence is found before the failing write
  bool final_write_out;  // the failure meets the write-out at the commit
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(DiskFull, WorkFileCannotBeWrittenAndTheFileStaysAsItWas) {
  const DiskFullCase& c = GetParam();
  TempDir dir;
  Mount fs = Mount::tmpfs(dir.path(), c.fs_size);
  if (!fs.ok()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << fs.error() << ")";

  std::string bytes = content(c.file_size);
  bytes.replace(c.needle_at, 6, "needle");
  std::string changed = bytes;
  changed.replace(c.needle_at, 6, "pin");
  write_file(dir / "a.txt", bytes);
  ASSERT_NO_FATAL_FAILURE(fill_leaving(dir / "filler.bin", off_t{100} * 1024));
  ASSERT_LT(free_bytes(dir.path()), static_cast<off_t>(c.file_size) / 2);
  const ino_t inode = inode_of(dir / "a.txt");

  auto r = run_zt({"needle", "pin", "*.txt"}, dir.path());
  std::string expected = line::pattern("*.TXT");
  if (c.header) expected += line::replacing("needle", "pin", "a.txt");
  expected += c.final_write_out ? kFinalWriteOutFails : kCopyWriteFails;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  // Untouched: the same directory entry with the same bytes.
  EXPECT_EQ(inode_of(dir / "a.txt"), inode);
  EXPECT_TRUE(read_file(dir / "a.txt") == bytes);
  // Whether the copy or the final write-out met the full disk, the work
  // file is deleted and the space it took given back.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "filler.bin"}));
  EXPECT_GE(free_bytes(dir.path()), 100 * 1024 - 8192);
}

INSTANTIATE_TEST_SUITE_P(
    RealFileSystem, DiskFull,
    ::testing::Values(
        // The whole copy fits the work buffer (1 MiB): the write-out at the
        // commit stores part and then meets the full disk.
        DiskFullCase{"FileSmallerThanBufferFailsAtCommit", 1 << 20, size_t{600} * 1024, 10, true,
                     true},
        // The second block's bytes are written directly with the full
        // buffer: that write stores part and then meets the full disk.
        DiskFullCase{"BulkWriteOfLaterBlock", 4 << 20, size_t{2560} * 1024, 10, true, false},
        // The occurrence in the third block: the kernel copy of the two
        // blocks before it meets the full disk.
        DiskFullCase{"CopyOfBytesBeforeFirstOccurrence", 4 << 20, size_t{2560} * 1024,
                     size_t{2560} * 1024 - 6, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The same run with room enough changes the file, so the runs above fail for
// want of space and for nothing else.
TEST(DiskWithRoom, SameRunChangesTheFile) {
  TempDir dir;
  Mount fs = Mount::tmpfs(dir.path(), 2 << 20);
  if (!fs.ok()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << fs.error() << ")";
  std::string bytes = content(size_t{600} * 1024);
  bytes.replace(10, 6, "needle");
  write_file(dir / "a.txt", bytes);
  auto r = run_zt({"needle", "pin", "*.txt"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  std::string changed = bytes;
  changed.replace(10, 6, "pin");
  EXPECT_TRUE(read_file(dir / "a.txt") == changed);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

// A file size limit (ulimit -f) below a changed file's size: the work file's
// write past it fails with EFBIG, which is a full disk's number, and the run
// ends by its row, with the summary of the files changed before it, instead
// of being killed between two files by SIGXFSZ.
TEST(FileSizeLimit, AWorkFilePastItFailsItsWriteAndTheRunEndsByItsRow) {
  for (const std::string workers : {"1", ""}) {
    SCOPED_TRACE(workers.empty() ? "readers" : "one worker");
    TempDir dir;
    write_file(dir / "a.txt", "x needle y\n");
    std::string big = content(size_t{8} << 20);
    big.replace(100, 6, "needle");
    write_file(dir / "b.txt", big);
    write_file(dir / "c.txt", "needle again\n");
    SpawnOptions o;
    o.cwd = dir.path();
    o.limits = {{RLIMIT_FSIZE, 1 << 20}};
    Spawned zt(zt_command({"needle", "pin", "*.txt"}), with_workers(o, workers));
    const ProcessResult r = zt.wait();
    ASSERT_EQ(r.signal, 0) << "ended by a signal; printed:" << r.out;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, line::pattern("*.TXT") + line::replacing("needle", "pin", "a.txt", 1) +
                         line::replacing("needle", "pin", "b.txt") +
                         line::err_regular_putc("No space left on device") +
                         line::unchanged("b.txt") + line::kDiskFull +
                         line::summary("needle", "pin", 1, "*.TXT"));
    EXPECT_EQ(read_file(dir / "a.txt"), "x pin y\n");
    EXPECT_TRUE(read_file(dir / "b.txt") == big);
    EXPECT_EQ(read_file(dir / "c.txt"), "needle again\n");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  }
}

// A read-only file system: the write check of the first file fails with
// EROFS, which has no text of its own.
struct ReadOnlyCase {
  const char* name;
  bool bind;  // a read-only bind mount of an ordinary directory, else a tmpfs remounted read-only
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnly, FirstFileFailsAtItsOpenAndNothingIsLost) {
  TempDir dir;
  TempDir source;
  const std::string a = "a needle in a haystack\n";
  const std::string b = "nothing to find\n";
  if (GetParam().bind) {
    write_file(source / "a.txt", a);
    write_file(source / "b.txt", b);
  }
  Mount fs = GetParam().bind ? Mount::read_only_bind(source.path(), dir.path())
                             : Mount::tmpfs(dir.path(), 1 << 20);
  if (!fs.ok()) GTEST_SKIP() << "the file system cannot be mounted here (" << fs.error() << ")";
  if (!GetParam().bind) {
    write_file(dir / "a.txt", a);
    write_file(dir / "b.txt", b);
    if (!fs.remount_read_only()) GTEST_SKIP() << fs.error();
  }
  ASSERT_NE(::access((dir / "a.txt").c_str(), W_OK), 0);
  ASSERT_EQ(errno, EROFS);

  auto r = run_zt({"needle", "pin", "*.txt"}, dir.path());
  EXPECT_EQ(r.out, line::pattern("*.TXT") + line::err_open("unknown error", "a.txt") +
                       line::summary("needle", "pin", 0, "*.TXT"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir / "a.txt"), a);
  EXPECT_EQ(read_file(dir / "b.txt"), b);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(RealFileSystem, ReadOnly,
                         ::testing::Values(ReadOnlyCase{"TmpfsRemountedReadOnly", false},
                                           ReadOnlyCase{"ReadOnlyBindMount", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zt::test
