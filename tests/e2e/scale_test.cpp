// Large inputs: the thousands of names a shell expansion hands over, and
// files larger than 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "test_support.h"

namespace zt::test {
namespace {

using platform::Call;

constexpr int kNames = 20000;
constexpr int kEvery = 2000;  // one file in so many holds the string

std::string name_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%05d.txt", i);
  return buf;
}

// A directory of kNames files, one in kEvery holding the string.
class ManyNames : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kNames; ++i) {
      names_.push_back(name_of(i));
      write_file(dir_ / names_.back(), i % kEvery == 0 ? "a needle here" : "only hay");
    }
  }

  std::vector<std::string> args() const {
    std::vector<std::string> a = {"needle", "pin"};
    a.insert(a.end(), names_.begin(), names_.end());
    return a;
  }

  std::string expected_out() const {
    std::string out;
    for (int i = 0; i < kNames; ++i) {
      out += line::pattern(upper(names_[static_cast<size_t>(i)]));
      if (i % kEvery == 0) out += line::replacing("needle", "pin", name_of(i), 1);
    }
    return out + line::total("needle", "pin", kNames / kEvery);
  }

  void check_files() const {
    for (int i = 0; i < kNames; i += kEvery / 4)
      ASSERT_EQ(read_file(dir_ / name_of(i)), i % kEvery == 0 ? "a pin here" : "only hay")
          << name_of(i);
    ASSERT_EQ(list_dir(dir_.path()), names_);
  }

  TempDir dir_;
  std::vector<std::string> names_;
};

TEST_F(ManyNames, EveryNameGivenAsItsOwnPatternIsProcessed) {
  auto r = run_zt(args(), dir_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == expected_out())
      << "output of " << r.out.size() << " bytes differs; it begins\n"
      << r.out.substr(0, 600);
  check_files();
}

// The thousands of names of a shell expansion cost one open of their
// directory, and no read of it: each name is looked at by itself.
TEST_F(ManyNames, TheDirectoryIsOpenedOnceForAllPatterns) {
  platform::FaultyPlatform p;
  auto outcome = run_in(dir_.path(), p, args());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(p.calls(Call::open_directory), 1);
  EXPECT_EQ(p.calls(Call::list_directory), 0);
  EXPECT_TRUE(p.out == expected_out());
  check_files();
}

// A sparse file larger than 4 GiB, holes but for a few bytes, so that its
// offsets and sizes need more than 32 bits all through the run. The command
// replaces "NEEDLE" by "pin" in it.
class BigSparseFile : public ::testing::Test {
 protected:
  // big.bin of `size` bytes, holes but for `bytes` at `at`.
  void make(off_t size, off_t at, const std::string& bytes) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  // Runs the command on big.bin and prints how long it took, under `label`.
  ProcessResult run(const std::string& label) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_zt({"NEEDLE", "pin", "big.bin"}, dir_.path());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %.1f s\n", label.c_str(), seconds);
    return r;
  }

  // What a run prints that found `count` occurrences in big.bin.
  static std::string expected_out(uint64_t count) {
    return line::pattern("BIG.BIN") +
           (count > 0 ? line::replacing("NEEDLE", "pin", "big.bin", count) : "") +
           line::summary("NEEDLE", "pin", count > 0 ? 1 : 0, "BIG.BIN");
  }

  // The bytes of big.bin from `at`, at most `n` of them.
  std::string read_at(off_t at, size_t n) const {
    std::string bytes(n, 'X');
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : ::pread(fd, bytes.data(), n, at);
    if (fd >= 0) ::close(fd);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
  }

  off_t size_now() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }

  double free_bytes() const {
    struct statvfs fs {};
    if (::statvfs(dir_.path().c_str(), &fs) != 0) return 0;
    return static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  }

  TempDir dir_;
  const std::string path_ = dir_ / "big.bin";
};

TEST_F(BigSparseFile, OccurrenceBeyondFourGiBIsReplaced) {
  const off_t size = (off_t{1} << 32) + 100;
  const off_t at = size - 30;  // the occurrence, 4 GiB and more in
  // The work file is written out in full: it needs 4 GiB of real space.
  if (free_bytes() < 6.0 * (1 << 30)) GTEST_SKIP() << "less than 6 GiB free in " << dir_.path();
  ASSERT_NO_FATAL_FAILURE(make(size, at, "NEEDLE"));
  auto r = run("a file of " + std::to_string(size) + " bytes with its occurrence at " +
               std::to_string(at));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_out(1));
  EXPECT_EQ(size_now(), size - 3);
  EXPECT_EQ(read_at(size - 3 - 64, 64), std::string(64 - 27, '\0') + "pin" + std::string(24, '\0'));
  EXPECT_EQ(read_at(0, 4096), std::string(4096, '\0'));
  // Across the 4 GiB mark, up to just before the replacement.
  EXPECT_EQ(read_at((off_t{1} << 32) - 2048, 2112), std::string(2112, '\0'));
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"big.bin"});
}

TEST_F(BigSparseFile, FileOverFourGibibytesIsReadToItsEnd) {
  // 5 GiB of holes and a near miss at the very end: read to the end and
  // left alone.
  const off_t size = 5ll << 30;
  ASSERT_NO_FATAL_FAILURE(make(size, size - 6, "NEEDLX"));
  auto r = run("5 GiB sparse file without an occurrence");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_out(0));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks, 64);  // still sparse: never written
}

TEST_F(BigSparseFile, OccurrenceAtTheLastByteOfAFileOverFourGibibytes) {
  // Copies 5 GiB of zeros (the copy does not keep holes): some 15 s and
  // 5 GiB of disk, so only on request.
  if (std::getenv("ZT_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set ZT_LARGE_TESTS=1 to run";
  const off_t size = 5ll << 30;
  ASSERT_NO_FATAL_FAILURE(make(size, size - 6, "NEEDLE"));
  auto r = run("5 GiB sparse file with an occurrence at its end");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_out(1));
  EXPECT_EQ(size_now(), size - 3);
  EXPECT_EQ(read_at(size - 3 - 8, 8), std::string(5, '\0') + "pin");
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"big.bin"});
}

}  // namespace
}  // namespace zt::test
