// The interrupt key at a terminal, pressed while the run reads a large file,
// while it waits for a changed file to be made durable, and among thousands
// of small files: answered within one buffer's work, with what the serial
// run prints at that point, with readers ahead and with one. And a changed
// file ahead of a long one: swapped in and shown as soon as it is durable,
// not when the long one is done.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "pty_support.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

using Clock = std::chrono::steady_clock;

// Larger than any run reads in the time a test waits for it; sparse, so it
// costs no disk space, and read whole where the runs are told that the file
// system cannot say where its holes are (unreported_holes()).
constexpr uint64_t kHugeSize = uint64_t{64} << 30;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Whether the process holds `path` open now, as /proc shows it.
bool holds_open(pid_t pid, const std::string& path) {
  const std::string want = real_path(path);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (const auto& n : list_dir(fds)) {
    char target[4096];
    const ssize_t len = ::readlink((fds + n).c_str(), target, sizeof target);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == want) return true;
  }
  return false;
}

// Whether the process's main thread is inside system call `nr`, as /proc
// shows it.
bool main_thread_in_call(pid_t pid, long nr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/syscall");
  long got = -2;
  return in >> got && got == nr;
}

// Whether a thread of the process is inside system call `nr` (or, stopped,
// has not yet gone back to its own code from it), as /proc shows it.
bool thread_in_call(pid_t pid, long nr) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  for (const auto& tid : list_dir(tasks)) {
    std::ifstream in(tasks + tid + "/syscall");
    long got = -2;
    if (in >> got && got == nr) return true;
  }
  return false;
}

// A file's identity and time stamp: unchanged if the run left it alone.
struct Identity {
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  blkcnt_t blocks = -1;
};

Identity identity_of(const std::string& path) {
  struct stat st {};
  Identity id;
  if (::stat(path.c_str(), &st) != 0) return id;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.blocks = st.st_blocks;
  return id;
}

void expect_same_identity(const std::string& path, const Identity& before) {
  const Identity now = identity_of(path);
  EXPECT_EQ(now.ino, before.ino) << path << " was replaced";
  EXPECT_EQ(now.size, before.size) << path;
  EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec) << path << " was written";
  EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec) << path << " was written";
  EXPECT_EQ(now.blocks, before.blocks) << path;
}

void report_time(const char* what, const std::string& readers, double seconds) {
  std::printf("%s, %s: %.3f s from the key to the end of the run\n", what,
              readers_test_name(readers).c_str(), seconds);
}

// The terminal of these runs: it does not echo, so that the key's "^C"
// never comes between the command's own bytes, and the key does not discard
// what the command wrote before it and the test has not read yet.
PtyOptions quiet_terminal(const std::string& dir, const std::string& workers) {
  PtyOptions o;
  o.cwd = dir;
  o.echo = false;
  o.keep_output_at_key = true;
  return with_workers(o, workers);
}

// The parameter: the readers of the run ("" = the default number).
class InterruptAtTheTerminal : public ::testing::TestWithParam<std::string> {
 protected:
  PtyOptions options() const { return quiet_terminal(dir.path(), GetParam()); }
  TempDir dir;
};

