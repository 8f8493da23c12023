// The search and replacement strings end to end: refused strings touch no
// file, empty ones are taken, the longest ones and every byte value reach the
// files; and a reader of the output that goes away ends nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "oracles.h"
#include "test_support.h"

namespace zt::test {
namespace {

struct RefusedCase {
  const char* name;
  std::string old_arg;
  std::string new_arg;
  std::string output;
};

TEST(StringsProcess, ARefusedStringLeavesTheNamedFilesAlone) {
  const std::string tens(10000, 'o');
  std::string escapes;
  for (int i = 0; i < 2500; ++i) escapes += "\\x41";  // 10,000 characters, 2,500 bytes
  const RefusedCase cases[] = {
      {"bad search", "\\x5g", "x", line::bad_hex("5g")},
      {"bad replacement", "o", "\\xg5", line::bad_hex("g5")},
      {"both bad", "\\xZ1", "\\x5g", line::bad_hex("Z1")},
      {"x at the end", "o\\x", "x", line::bad_hex("")},
      {"10,000-byte search", tens, "x", line::too_long("<old string>")},
      {"10,000-byte replacement", "o", tens, line::too_long("<new string>")},
      {"10,000 characters of escapes", escapes, "x", line::too_long("<old string>")},
      {"10,000 backslashes", std::string(10000, '\\'), "x", line::too_long("<old string>")},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string content = "foo\tboo ^ AAAA \\ " + std::string(300, 'o');
    write_file(dir / "a.txt", content);
    write_file(dir / "b.txt", content);
    ProcessResult r = run_zt({c.old_arg, c.new_arg, "a.txt", "*.txt"}, dir.path());
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "a.txt"), content);
    EXPECT_EQ(read_file(dir / "b.txt"), content);
    // No work or backup file was ever made.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.txt", "b.txt"}));
  }
}

TEST(StringsProcess, EmptyArgumentsAreAccepted) {
  TempDir dir;
  write_file(dir / "a.txt", "abcabc");
  // An empty search string matches nothing.
  ProcessResult r = run_zt({"", "x", "a.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line::pattern("A.TXT") + line::summary("", "x", 0, "A.TXT"));
  EXPECT_EQ(read_file(dir / "a.txt"), "abcabc");
  r = run_zt({"", "", "a.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "a.txt"), "abcabc");
  // An empty replacement removes the occurrences; the messages keep the
  // replacing form.
  r = run_zt({"b", "", "a.txt"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, line::pattern("A.TXT") + line::replacing("b", "", "a.txt", 2) +
                       line::summary("b", "", 1, "A.TXT"));
  EXPECT_EQ(read_file(dir / "a.txt"), "acac");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a.txt"});
}

TEST(StringsProcess, LongestStringsAndEveryByteReachTheFiles) {
  TempDir dir;
  // 256 bytes by escape in, every byte value 1..255 (typed as is) out.
  std::string search;
  for (int i = 0; i < 256; ++i) search += "\\x7e";
  std::string bytes;
  for (int b = 1; b <= 255; ++b) bytes.push_back(static_cast<char>(b));
  const std::string typed = as_argument(bytes, Spelling::typed);
  write_file(dir / "a.bin",
             std::string(1, '[') + std::string(256, '~') + "]" + std::string(255, '~'));
  ProcessResult r = run_zt({search, typed, "a.bin"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(dir / "a.bin"), "[" + bytes + "]" + std::string(255, '~'));
}

struct PipeRun {
  int status = -1;
  int signal = 0;
};

// Runs zt with standard output to a pipe whose reader reads `read_first`
// bytes and then goes away, as `zt ... | head -c1` does. The child starts
// with SIGPIPE at its default action, so only zt itself can be ignoring it.
PipeRun run_with_departing_reader(const std::vector<std::string>& args, const std::string& cwd,
                                  size_t read_first) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::setsid();
    int in = ::open("/dev/null", O_RDWR);
    ::dup2(in, 0);
    ::dup2(in, 2);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> all{zt_binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[256];
  size_t got = 0;
  while (got < read_first) {
    ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, read_first - got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  PipeRun result;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

TEST(StringsProcess, AReaderThatGoesAwayNeverEndsTheRun) {
  // Long strings make long header lines, so that the output passes the
  // 64 KiB block several times and is written out while files remain.
  const std::string old_arg(250, 'q');
  const std::string new_arg(250, 'r');
  const int kFiles = 160;
  const std::string before = "<" + old_arg + ">" + old_arg;
  const std::string after = "<" + new_arg + ">" + new_arg;
  for (size_t read_first : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(read_first == 0 ? "reader gone before the first write" : "reader takes one byte");
    TempDir dir;
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d.txt", i);
      write_file(dir / name, before);
    }
    PipeRun r = run_with_departing_reader({old_arg, new_arg, "*.txt"}, dir.path(), read_first);
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(r.status, 0);
    const auto names = list_dir(dir.path());
    EXPECT_EQ(names.size(), static_cast<size_t>(kFiles)) << "work or backup files left behind";
    int changed = 0;
    for (const auto& n : names)
      if (read_file(dir / n) == after) ++changed;
    EXPECT_EQ(changed, kFiles);
  }
}

}  // namespace
}  // namespace zt::test
