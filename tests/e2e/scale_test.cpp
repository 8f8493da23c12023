// Large inputs: the thousands of names a shell expansion hands over, and a
// file larger than 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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
      std::string upper = names_[static_cast<size_t>(i)];
      for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      out += "\nProcessing file pattern < " + upper + " >.";
      if (i % kEvery == 0)
        out += "\nReplacing << needle >> with << pin >> in << " + name_of(i) + " >> 1 TIME";
    }
    out += "\n\n<< needle >> replaced with << pin >> in << " + std::to_string(kNames / kEvery) +
           " >> files.\n";
    return out;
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

TEST_F(ManyNames, TheDirectoryIsReadOnceForAllPatterns) {
  platform::FaultyPlatform p;
  auto outcome = run_in(dir_.path(), p, args());
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(p.calls(Call::list_directory), 1);
  EXPECT_TRUE(p.out == expected_out());
  check_files();
}

TEST(HugeFile, OccurrenceBeyondFourGiBIsReplaced) {
  TempDir dir;
  const off_t size = (off_t{1} << 32) + 100;
  const off_t at = size - 30;  // the occurrence, 4 GiB and more in
  struct statvfs fs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  // The work file is written out in full: it needs 4 GiB of real space.
  if (static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) < 6.0 * (1 << 30))
    GTEST_SKIP() << "less than 6 GiB free in " << dir.path();
  {
    int fd = ::open((dir / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "NEEDLE", 6, at), 6);
    ::close(fd);
  }
  auto start = std::chrono::steady_clock::now();
  auto r = run_zt({"NEEDLE", "pin", "big.bin"}, dir.path());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("a file of %lld bytes with its occurrence at %lld: %.1f s\n",
              static_cast<long long>(size), static_cast<long long>(at), seconds);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      "\nProcessing file pattern < BIG.BIN >.\nReplacing << NEEDLE >> with << pin >> in << big.bin >> 1 TIME"
      "\n\n<< NEEDLE >> replaced with << pin >> in << 1 >> files\n     for file pattern < BIG.BIN >.\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size - 3);
  int fd = ::open((dir / "big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string tail(64, 'X');
  ASSERT_EQ(::pread(fd, tail.data(), tail.size(), size - 3 - 64), 64);
  std::string head(4096, 'X');
  ASSERT_EQ(::pread(fd, head.data(), head.size(), 0), 4096);
  // Across the 4 GiB mark, up to just before the replacement.
  std::string middle(2112, 'X');
  ASSERT_EQ(::pread(fd, middle.data(), middle.size(), (off_t{1} << 32) - 2048), 2112);
  ::close(fd);
  EXPECT_EQ(tail, std::string(64 - 27, '\0') + "pin" + std::string(24, '\0'));
  EXPECT_EQ(head, std::string(4096, '\0'));
  EXPECT_EQ(middle, std::string(2112, '\0'));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.bin"});
}

}  // namespace
}  // namespace zt::test