TEST_P(InterruptAtTheTerminal, WhileALargeFileWithoutAnOccurrenceIsRead) {
  write_file(dir / "a.bin", "abc");
  write_sparse(dir / "b.bin", "", kHugeSize);
  const Identity b_before = identity_of(dir / "b.bin");
  PtyOptions o = options();
  o.env.push_back(unreported_holes());
  PtyProcess zt({"abc", "X", "*.bin"}, o);
  const auto started = Clock::now();
  ASSERT_TRUE(wait_until([&] { return !zt.running() || holds_open(zt.pid(), dir / "b.bin"); }))
      << "the run never opened b.bin";
  std::this_thread::sleep_until(started + std::chrono::seconds(1));
  ASSERT_TRUE(zt.running()) << "the run ended before the key: " << zt.output();
  ASSERT_TRUE(holds_open(zt.pid(), dir / "b.bin")) << "b.bin is not being read at the key";

  zt.press_interrupt_key();
  const auto key = Clock::now();
  // Far less than reading 64 GiB takes, however many readers share it.
  const PtyEnd end = zt.wait(milliseconds(20000));
  report_time("a 64 GiB file being read", GetParam(), seconds_since(key));
  ASSERT_TRUE(end.ended) << "still running 20 s after the key";
  EXPECT_EQ(end.signal, SIGINT);
  EXPECT_EQ(zt.output(), line::pattern("*.BIN") + line::replacing("abc", "X", "a.bin", 1) +
                             line::kTerminated + line::unchanged("b.bin") +
                             line::summary("abc", "X", 1, "*.BIN"));
  EXPECT_EQ(read_file(dir / "a.bin"), "X");
  expect_same_identity(dir / "b.bin", b_before);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST_P(InterruptAtTheTerminal, WhileTheChangedFileIsMadeDurable) {
  // Real data, the string at its start: the copy is done once the work file
  // is written out, and the run then waits for its sync. The process is
  // stopped while a thread is inside that fdatasync; the thread stops as the
  // call comes back, before the command's own code has seen it return, and
  // the key is pressed then: for the command the sync is still under way
  // when the key comes, however quick this disk is.
  const size_t size = size_t{64} << 20;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 23);
  bytes.replace(0, 6, "needle");
  const std::string path = dir / "big.dat";
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    write_file(path, bytes);
    ::sync();
    const Identity before = identity_of(path);
    PtyProcess zt({"needle", "pin", "big.dat"}, options());
    bool caught = false;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!caught && zt.running() && Clock::now() < give_up) {
      if (!thread_in_call(zt.pid(), SYS_fdatasync)) continue;
      if (!zt.stop()) break;
      // Stopped before the sync came back to the command's own code, else
      // it is too late for this run.
      caught = thread_in_call(zt.pid(), SYS_fdatasync);
      if (!caught) zt.resume();
    }
    if (!caught) {
      std::printf("attempt %d: the sync was not caught under way\n", attempt);
      zt.wait();
      continue;
    }
    zt.press_interrupt_key();
    ASSERT_TRUE(wait_until([&] { return signal_pending(zt.pid(), SIGINT); }));
    const auto key = Clock::now();
    zt.resume();
    const PtyEnd end = zt.wait();
    report_time("the sync of a 64 MiB work file", GetParam(), seconds_since(key));
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGINT);
    EXPECT_EQ(zt.output(), line::pattern("BIG.DAT") + line::replacing("needle", "pin", "big.dat") +
                               line::kTerminated + line::unchanged("big.dat") +
                               line::summary("needle", "pin", 0, "BIG.DAT"));
    EXPECT_EQ(identity_of(path).ino, before.ino) << "the file was replaced";
    EXPECT_TRUE(read_file(path) == bytes) << "big.dat does not hold its old bytes";
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"big.dat"});
    return;
  }
  GTEST_SKIP() << "the sync of the work file was never caught under way in " << kAttempts
               << " runs";
}

constexpr int kSmallFiles = 1500;

std::string small_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%04d.txt", i);
  return buf;
}

// Whether `got` is `want` but for one run of bytes missing before byte
// `intact_from` of `want`: what a terminal that discards its unread output
// at the key shows.
bool want_but_for_a_gap(const std::string& got, const std::string& want, size_t intact_from) {
  const size_t tail = want.size() - intact_from;
  if (got.size() < tail || got.size() > want.size() ||
      got.compare(got.size() - tail, tail, want, intact_from, tail) != 0)
    return false;
  const size_t before = got.size() - tail;
  size_t same_start = 0, same_end = 0;
  while (same_start < before && got[same_start] == want[same_start]) ++same_start;
  while (same_end < before && got[before - 1 - same_end] == want[intact_from - 1 - same_end])
    ++same_end;
  return same_start + same_end >= before;
}

