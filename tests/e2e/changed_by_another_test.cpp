// Another program acts on a large file while the command copies it: a second
// run, an appender, a truncation, a symbolic link put at its name. The
// command must notice before its swap that the name no longer names the file
// it read as it was, leave the file to the other program and end with an
// error line, so that nothing the other program did is lost or cut short.
//
// Each file begins with its string, so that the copy starts at once and runs
// for a while; the other program acts once the command holds the file open
// (or has read from it), as /proc and inotify show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// What the run prints when it swapped the file in, and when it found the
// file changed by another program and left it. `file` is the path as
// printed, `shown` the pattern as shown.
std::string swapped_output(const std::string& old_arg, const std::string& new_arg,
                           const std::string& file, const std::string& shown) {
  return line::pattern(shown) + line::replacing(old_arg, new_arg, file, 1) +
         line::summary(old_arg, new_arg, 1, shown);
}
std::string left_output(const std::string& old_arg, const std::string& new_arg,
                        const std::string& file, const std::string& shown) {
  return line::pattern(shown) + line::replacing(old_arg, new_arg, file) +
         line::changed_by_another(file) + line::unchanged(file) +
         line::summary(old_arg, new_arg, 0, shown);
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The first bytes of a file.
std::string head_of(const std::string& path, size_t n) {
  std::string s(n, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd < 0 ? -1 : ::pread(fd, s.data(), n, 0);
  if (fd >= 0) ::close(fd);
  s.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return s;
}

// Keeps one processor busy while it lives, so that a process of the lowest
// priority on it gets little of it.
class BusyProcessor {
 public:
  explicit BusyProcessor(int cpu)
      : thread_([this, cpu] {
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(cpu, &set);
          ::sched_setaffinity(0, sizeof set, &set);
          while (busy_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~BusyProcessor() {
    busy_ = false;
    thread_.join();
  }
  BusyProcessor(const BusyProcessor&) = delete;
  BusyProcessor& operator=(const BusyProcessor&) = delete;

 private:
  std::atomic<bool> busy_{true};
  std::thread thread_;
};

// The parameter: the readers of the runs ("" = the default number).
class ChangedByAnother : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0); }
  // The large files are sparse and read whole (unreported_holes()), so
  // that their copies run for a while.
  SpawnOptions options() const {
    SpawnOptions o;
    o.cwd = dir.path();
    o.env.push_back(unreported_holes());
    return with_workers(o, GetParam());
  }
  TempDir dir;
};

TEST_P(ChangedByAnother, TwoRunsAtOnceOnOneFileLoseNothing) {
  const uint64_t size = 512 * kMiB;
  const std::string head = "ALPHA-BRAVO-";
  struct Case {
    const char* how;
    bool stopped;  // else at the lowest priority on one busy processor
  };
  for (const Case& c :
       {Case{"the first run stopped until the second has ended", true},
        Case{"the first run at the lowest priority on one busy processor", false}}) {
    SCOPED_TRACE(c.how);
    const std::string path = dir / "d/big.txt";
    write_sparse(path, head, size);
    SpawnOptions slow = options();
    std::unique_ptr<BusyProcessor> busy;
    if (!c.stopped) {
      const std::vector<int> cpus = allowed_cpus();
      ASSERT_FALSE(cpus.empty());
      slow.cpu = cpus.back();
      slow.nice = 19;
      busy = std::make_unique<BusyProcessor>(slow.cpu);
    }
    Spawned first(zt_command({"ALPHA", "1", "d/*.txt"}), slow);
    ASSERT_TRUE(wait_until_open(first, path)) << "the first run never opened the file";
    if (c.stopped) {
      ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    }
    Spawned second(zt_command({"BRAVO", "22", "d/*.txt"}), options());
    // The second run ends while the first still copies; then the first may
    // go on at full speed.
    ProcessResult r2 = second.wait();
    if (c.stopped) {
      ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    }
    busy.reset();
    ProcessResult r1 = first.wait();
    ASSERT_EQ(r1.signal, 0) << r1.err;
    ASSERT_EQ(r2.signal, 0) << r2.err;

    // Each run's change is in the file, or that run said it left the file.
    const std::string now = head_of(path, head.size());
    const bool first_in = now.rfind("1-", 0) == 0;
    const bool second_in = now.find("-22-") != std::string::npos;
    EXPECT_EQ(r1.out, first_in ? swapped_output("ALPHA", "1", "d/big.txt", "D/*.TXT")
                               : left_output("ALPHA", "1", "d/big.txt", "D/*.TXT"))
        << "the first run's change is " << (first_in ? "in" : "not in") << " the file";
    EXPECT_EQ(r1.status, first_in ? 0 : 1);
    EXPECT_EQ(r2.out, second_in ? swapped_output("BRAVO", "22", "d/big.txt", "D/*.TXT")
                                : left_output("BRAVO", "22", "d/big.txt", "D/*.TXT"))
        << "the second run's change is " << (second_in ? "in" : "not in") << " the file";
    EXPECT_EQ(r2.status, second_in ? 0 : 1);

    // A complete version: the head with the changes in it, then every zero.
    const std::string expected_head =
        std::string(first_in ? "1" : "ALPHA") + "-" + (second_in ? "22" : "BRAVO") + "-";
    std::string why;
    EXPECT_TRUE(holds_head_zeros_tail(path, expected_head,
                                      size - head.size() + expected_head.size(), "", &why))
        << why;
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"big.txt"});
  }
}

