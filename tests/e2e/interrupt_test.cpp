// The interrupt key (and other signals) in the middle of a large file, with
// the command at a pseudo-terminal. Each case is made deterministic by
// stopping the process while it copies and handing it the signal then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "expected_lines.h"
#include "pty_support.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

// Big enough that its copy takes far longer than any step of a test; sparse,
// so that it costs no disk space and is read quickly, and read whole, as a
// file system that cannot say where its holes are has it read.
constexpr off_t kBigSize = off_t{1} << 30;

const std::string kPatternLine = line::pattern("*");
const std::string kSmallDone = line::replacing("OLD", "NEW", "a.txt", 1);
const std::string kBigHeader = line::replacing("OLD", "NEW", "big.bin");

// "a.txt" holds one occurrence and is changed first (byte order); "big.bin"
// begins with one, so that its work file is made at once, and then runs on.
class LargeFileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "a.txt", "xx OLD yy\n");
    write_file(dir / "big.bin", "OLD");
    ASSERT_EQ(::truncate((dir / "big.bin").c_str(), kBigSize), 0);
    struct stat st;
    ASSERT_EQ(::stat((dir / "big.bin").c_str(), &st), 0);
    big_inode = st.st_ino;
    big_mtime = st.st_mtim;
    unnamed = makes_unnamed_files(dir.path());
  }

  // The run's terminal: big.bin is read whole (unreported_holes()).
  PtyOptions options(bool echo) const {
    PtyOptions o{dir.path(), echo, ""};
    o.env.push_back(unreported_holes());
    return o;
  }

  // Starts the run and waits until it is copying big.bin, its work file made.
  void start(PtyProcess& zt) {
    ASSERT_TRUE(zt.wait_for_output(kBigHeader));
    work_name = temp_base_of(zt.pid()) + "AAC";
  }

  // The directory while big.bin is copied: its work file has no name, or
  // where the file system cannot make that, its generated one.
  std::vector<std::string> names_while_copying() const {
    if (unnamed) return {"a.txt", "big.bin"};
    return {work_name, "a.txt", "big.bin"};
  }
  bool work_file_gone(pid_t pid) const {
    return unnamed ? unnamed_files_open(pid, dir.path()) == 0 : !file_exists(dir / work_name);
  }

  void expect_big_untouched() {
    struct stat st;
    ASSERT_EQ(::stat((dir / "big.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, big_inode);
    EXPECT_EQ(st.st_size, kBigSize);
    EXPECT_EQ(st.st_mtim.tv_sec, big_mtime.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, big_mtime.tv_nsec);
    int fd = ::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> block(1 << 20), zeros(1 << 20, '\0');
    off_t at = 0;
    bool same = true;
    for (;;) {
      ssize_t n = ::read(fd, block.data(), block.size());
      if (n <= 0) break;
      size_t from = 0;
      if (at == 0) {
        same = same && n >= 3 && std::memcmp(block.data(), "OLD", 3) == 0;
        from = 3;
      }
      same = same &&
             std::memcmp(block.data() + from, zeros.data(), static_cast<size_t>(n) - from) == 0;
      at += n;
    }
    ::close(fd);
    EXPECT_EQ(at, kBigSize);
    EXPECT_TRUE(same) << "big.bin does not hold its old bytes";
  }

  TempDir dir;
  ino_t big_inode = 0;
  struct timespec big_mtime {};
  bool unnamed = true;
  std::string work_name;
};

TEST_F(LargeFileRun, InterruptInTheMiddleLeavesTheFileAndCountsTheFilesBefore) {
  struct Case {
    const char* name;
    bool by_key;  // the terminal's interrupt character, else kill(SIGINT)
  };
  for (const Case& c : {Case{"interrupt key at the terminal", true}, Case{"SIGINT sent", false}}) {
    SCOPED_TRACE(c.name);
    write_file(dir / "a.txt", "xx OLD yy\n");
    PtyProcess zt({"OLD", "NEW", "*"}, options(true));
    ASSERT_NO_FATAL_FAILURE(start(zt));
    ASSERT_TRUE(zt.stop());
    // The work file exists, and nobody else can see it where it has no name.
    EXPECT_EQ(unnamed_files_open(zt.pid(), dir.path()), unnamed ? 1u : 0u);
    EXPECT_EQ(list_dir(dir.path()), names_while_copying());
    if (c.by_key)
      zt.press_interrupt_key();
    else
      zt.send_signal(SIGINT);
    ASSERT_TRUE(wait_until([&] { return signal_pending(zt.pid(), SIGINT); }));
    // The terminal echoes the key as "^C"; let that go out before the
    // command's own lines, so that the order of the output is fixed.
    std::string echo = c.by_key ? "^C" : "";
    ASSERT_TRUE(zt.wait_for_output(kBigHeader + echo));
    zt.resume();
    PtyEnd end = zt.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGINT);
    std::string expected = kPatternLine + kSmallDone;
    expected += kBigHeader + echo;
    expected +=
        line::kTerminated + line::unchanged("big.bin") + line::summary("OLD", "NEW", 1, "*");
    EXPECT_EQ(zt.output(), expected);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "big.bin"}));
    EXPECT_EQ(read_file(dir / "a.txt"), "xx NEW yy\n");
    expect_big_untouched();
    EXPECT_TRUE(same_settings(zt.settings(), zt.initial_settings()));
  }
}

TEST_F(LargeFileRun, SecondInterruptWhileTheFirstIsActedOnEndsTheProcessAtOnce) {
  // Output is held, so the handler of the first interrupt blocks on its
  // first line, after it has deleted the work file. The second interrupt
  // must then end the process; caught again, the command would wait on the
  // held terminal for ever.
  PtyProcess zt({"OLD", "NEW", "*"}, options(false));
  ASSERT_NO_FATAL_FAILURE(start(zt));
  ASSERT_TRUE(zt.stop());
  zt.hold_output();
  zt.press_interrupt_key();
  ASSERT_TRUE(wait_until([&] { return signal_pending(zt.pid(), SIGINT); }));
  zt.resume();
  ASSERT_TRUE(wait_until([&] { return work_file_gone(zt.pid()); }));
  zt.press_interrupt_key();
  PtyEnd end = zt.wait(milliseconds(5000));
  ASSERT_TRUE(end.ended) << "a second interrupt did not end the process";
  EXPECT_EQ(end.signal, SIGINT);
  // Ended before the handler's lines got out.
  EXPECT_EQ(zt.output(), kPatternLine + kSmallDone + kBigHeader);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "big.bin"}));
  expect_big_untouched();
}

TEST_F(LargeFileRun, TerminationSignalsAreNotCaught) {
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::strsignal(sig));
    write_file(dir / "a.txt", "xx OLD yy\n");
    PtyProcess zt({"OLD", "NEW", "*"}, options(true));
    ASSERT_NO_FATAL_FAILURE(start(zt));
    ASSERT_TRUE(zt.stop());
    zt.send_signal(sig);
    zt.resume();
    PtyEnd end = zt.wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, sig);
    std::string expected = kPatternLine + kSmallDone;
    expected += kBigHeader;
    EXPECT_EQ(zt.output(), expected);
    // Nobody cleaned up, and nothing needed it where the work file had no
    // name; else it stays under its generated one.
    EXPECT_EQ(list_dir(dir.path()), names_while_copying());
    EXPECT_EQ(read_file(dir / "a.txt"), "xx NEW yy\n");
    expect_big_untouched();
    if (!unnamed) ::unlink((dir / work_name).c_str());
  }
}

}  // namespace
}  // namespace zt::test