TEST_P(InterruptAtTheTerminal, AmongThousandsOfSmallFilesPartway) {
  std::vector<std::string> names;
  names.reserve(kSmallFiles);
  for (int i = 0; i < kSmallFiles; ++i) names.push_back(small_name(i));
  // The lines of the whole run up to its summary, and where the lines of
  // the first n files end in them.
  std::string full = line::pattern("*.TXT");
  std::vector<size_t> end_of_first{full.size()};
  for (const auto& name : names) {
    full += line::replacing("needle", "pin", name, 1);
    end_of_first.push_back(full.size());
  }

  // The key after the header of one file or another shows: which file the
  // run is at then, and what is in flight, differs from moment to moment.
  // Half of them at a terminal that discards its unread output at the key,
  // as most do, the others at one that keeps it, so that the whole output
  // can be compared.
  struct Moment {
    int after_file;
    bool keeps_output;
  };
  std::vector<Moment> moments;
  moments.reserve(6);
  for (int k = 0; k < 6; ++k) moments.push_back({100 + 30 * k, k % 2 == 0});
  for (const Moment& m : moments) {
    SCOPED_TRACE("the key after " + names[static_cast<size_t>(m.after_file)] +
                 " shows, at a terminal that " +
                 (m.keeps_output ? "keeps its output" : "discards its unread output"));
    // Only the files a run before changed are written again: every write
    // of a file is work for the next sync of the file system.
    for (const auto& name : names)
      if (!file_exists(dir / name) || read_file(dir / name) != "x needle y\n")
        write_file(dir / name, "x needle y\n");
    PtyOptions o = options();
    o.keep_output_at_key = m.keeps_output;
    PtyProcess zt({"needle", "pin", "*.txt"}, o);
    ASSERT_TRUE(zt.wait_for_output(
        line::replacing("needle", "pin", names[static_cast<size_t>(m.after_file)])))
        << zt.output().substr(0, 500);
    zt.press_interrupt_key();
    const auto key = Clock::now();
    const PtyEnd end = zt.wait(milliseconds(20000));
    report_time(
        ("thousands of small files, the key after " + names[static_cast<size_t>(m.after_file)])
            .c_str(),
        GetParam(), seconds_since(key));
    ASSERT_TRUE(end.ended) << "still running 20 s after the key";
    ASSERT_EQ(end.signal, SIGINT) << "the run ended with status " << end.status
                                  << " before the key was acted on";

    // Every file is old or new, and the changed ones are the first n, as
    // one file after the other leaves them.
    int changed = 0;
    bool in_order = true;
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string now = read_file(dir / names[static_cast<size_t>(i)]);
      ASSERT_TRUE(now == "x needle y\n" || now == "x pin y\n") << names[i] << ": " << now;
      if (now == "x pin y\n") {
        in_order = in_order && changed == i;
        ++changed;
      }
    }
    EXPECT_TRUE(in_order) << "a file was changed after one that was not";
    ASSERT_LT(changed, kSmallFiles);
    const std::vector<std::string> left = list_dir(dir.path());
    EXPECT_EQ(left, names) << "a work file was left";
    for (const auto& name : left)
      if (name[0] == '_')
        std::printf("left: %s holding \"%s\" (%d files changed)\n", name.c_str(),
                    read_file(dir / name).c_str(), changed);

    // The lines of the files changed, then the key's lines: between files,
    // with the next file opened but not yet shown, or with its header out.
    const std::string done = full.substr(0, end_of_first[static_cast<size_t>(changed)]);
    const std::string& next = names[static_cast<size_t>(changed)];
    const std::string closing = line::summary("needle", "pin", changed, "*.TXT");
    const std::string next_unchanged = line::unchanged(next) + closing;
    std::vector<std::string> allowed(3, done);
    allowed[0] += line::kTerminated;
    allowed[0] += closing;
    allowed[1] += line::kTerminated;
    allowed[1] += next_unchanged;
    allowed[2] += line::replacing("needle", "pin", next);
    allowed[2] += line::kTerminated;
    allowed[2] += next_unchanged;
    bool matched = false;
    for (const auto& a : allowed) {
      matched = matched ||
                (m.keeps_output ? zt.output() == a
                                : want_but_for_a_gap(zt.output(), a, a.find(line::kTerminated)));
    }
    EXPECT_TRUE(matched) << changed << " files changed; against the closest expected output, "
                         << first_difference(zt.output(), allowed[2]);
    for (const auto& name : left)
      if (name[0] == '_') ::unlink((dir / name).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, InterruptAtTheTerminal, ::testing::Values("", "1"),
                         [](const auto& param_info) {
                           return readers_test_name(param_info.param);
                         });

// How the run is watched: at a terminal, or through a pipe (fully buffered).
struct Watch {
  const char* name;
  bool terminal;
};

void PrintTo(const Watch& w, std::ostream* os) { *os << w.name; }

class ChangedFileAheadOfALongOne : public ::testing::TestWithParam<Watch> {
 protected:
  TempDir dir;
};

TEST_P(ChangedFileAheadOfALongOne, IsSwappedInAndShownWhileTheLongOneIsRead) {
  write_file(dir / "a.bin", "abc");
  write_sparse(dir / "b.bin", "", kHugeSize);
  const Identity b_before = identity_of(dir / "b.bin");
  const std::string a_done = line::pattern("*.BIN") + line::replacing("abc", "X", "a.bin", 1);

  // The run as the parameter watches it: what it has printed so far, the
  // interrupt, and its end.
  std::unique_ptr<PtyProcess> terminal;
  std::unique_ptr<Spawned> piped;
  std::function<std::string()> printed;
  pid_t pid = -1;
  if (GetParam().terminal) {
    PtyOptions o = quiet_terminal(dir.path(), "");
    o.env.push_back(unreported_holes());
    terminal = std::make_unique<PtyProcess>(std::vector<std::string>{"abc", "X", "*.bin"}, o);
    pid = terminal->pid();
    printed = [&] {
      terminal->wait_for_output(a_done, milliseconds(1));
      return terminal->output();
    };
  } else {
    SpawnOptions o;
    o.cwd = dir.path();
    o.env.push_back(unreported_holes());
    piped = std::make_unique<Spawned>(zt_command({"abc", "X", "*.bin"}), with_workers(o, ""));
    pid = piped->pid();
    printed = [&] { return piped->output_so_far(); };
  }
  const auto running = [&] { return terminal ? terminal->running() : piped->running(); };

  ASSERT_TRUE(wait_until([&] { return !running() || printed() == a_done; }, milliseconds(10000)))
      << "printed so far: " << printed();
  // All of it while b.bin is still being read.
  ASSERT_TRUE(running()) << "the run ended first";
  EXPECT_TRUE(holds_open(pid, dir / "b.bin")) << "b.bin is not being read";
  EXPECT_EQ(read_file(dir / "a.bin"), "X");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}))
      << "a work or backup file is in the directory";
  ASSERT_TRUE(running()) << "the run ended while the files were looked at";
  // a.bin's count line shows inside its swap, which holds the key off: a
  // key then would end the run right after it, before b.bin's turn, as in
  // the serial run. The key comes once the main thread waits for b.bin.
  ASSERT_TRUE(wait_until([&] { return !running() || main_thread_in_call(pid, SYS_futex); },
                         milliseconds(10000)))
      << "the main thread never waited";
  ASSERT_TRUE(running()) << "the run ended before the key";

  const std::string rest =
      line::kTerminated + line::unchanged("b.bin") + line::summary("abc", "X", 1, "*.BIN");
  if (terminal) {
    terminal->press_interrupt_key();
    const PtyEnd end = terminal->wait(milliseconds(20000));
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.signal, SIGINT);
    EXPECT_EQ(terminal->output(), a_done + rest);
  } else {
    ::kill(pid, SIGINT);
    const ProcessResult r = piped->wait();
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.out, a_done + rest);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(read_file(dir / "a.bin"), "X");
  expect_same_identity(dir / "b.bin", b_before);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"a.bin", "b.bin"}));
}

INSTANTIATE_TEST_SUITE_P(DefaultReaders, ChangedFileAheadOfALongOne,
                         ::testing::Values(Watch{"AtATerminal", true},
                                           Watch{"ThroughAPipe", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zt::test