TEST_P(ChangedByAnother, AppendedLinesAreAllKept) {
  const uint64_t size = 256 * kMiB;
  const std::string path = dir / "d/big.txt";
  const std::string start = "NEEDLE\n";
  write_sparse(path, start, size);
  Spawned zt(zt_command({"NEEDLE", "pin", "d/*.txt"}), options());
  ASSERT_TRUE(wait_until_open(zt, path)) << "the run never opened the file";
  // As a logger would: each line by an open for appending, a write, a close,
  // until the run has ended.
  std::string appended;
  for (int n = 1; zt.running(); ++n) {
    const std::string text = "appended line " + std::to_string(n) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    appended += text;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ProcessResult r = zt.wait();
  ASSERT_EQ(r.signal, 0) << r.err;
  ASSERT_FALSE(appended.empty());
  std::printf("%zu bytes appended during the run\n", appended.size());

  // Every line, in order, behind the file's own bytes: changed only where
  // the run swapped the file in.
  const bool swapped = head_of(path, 3) == "pin";
  EXPECT_EQ(r.out, swapped ? swapped_output("NEEDLE", "pin", "d/big.txt", "D/*.TXT")
                           : left_output("NEEDLE", "pin", "d/big.txt", "D/*.TXT"));
  EXPECT_EQ(r.status, swapped ? 0 : 1);
  const std::string head = swapped ? "pin\n" : "NEEDLE\n";
  std::string why;
  EXPECT_TRUE(holds_head_zeros_tail(path, head, size - start.size() + head.size(), appended, &why))
      << why << " (the run " << (swapped ? "swapped the file in" : "left the file") << ")";
  EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"big.txt"});
}

TEST_P(ChangedByAnother, FileTruncatedWhileReadIsLeftAsCut) {
  const uint64_t size = uint64_t{1} << 30, cut = 100'000'000;
  const std::string path = dir / "d/big.bin";
  write_sparse(path, "NEEDLE", size);
  const ino_t inode = inode_of(path);
  // Cut once the run has read from it: by then it knows the size it opened.
  FileWatch reads(path, IN_ACCESS);
  Spawned zt(zt_command({"NEEDLE", "pin", "d/*.bin"}), options());
  ASSERT_TRUE(reads.wait(zt)) << "the run never read the file";
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
  ProcessResult r = zt.wait();
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.out, left_output("NEEDLE", "pin", "d/big.bin", "D/*.BIN"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(inode_of(path), inode) << "the file was replaced";
  std::string why;
  EXPECT_TRUE(holds_head_zeros_tail(path, "NEEDLE", cut, "", &why)) << why;
  EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"big.bin"});
}

TEST_P(ChangedByAnother, SymbolicLinkPutAtTheNameStays) {
  const uint64_t size = 256 * kMiB;
  const std::string path = dir / "d/big.txt";
  write_sparse(path, "NEEDLE", size);
  TempDir elsewhere;
  const std::string target = elsewhere / "target.txt";
  write_file(target, "the link's target: NEEDLE\n");
  Spawned zt(zt_command({"NEEDLE", "pin", "d/*.txt"}), options());
  ASSERT_TRUE(wait_until_open(zt, path)) << "the run never opened the file";
  // Put in place at once, as a program that replaces a file by a link does.
  ASSERT_EQ(::symlink(target.c_str(), (dir / "d/.link").c_str()), 0);
  ASSERT_EQ(::rename((dir / "d/.link").c_str(), path.c_str()), 0);
  ProcessResult r = zt.wait();
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.out, left_output("NEEDLE", "pin", "d/big.txt", "D/*.TXT"));
  EXPECT_EQ(r.status, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode))
      << "the link was replaced by a file of mode " << std::oct << st.st_mode;
  char link[4096];
  ssize_t n = ::readlink(path.c_str(), link, sizeof link);
  EXPECT_EQ(n > 0 ? std::string(link, static_cast<size_t>(n)) : "", target);
  EXPECT_EQ(read_file(target), "the link's target: NEEDLE\n");
  EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"big.txt"});
  EXPECT_EQ(list_dir(elsewhere.path()), std::vector<std::string>{"target.txt"});
}

INSTANTIATE_TEST_SUITE_P(Readers, ChangedByAnother, ::testing::Values("", "1"),
                         [](const auto& param_info) {
                           return readers_test_name(param_info.param);
                         });

}  // namespace
}  // namespace zt::test
