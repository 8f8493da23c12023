// What a run prints and does is the same for every number of readers: 1 (one
// file after the other), 2, 4 and the default, where a resource runs short
// (a nearly full disk, few open files, little address space, few threads for
// the user) and where the run is ended by SIGTERM with its output in a file.
// Each run is compared with the 1-worker run under the same conditions: its
// standard output byte for byte, its status, and the files afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_lines.h"
#include "pty_support.h"
#include "spawn_support.h"
#include "test_support.h"

namespace zt::test {
namespace {

// The readers of the runs compared; "" is the default number.
const std::vector<std::string> kReaders = {"1", "2", "4", ""};

// A work or backup name holds the process id: the same name in another run
// has another id.
std::string without_pid(std::string text, pid_t pid) {
  const std::string base = temp_base_of(pid);
  for (size_t at = text.find(base); at != std::string::npos; at = text.find(base, at + 6))
    text.replace(at, base.size(), "_PID.");
  return text;
}

// A run, and the directory after it: every name (with the run's own names
// made comparable) and its bytes.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  int signal = 0;
  std::map<std::string, std::string> files;
};

Outcome run_in_dir(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& workers, SpawnOptions o) {
  o.cwd = dir;
  Spawned zt(zt_command(args), with_workers(o, workers));
  const ProcessResult r = zt.wait();
  Outcome got;
  got.out = without_pid(r.out, zt.pid());
  got.err = r.err;
  got.status = r.status;
  got.signal = r.signal;
  const std::string in_dir = dir + "/";
  for (const auto& name : list_dir(dir))
    got.files[without_pid(name, zt.pid())] = read_file(in_dir + name);
  return got;
}

std::string describe(const Outcome& o) {
  std::string s = "status " + std::to_string(o.status) + ", signal " + std::to_string(o.signal);
  if (!o.err.empty()) s += ", standard error: " + o.err.substr(0, 300);
  return s + ", output: " + o.out.substr(0, 600);
}

// The first line of `text` that is not empty from byte `at` on, with its
// line end shown.
std::string line_from(const std::string& text, size_t at) {
  while (at < text.size() && text[at] == '\n') ++at;
  if (at >= text.size()) return "(nothing)";
  const size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What the run with `workers` readers did otherwise than the 1-worker run
// under the same conditions, in a line; "" when nothing. It must neither end
// by a signal nor write to standard error, whatever the serial run did.
std::string differs_from_serial(const Outcome& got, const Outcome& serial,
                                const std::string& workers) {
  std::string why;
  if (got.signal != 0) why += "ended by signal " + std::to_string(got.signal) + "; ";
  if (!got.err.empty()) why += "standard error \"" + line_from(got.err, 0) + "\"; ";
  if (got.status != serial.status)
    why += "status " + std::to_string(got.status) + ", not " + std::to_string(serial.status) + "; ";
  if (got.out != serial.out) {
    size_t at = 0;
    while (at < got.out.size() && at < serial.out.size() && got.out[at] == serial.out[at]) ++at;
    // From the start of the line where they part.
    while (at > 0 && got.out[at - 1] != '\n') --at;
    why += "prints \"" + line_from(got.out, at) + "\" where the serial run prints \"" +
           line_from(serial.out, at) + "\"; ";
  }
  std::string files;
  for (const auto& [name, bytes] : serial.files) {
    auto it = got.files.find(name);
    if (it == got.files.end() || it->second != bytes) files += " " + name;
  }
  for (const auto& entry : got.files)
    if (serial.files.count(entry.first) == 0) files += " " + entry.first;
  if (!files.empty()) why += "files otherwise:" + files;
  return why.empty() ? why : readers_test_name(workers) + ": " + why;
}

// A few files of each kind a run meets: small ones with the string, one
// without, one larger than a reader's own buffer, one larger than the read
// block, its occurrence at its end.
class FewFiles {
 public:
  explicit FewFiles(const std::string& dir) : dir_(dir) {}
  void write() const {
    for (int i = 0; i < 4; ++i)
      write_file(dir_ + "/s" + std::to_string(i) + ".txt", "x needle y " + std::to_string(i));
    write_file(dir_ + "/t.txt", "nothing to find here");
    write_file(dir_ + "/u.txt", std::string(300 << 10, 'u') + "needle");
    write_file(dir_ + "/v.txt", std::string(1536 << 10, 'v') + "needle");
  }
  // What a run that changes them all prints.
  static std::string changed_all() {
    std::string s = line::pattern("*.TXT");
    for (const char* f : {"s0.txt", "s1.txt", "s2.txt", "s3.txt", "u.txt", "v.txt"})
      s += line::replacing("needle", "pin", f, 1);
    return s + line::summary("needle", "pin", 6, "*.TXT");
  }

 private:
  std::string dir_;
};

const std::vector<std::string> kArgs = {"needle", "pin", "*.txt"};

// --- a nearly full disk ------------------------------------------------------

// A tmpfs over a scratch directory, unmounted at the end of the scope.
class Tmpfs {
 public:
  Tmpfs(const std::string& where, size_t size) : where_(where) {
    if (::geteuid() != 0) {
      error_ = "not root";
    } else if (::mount("tmpfs", where.c_str(), "tmpfs", 0,
                       ("size=" + std::to_string(size) + ",mode=0755").c_str()) != 0) {
      error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    }
  }
  ~Tmpfs() {
    if (error_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string where_;
  std::string error_;
};

off_t free_bytes(const std::string& dir) {
  struct statvfs vs {};
  if (::statvfs(dir.c_str(), &vs) != 0) return -1;
  return static_cast<off_t>(vs.f_bavail * vs.f_frsize);
}

TEST(SameForEveryReaderCount, OnANearlyFullDisk) {
  // 100 files of 5 KiB and about 320 KiB free: room for the work files of a
  // few dozen files at once, not of as many as may be in flight.
  constexpr int kCount = 100;
  const off_t kLeft = off_t{320} << 10;
  std::string content(5 << 10, '.');
  content.replace(100, 6, "needle");
  const std::string changed = replace_all(content, "needle", "pin");
  std::string expected = line::pattern("*.TXT");
  std::vector<std::string> names;
  for (int i = 0; i < kCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    names.emplace_back(name);
    expected += line::replacing("needle", "pin", name, 1);
  }
  expected += line::summary("needle", "pin", kCount, "*.TXT");

  Outcome serial;
  for (const auto& workers : kReaders) {
    SCOPED_TRACE(readers_test_name(workers));
    TempDir dir;
    Tmpfs fs(dir.path(), 4 << 20);
    if (!fs.error().empty())
      GTEST_SKIP() << "a tmpfs cannot be mounted here (" << fs.error() << ")";
    for (const auto& name : names) write_file(dir / name, content);
    // Everything taken, then kLeft given back.
    {
      const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string chunk(64 << 10, 'F');
      off_t size = 0;
      for (ssize_t w; (w = ::write(fd, chunk.data(), chunk.size())) > 0;) size += w;
      ASSERT_EQ(::ftruncate(fd, size > kLeft ? size - kLeft : 0), 0);
      ::close(fd);
    }
    const off_t left = free_bytes(dir.path());
    ASSERT_GE(left, kLeft - (off_t{16} << 10));
    ASSERT_LE(left, kLeft + (off_t{16} << 10));
    const Outcome got = run_in_dir(dir.path(), kArgs, workers, {});
    if (workers == "1") {
      serial = got;
      // The 1-worker run itself changes every file.
      EXPECT_EQ(got.status, 0) << describe(got);
      EXPECT_TRUE(got.out == expected) << first_difference(got.out, expected);
      for (const auto& name : names) EXPECT_TRUE(got.files.at(name) == changed) << name;
      EXPECT_EQ(got.files.size(), names.size() + 1);
    } else {
      EXPECT_EQ(differs_from_serial(got, serial, workers), "");
    }
  }
}

// --- few open files ------------------------------------------------------------

class FewOpenFiles : public ::testing::TestWithParam<rlim_t> {
 protected:
  TempDir dir;
};

TEST_P(FewOpenFiles, EachRunAsTheSerialOne) {
  FewFiles files(dir.path());
  SpawnOptions o;
  o.limits = {{RLIMIT_NOFILE, GetParam()}};
  Outcome serial;
  for (const auto& workers : kReaders) {
    files.write();
    const Outcome got = run_in_dir(dir.path(), kArgs, workers, o);
    if (workers == "1") {
      // The descriptors this test inherited count too: with a few more of
      // them the program is not even loaded.
      if (got.status == 127 &&
          got.err.find("error while loading shared libraries") != std::string::npos)
        GTEST_SKIP() << "the command cannot start here with " << GetParam()
                     << " open files: " << got.err;
      serial = got;
      EXPECT_EQ(got.signal, 0) << describe(got);
      EXPECT_EQ(got.err, "");
      std::printf("limit of %ju open files: the 1-worker run ends with %d\n",
                  static_cast<uintmax_t>(GetParam()), got.status);
    } else {
      EXPECT_EQ(differs_from_serial(got, serial, workers), "");
    }
  }
}

// With 5 the serial run itself cannot do it all (its error lines are then
// what every run must print); 8 is a handful more; at 32 the readers begin.
INSTANTIATE_TEST_SUITE_P(Limits, FewOpenFiles, ::testing::Values(5, 6, 8, 12, 32),
                         [](const auto& param_info) {
                           return "Nofile" + std::to_string(param_info.param);
                         });

// --- little address space --------------------------------------------------------

TEST(SameForEveryReaderCount, UnderAnAddressSpaceLimit) {
  TempDir dir;
  // Hundreds of runs: on a tmpfs where one can be had, where a sync costs
  // nothing.
  Tmpfs fs(dir.path(), 16 << 20);
  FewFiles files(dir.path());
  // Each thread a run starts takes a stack of address space: that of
  // RLIMIT_STACK, set here so that the steps below are known.
  constexpr rlim_t kStack = rlim_t{8} << 20;
  const auto run_at = [&](rlim_t kib, const std::string& workers) {
    files.write();
    SpawnOptions o;
    o.limits = {{RLIMIT_STACK, kStack}, {RLIMIT_AS, kib << 10}};
    return run_in_dir(dir.path(), kArgs, workers, o);
  };
  const auto serial_succeeds = [&](rlim_t kib) {
    const Outcome o = run_at(kib, "1");
    return o.signal == 0 && o.status == 0 && o.err.empty() && o.out == FewFiles::changed_all();
  };

  // The least the serial run needs, to 16 KiB, by halving.
  rlim_t low = 1024, high = 200000;
  ASSERT_TRUE(serial_succeeds(high)) << describe(run_at(high, "1"));
  ASSERT_FALSE(serial_succeeds(low));
  while (high - low > 16) {
    const rlim_t mid = (low + high) / 2;
    (serial_succeeds(mid) ? high : low) = mid;
  }
  const rlim_t least = high;
  std::printf("the 1-worker run needs %ju KiB of address space\n", static_cast<uintmax_t>(least));

  // From 200000 KiB down, and, one and two stacks above the least, every
  // 32 KiB of a MiB: there the second or third thread of a run just fits or
  // just does not, and what it then does without must change nothing.
  std::vector<rlim_t> limits = {200000, 100000, 50000, 25000, least};
  for (rlim_t stacks = 1; stacks <= 2; ++stacks)
    for (rlim_t extra = 0; extra < 1024; extra += 32)
      limits.push_back(least + stacks * (kStack >> 10) + extra);
  std::vector<std::string> differences;
  int compared = 0;
  for (const rlim_t kib : limits) {
    const Outcome serial = run_at(kib, "1");
    if (serial.signal != 0 || !serial.err.empty())
      differences.push_back("ulimit -v " + std::to_string(kib) +
                            ", ZtWorkers1: " + describe(serial));
    for (const auto& workers : kReaders) {
      if (workers == "1") continue;
      const std::string why = differs_from_serial(run_at(kib, workers), serial, workers);
      if (!why.empty()) differences.push_back("ulimit -v " + std::to_string(kib) + ", " + why);
      ++compared;
    }
  }
  std::printf("%d runs compared with the 1-worker run under the same limit\n", compared);
  std::string all;
  for (const auto& d : differences) all += d + "\n";
  EXPECT_TRUE(differences.empty()) << differences.size() << " runs differ:\n" << all;
}

// --- few threads for the user ------------------------------------------------------

class FewThreadsForTheUser : public ::testing::TestWithParam<rlim_t> {};

TEST_P(FewThreadsForTheUser, EachRunAsTheSerialOne) {
  if (const std::string why = why_not_as_unprivileged_user(); !why.empty()) GTEST_SKIP() << why;
  // The limit counts every process of the user: a user of this test's own,
  // so that other tests run at the same time as another user count nothing.
  const auto user = static_cast<uid_t>(60000 + ::getpid() % 5000);
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string dir = top / "d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), user, user), 0);
  FewFiles files(dir);
  SpawnOptions o;
  o.prefix = as_unprivileged_user(user);
  o.limits = {{RLIMIT_NPROC, GetParam()}};
  {
    // The limit is in force for the user's process.
    SpawnOptions probe = o;
    probe.prefix.insert(probe.prefix.end(), {"grep", "^Max processes", "/proc/self/limits"});
    Spawned grep({}, probe);
    std::istringstream limits(grep.wait().out);
    std::string max, processes, soft;
    limits >> max >> processes >> soft;
    ASSERT_EQ(soft, std::to_string(GetParam()));
  }
  Outcome serial;
  for (const auto& workers : kReaders) {
    files.write();
    for (const auto& name : list_dir(dir))
      ASSERT_EQ(::chown((top / "d/" + name).c_str(), user, user), 0);
    const Outcome got = run_in_dir(dir, kArgs, workers, o);
    if (workers == "1") {
      serial = got;
      EXPECT_EQ(got.signal, 0) << describe(got);
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0) << describe(got);
      EXPECT_TRUE(got.out == FewFiles::changed_all())
          << first_difference(got.out, FewFiles::changed_all());
    } else {
      EXPECT_EQ(differs_from_serial(got, serial, workers), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, FewThreadsForTheUser, ::testing::Values(1, 4, 8),
                         [](const auto& param_info) {
                           return "Nproc" + std::to_string(param_info.param);
                         });

// --- SIGTERM with the output in a file ------------------------------------------

constexpr int kManyFiles = 2000;

std::string many_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "f%04d.txt", i);
  return buf;
}

// Counts the removals in a directory: each swap ends with the removal of
// the one generated name that held the old content, whether the names were
// exchanged or the work file renamed onto the file.
class Swaps {
 public:
  explicit Swaps(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_DELETE) < 0)
      throw std::runtime_error("inotify on " + dir + ": " + std::strerror(errno));
  }
  ~Swaps() { ::close(fd_); }
  Swaps(const Swaps&) = delete;
  Swaps& operator=(const Swaps&) = delete;
  // Waits until `n` have been seen in all; false when the process ended
  // first.
  bool wait_for(int n, const Spawned& process) {
    alignas(struct inotify_event) char buf[65536];
    while (seen_ < n) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 2) > 0) {
        for (ssize_t got = ::read(fd_, buf, sizeof buf), at = 0; got > 0 && at < got;) {
          const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
          at += static_cast<ssize_t>(sizeof *e + e->len);
          ++seen_;
        }
      } else if (!process.running()) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  int seen_ = 0;
};

struct TermCase {
  const char* name;
  int after_swaps;  // SIGTERM once so many files were swapped in, else
  int after_ms;     // this long after the start
};

void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

class TerminatedWithOutputInAFile : public ::testing::TestWithParam<TermCase> {};

TEST_P(TerminatedWithOutputInAFile, TheLogHoldsTheLinesOfEveryChangedFile) {
  const TermCase& c = GetParam();
  std::vector<std::string> names;
  std::string full = line::pattern("*.TXT");
  for (int i = 0; i < kManyFiles; ++i) {
    names.push_back(many_name(i));
    full += line::replacing("needle", "pin", names.back(), 1);
  }
  full += line::summary("needle", "pin", kManyFiles, "*.TXT");

  for (const auto& workers : kReaders) {
    SCOPED_TRACE(readers_test_name(workers));
    TempDir dir, logs;
    for (const auto& name : names) write_file(dir / name, "x needle y\n");
    const std::string log = logs / "log";
    SpawnOptions o;
    o.cwd = dir.path();
    o.stdout_file = log;
    Swaps swaps(dir.path());
    Spawned zt(zt_command(kArgs), with_workers(o, workers));
    if (c.after_swaps > 0)
      ASSERT_TRUE(swaps.wait_for(c.after_swaps, zt)) << "the run ended first";
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
    ::kill(zt.pid(), SIGTERM);
    const ProcessResult r = zt.wait();
    if (c.after_ms > 0 && r.signal == 0) {
      // A quick machine may be done before a moment chosen by time: then
      // the run is whole, every line in the log.
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(log), full) << first_difference(read_file(log), full);
    } else {
      ASSERT_EQ(r.signal, SIGTERM) << "the run ended with " << r.status << " first";
    }
    EXPECT_EQ(r.err, "");

    // What was written out is a start of what the whole run prints.
    const std::string logged = read_file(log);
    EXPECT_EQ(full.compare(0, logged.size(), logged), 0) << first_difference(logged, full);
    // Every file old or new, the changed ones the first n; each changed
    // file's header and count are in the log, and no other file's count.
    int changed = 0;
    for (int i = 0; i < kManyFiles; ++i) {
      const std::string now = read_file(dir / names[static_cast<size_t>(i)]);
      ASSERT_TRUE(now == "x needle y\n" || now == "x pin y\n") << names[i];
      if (now == "x pin y\n") {
        EXPECT_EQ(changed, i) << names[i] << " was changed after a file that was not";
        ++changed;
      }
    }
    std::printf("%s, %s: %d files changed, the log %zu bytes\n", c.name,
                readers_test_name(workers).c_str(), changed, logged.size());
    // At a moment chosen by time, a loaded machine may not have swapped any
    // file in yet; the moments chosen by swaps have.
    if (c.after_swaps > 0) {
      EXPECT_GE(changed, c.after_swaps);
    }
    for (int i = 0; i < kManyFiles; ++i) {
      const std::string lines = line::replacing("needle", "pin", names[static_cast<size_t>(i)], 1);
      const bool logged_here = logged.find(lines) != std::string::npos;
      if (i < changed)
        EXPECT_TRUE(logged_here) << names[i] << " was changed but the log lacks " << lines
                                 << "; the log ends: "
                                 << logged.substr(logged.size() > 200 ? logged.size() - 200 : 0);
      else
        EXPECT_FALSE(logged_here) << names[i] << " was not changed but the log says it was";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, TerminatedWithOutputInAFile,
                         ::testing::Values(TermCase{"AfterTheFirstSwap", 1, 0},
                                           TermCase{"AfterTwoHundredSwaps", 200, 0},
                                           TermCase{"AFifthOfASecondIn", 0, 200}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zt::test
