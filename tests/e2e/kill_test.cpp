// The command killed outright (SIGKILL) at random moments over many runs: at
// every moment each file must be present under its own name with either its
// complete old bytes or its complete new bytes, and the only other names left
// behind are the killed process's own work and backup names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "run/limits.h"
#include "test_support.h"

namespace zt::test {
namespace {

std::string base32(long v) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string s;
  do {
    s.push_back(digits[v % 32]);
    v /= 32;
  } while (v != 0);
  return std::string(s.rbegin(), s.rend());
}

// "_" + the process id in base 32 + "." + three letters.
bool is_own_temp_name(const std::string& name, pid_t pid) {
  std::string base(1, '_');
  base += base32(pid);
  base += '.';
  if (name.size() != base.size() + 3 || name.compare(0, base.size(), base) != 0) return false;
  for (size_t i = base.size(); i < name.size(); ++i)
    if (name[i] < 'A' || name[i] > 'Z') return false;
  return true;
}

// Starts build's zt in `dir`; output to /dev/null, no terminal.
pid_t start_zt(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{zt_binary()};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// How many work files one kill may leave. Without a name a work file is in
// the directory only from the start of its swap, and one swap runs at a
// time, with readers and with one. Where the file system cannot make it so,
// each has its name from its start: one at a time serially; with syncs that
// overlap, as many as may be made durable at once.
size_t work_files_a_kill_may_leave(const std::string& dir) {
  if (makes_unnamed_files(dir)) return 1;
  const char* workers = std::getenv("ZT_WORKERS");
  return workers != nullptr && std::string(workers) == "1" ? 1 : kMostWorkFiles;
}

// How many generated names one kill may leave in all: with unnamed work
// files and the exchange, the one name of the file in its swap, which holds
// its new content before the names trade and its old after. Else the work
// files above and, during a swap, a backup beside them.
size_t generated_names_a_kill_may_leave(const std::string& dir) {
  if (makes_unnamed_files(dir) && exchanges_names(dir)) return 1;
  return work_files_a_kill_may_leave(dir) + 1;
}

// True when the child had already ended before the kill.
bool kill_after(pid_t pid, std::chrono::microseconds delay, int* wstatus) {
  struct timespec ts {
    static_cast<time_t>(delay.count() / 1000000), static_cast<long>(delay.count() % 1000000) * 1000
  };
  ::nanosleep(&ts, nullptr);
  bool ended = ::waitpid(pid, wstatus, WNOHANG) == pid;
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, wstatus, 0);
  }
  return ended;
}

