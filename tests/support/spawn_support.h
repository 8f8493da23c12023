// Starting the built command as a process whose start the test shapes
// (standard descriptors closed or sent to files, SIGINT ignored, a lower
// priority, one processor, a program that runs it such as setpriv), and
// watching what it does meanwhile: which files it holds open, and when a
// file is read.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace zt::test {

struct SpawnOptions {
  std::string cwd;                     // "" = the test's own
  std::vector<std::string> env;        // NAME=VALUE entries added
  std::vector<std::string> unset_env;  // names taken out of the environment
  // A program (looked up in PATH) and its arguments that run the command,
  // e.g. {"setpriv", "--reuid=65534", ...}; the command's path and its
  // arguments follow them.
  std::vector<std::string> prefix;
  std::vector<int> closed;  // of 0, 1 and 2: closed when the command starts
  // Standard output and error: "" = a pipe the test reads, else this file,
  // truncated (as `>`) or appended to (as `>>`). Standard input is
  // /dev/null unless closed.
  std::string stdout_file;
  bool stdout_append = false;
  std::string stderr_file;
  bool stderr_append = false;
  bool ignore_sigint = false;  // SIGINT set to SIG_IGN before the exec
  int nice = 0;                // added to the priority
  int cpu = -1;                // >= 0: run on this processor only
  // Resource limits (RLIMIT_NOFILE, RLIMIT_AS, ...) set, soft and hard, right
  // before the exec, as `ulimit` in a shell would set them; they hold for the
  // prefix's program too.
  std::vector<std::pair<int, rlim_t>> limits;
  int timeout_seconds = 600;  // then killed, which the result shows
};

// The environment entry that sets the readers, or none for the default.
// `workers` "" is the default number.
// Whether the command under test is built with a sanitizer: its runtime
// reserves terabytes of address space at start, so a limit on the address
// space (RLIMIT_AS) keeps it from starting at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kInstrumentedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kInstrumentedBuild = true;
#else
inline constexpr bool kInstrumentedBuild = false;
#endif
#else
inline constexpr bool kInstrumentedBuild = false;
#endif

inline SpawnOptions with_workers(SpawnOptions o, const std::string& workers) {
  if (workers.empty())
    o.unset_env.emplace_back("ZT_WORKERS");
  else
    o.env.push_back("ZT_WORKERS=" + workers);
  return o;
}

// The environment entry under which a command runs on a file system that
// cannot say where a file's holes are (SEEK_DATA and SEEK_HOLE refused):
// it reads a sparse file whole, so that a large one takes long to read and
// costs no disk space.
std::string unreported_holes();

// The name of a test parameter of readers: "DefaultReaders", "ZtWorkers1".
inline std::string readers_test_name(const std::string& workers) {
  return workers.empty() ? std::string("DefaultReaders") : "ZtWorkers" + workers;
}

// A started process; its pipes are read by a thread of their own, so that it
// never blocks on a full pipe while the test watches it.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& command, const SpawnOptions& options);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  // False once the process has ended (it is not reaped here).
  bool running() const;
  // What it has written to the standard output pipe so far.
  std::string output_so_far() const;
  // Waits for the end (killing the process at the timeout) and for its
  // output. Once only.
  ProcessResult wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int timeout_seconds_;
  bool waited_ = false;
  mutable std::mutex text_mutex_;  // the reader appends while the test looks
  std::string out_text_;
  std::string err_text_;
  std::thread reader_;
};

// Starts build/zt with `args` (without the program name).
std::vector<std::string> zt_command(const std::vector<std::string>& args);

// The program and arguments (for SpawnOptions::prefix) that run a command as
// the unprivileged user and group 65534, without supplementary groups.
std::vector<std::string> as_unprivileged_user(uid_t uid = 65534);
// Why the command cannot be run so here ("" when it can): not root, or the
// build is out of that user's reach.
std::string why_not_as_unprivileged_user();

// Waits until the process holds `path` open (as /proc/PID/fd shows); false
// when it ended first or at the timeout.
bool wait_until_open(const Spawned& process, const std::string& path,
                     std::chrono::seconds timeout = std::chrono::seconds(120));

// An inotify watch on one file, set up before the process that is watched
// starts, so that no event is missed.
class FileWatch {
 public:
  FileWatch(const std::string& path, uint32_t events);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  // Waits for the first of the events; false at the timeout or when
  // `process` ended first.
  bool wait(const Spawned& process, std::chrono::seconds timeout = std::chrono::seconds(120));

 private:
  int fd_ = -1;
};

// The path with every symbolic link resolved, as /proc shows it.
std::string real_path(const std::string& path);

// The processors this process may run on.
std::vector<int> allowed_cpus();

// Writes a file of `size` bytes that begins with `head` and is a hole after
// it (reads as zero bytes), so that a large file costs neither time nor
// disk space to make.
void write_sparse(const std::string& path, const std::string& head, uint64_t size);

// Whether the file holds exactly `head`, then zero bytes up to byte
// `zeros_end`, then `tail`; `why` says what differs.
bool holds_head_zeros_tail(const std::string& path, const std::string& head, uint64_t zeros_end,
                           const std::string& tail, std::string* why);

// Where two long texts first differ, with a little of each around it, for
// a failure message that a diff of thousands of lines would bury; "" when
// they are equal.
std::string first_difference(const std::string& got, const std::string& want);

}  // namespace zt::test