TEST(KilledAtRandomMoments, EveryFileKeepsCompleteOldOrNewBytes) {
  unsigned seed = 20261222;
  if (const char* s = std::getenv("ZT_KILL_SEED"))
    seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  const std::string tokens[2] = {"<old-token>", "NEW"};

  TempDir dir;
  std::map<std::string, std::string> files;  // name -> current bytes
  auto random_bytes = [&](size_t n, bool with_tokens) {
    std::string s;
    s.reserve(n + 64);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> gap(0, 3000);
    size_t next = with_tokens ? static_cast<size_t>(gap(rng)) : n;
    while (s.size() < n) {
      if (s.size() == next) {
        s += tokens[0];
        next = s.size() + static_cast<size_t>(gap(rng));
      } else {
        s += static_cast<char>(byte(rng) % 64 + 32);  // no '<', so no stray token
        if (s.back() == '<' || s.back() == 'N') s.back() = '.';
      }
    }
    return s;
  };
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.dat", i);
    size_t size;
    if (i % 50 == 7)
      size = 8u << 20;  // large enough that a kill lands in its copy
    else if (i % 10 == 3)
      size = 256u << 10;
    else
      size = static_cast<size_t>(std::uniform_int_distribution<int>(0, 8192)(rng));
    bool with_tokens = i % 3 != 0;
    files[name] = random_bytes(size, with_tokens);
    write_file(dir / name, files[name]);
  }

  // Two runs to their end (there and back), timed to know how long a run
  // takes: the kills below fall within the shorter of the two.
  std::chrono::microseconds full = std::chrono::hours(1);
  for (int i = 0; i < 2; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_zt({tokens[i], tokens[1 - i], "*.dat"}, dir.path());
    full = std::min(full, std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - t0));
    ASSERT_EQ(r.status, 0) << r.out;
    for (auto& [name, bytes] : files) {
      bytes = replace_all(bytes, tokens[i], tokens[1 - i]);
      ASSERT_EQ(read_file(dir / name), bytes) << name;
    }
    ASSERT_EQ(list_dir(dir.path()).size(), files.size());
  }

  const size_t most_left = work_files_a_kill_may_leave(dir.path());
  const size_t most_names = generated_names_a_kill_may_leave(dir.path());
  size_t most_names_left = 0;
  const int runs = 100;
  long checked = 0, ended_first = 0, partial_work_files = 0, backups_left = 0, mixed = 0;
  size_t most_work_files_left = 0;
  // The delays are drawn up to a bound that follows how long runs take now:
  // a run that ends before its kill shortens it, a killed run lengthens it a
  // little, so that the kills keep landing inside runs on a loaded machine.
  long bound = full.count();
  for (int run = 0; run < runs; ++run) {
    std::uniform_int_distribution<long> delay(0, bound);
    // Back and forth, so that every run has occurrences to replace.
    const std::string& from = tokens[run % 2];
    const std::string& to = tokens[(run + 1) % 2];
    int wstatus = 0;
    pid_t pid = start_zt(dir.path(), {from, to, "*.dat"});
    ASSERT_GT(pid, 0);
    if (kill_after(pid, std::chrono::microseconds(delay(rng)), &wstatus)) {
      ++ended_first;
      EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "run " << run;
      bound = std::max(1000L, bound * 3 / 4);
    } else {
      bound = std::min(2 * full.count(), bound * 21 / 20);
    }

    std::map<std::string, std::string> new_of;
    for (const auto& [name, old_bytes] : files) new_of[name] = replace_all(old_bytes, from, to);
    int changed = 0, unchanged = 0;
    size_t work_files = 0, names = 0;
    for (const auto& name : list_dir(dir.path())) {
      if (files.count(name)) continue;
      ASSERT_TRUE(is_own_temp_name(name, pid)) << "run " << run << ": stray name " << name;
      ++names;
      std::string left = read_file(dir / name);
      // A work file holds a start of some file's new bytes; a backup, some
      // file's complete old bytes.
      bool known = false;
      for (const auto& [fname, old_bytes] : files) {
        const std::string& new_bytes = new_of[fname];
        if (left == old_bytes && new_bytes != old_bytes) {
          ++backups_left;
          known = true;
          break;
        }
        if (left.size() <= new_bytes.size() && new_bytes.compare(0, left.size(), left) == 0 &&
            new_bytes != old_bytes) {
          if (left.size() < new_bytes.size()) ++partial_work_files;
          ++work_files;
          known = true;
          break;
        }
      }
      EXPECT_TRUE(known) << "run " << run << ": " << name << " (" << left.size()
                         << " bytes) is neither a work file nor a backup";
      ::unlink((dir / name).c_str());
    }
    EXPECT_LE(work_files, most_left) << "run " << run;
    EXPECT_LE(names, most_names) << "run " << run;
    most_names_left = std::max(most_names_left, names);
    most_work_files_left = std::max(most_work_files_left, work_files);
    for (auto& [name, old_bytes] : files) {
      ASSERT_TRUE(file_exists(dir / name)) << "run " << run << ": " << name << " is gone";
      std::string got = read_file(dir / name);
      const std::string& new_bytes = new_of[name];
      ++checked;
      if (new_bytes == old_bytes) {
        ASSERT_EQ(got, old_bytes) << "run " << run << ": " << name;
        continue;
      }
      if (got == new_bytes)
        ++changed;
      else if (got == old_bytes)
        ++unchanged;
      else
        FAIL() << "run " << run << ": " << name << " holds " << got.size()
               << " bytes, neither its old " << old_bytes.size() << " nor its new "
               << new_bytes.size();
      old_bytes = got;
    }
    if (changed > 0 && unchanged > 0) ++mixed;
  }
  std::printf(
      "kill test (seed %u): %d runs, %ld files checked; a full run takes %ld us; %ld runs ended "
      "before the kill, %ld were killed with some files changed and others not, %ld work files "
      "cut short and %ld backups were left, at most %zu work files and %zu generated names after "
      "one kill\n",
      seed, runs, checked, static_cast<long>(full.count()), ended_first, mixed, partial_work_files,
      backups_left, most_work_files_left, most_names_left);
  // If hardly any kill landed inside a run, the moments above were not covered.
  EXPECT_LT(ended_first, runs / 2);
}

}  // namespace
}  // namespace zt::test
