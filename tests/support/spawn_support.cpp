/*
 * Runs a command in a forked child set up from the options, while a thread of the parent gathers
 * its output. The constructor makes the pipes, forks and starts that thread; `wait` polls for the
 * end, reaps the child, joins the thread and only then hands over the texts. Until then `running`
 * looks at the child without reaping it, which lets the waits for an open file or an inotify event
 * stop early when the process ends. The remaining helpers probe for privileges and processors and
 * make, check and compare large files.
 */
#include "spawn_support.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zt::test {

namespace {

using Clock = std::chrono::steady_clock;

// Body of the reader thread: drains both pipes until each reports its end. A descriptor of -1
// counts as closed from the start, and `poll` skips negative entries, so one loop serves two
// pipes, one or none. The descriptors are not closed here; the destructor does that after the
// join.
void read_both(int out, int err, std::mutex* mutex, std::string* out_text, std::string* err_text) {
  bool out_open = out >= 0, err_open = err >= 0;
  char buf[65536];
  while (out_open || err_open) {
    struct pollfd fds[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP may come without POLLIN once the writers are gone; the read that follows then
      // returns 0 and marks the pipe as closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(*mutex);
        (i == 0 ? out_text : err_text)->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR)
        (i == 0 ? out_open : err_open) = false;
    }
  }
}

// In the child: `fd` onto `path`, as `>` or `>>` would; ends the child on failure.
void redirect(int fd, const std::string& path, bool append) {
  int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  int f = ::open(path.c_str(), flags, 0644);
  if (f < 0 || ::dup2(f, fd) < 0) ::_exit(124);
  // When the file was opened on `fd` itself, closing it would undo the redirection.
  if (f != fd) ::close(f);
}

}  // namespace

std::vector<std::string> zt_command(const std::vector<std::string>& args) {
  std::vector<std::string> all{zt_binary()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Failures before the fork, and of the fork, throw. Later ones happen in the child and show only
// as its exit status: 126 for the directory, 124 for input or a redirection, 123 for priority,
// processor or limits, 127 for the exec.
Spawned::Spawned(const std::vector<std::string>& command, const SpawnOptions& options)
    : timeout_seconds_(options.timeout_seconds) {
  std::vector<std::string> all = options.prefix;
  all.insert(all.end(), command.begin(), command.end());
  // The pointers lead into the strings of `all`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto closes = [&](int fd) {
    return std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end();
  };

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  const bool out_piped = options.stdout_file.empty() && !closes(1);
  const bool err_piped = options.stderr_file.empty() && !closes(2);
  // Close-on-exec keeps the original pipe ends out of the command; the copies that `dup2` puts on
  // 1 and 2 do not inherit the flag.
  if ((out_piped && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (err_piped && ::pipe2(err_pipe, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setsid();  // no controlling terminal, as in CI
    // Comes before the redirections, so relative output paths are taken from the new directory.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(124);
    if (in != 0) ::close(in);
    if (out_piped) ::dup2(out_pipe[1], 1);
    if (err_piped) ::dup2(err_pipe[1], 2);
    if (!options.stdout_file.empty()) redirect(1, options.stdout_file, options.stdout_append);
    if (!options.stderr_file.empty()) redirect(2, options.stderr_file, options.stderr_append);
    // Closing comes after all the opens, since an earlier gap among 0, 1 and 2 would be filled by
    // the next file opened.
    for (int fd : options.closed) ::close(fd);
    for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
    for (const auto& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
    // Ignored signals and the signal mask survive an exec, so both are reset here to keep the test
    // runner's own state from reaching the command.
    for (int sig : {SIGINT, SIGPIPE}) ::signal(sig, SIG_DFL);
    if (options.ignore_sigint) ::signal(SIGINT, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.nice != 0) {
      // -1 is also a valid new priority, so only `errno` tells a failure.
      errno = 0;
      if (::nice(options.nice) == -1 && errno != 0) ::_exit(123);
    }
    if (options.cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(options.cpu, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(123);
    }
    // Set last, so that a small limit, say on open files, does not hinder the steps above.
    for (const auto& [resource, value] : options.limits) {
      const struct rlimit limit = {value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(123);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // The parent has to drop its write ends, or the reader would never see the end of the pipes.
  if (out_piped) {
    ::close(out_pipe[1]);
    out_ = out_pipe[0];
  }
  if (err_piped) {
    ::close(err_pipe[1]);
    err_ = err_pipe[0];
  }
  reader_ = std::thread(read_both, out_, err_, &text_mutex_, &out_text_, &err_text_);
}

// A process that was never waited for is killed and reaped here. The thread is joined before its
// descriptors are closed, as it may still be reading from them.
Spawned::~Spawned() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    int ws;
    ::waitpid(pid_, &ws, 0);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : {out_, err_})
    if (fd >= 0) ::close(fd);
}

std::string Spawned::output_so_far() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return out_text_;
}

bool Spawned::running() const {
  if (waited_) return false;
  siginfo_t info{};
  // WNOWAIT leaves the ended process as a zombie, so its status remains for `wait` and its id
  // cannot be reused meanwhile. With WNOHANG a process that still runs leaves `si_pid` at 0.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  return info.si_pid == 0;
}

// After a timeout the result carries the SIGKILL as its signal and a note at the end of the error
// text.
ProcessResult Spawned::wait() {
  ProcessResult r;
  if (waited_) throw std::logic_error("waited for twice");
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds_);
  bool killed = false;
  while (running()) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int wstatus = 0;
  ::waitpid(pid_, &wstatus, 0);
  waited_ = true;
  // A process it started may still hold the pipes: the reader ends when
  // they all close.
  reader_.join();
  // No lock is needed for the moves, as the reader has been joined.
  r.out = std::move(out_text_);
  r.err = std::move(err_text_);
  if (killed) r.err += "\n[killed by the test after " + std::to_string(timeout_seconds_) + " s]\n";
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  return r;
}

std::vector<std::string> as_unprivileged_user(uid_t uid) {
  const std::string id = std::to_string(uid);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

// Tries it for real: a run of the command under the prefix must end with 0, otherwise its status
// and error text become the reason.
std::string why_not_as_unprivileged_user() {
  if (::geteuid() != 0) return "only root may run the command as another user";
  // Without arguments and without a terminal the command shows its usage
  // screen and ends with 0.
  SpawnOptions o;
  o.prefix = as_unprivileged_user();
  Spawned probe(zt_command({}), o);
  ProcessResult r = probe.wait();
  if (r.status == 0) return "";
  return "user 65534 cannot run " + zt_binary() + " (status " + std::to_string(r.status) +
         "): " + r.err;
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    throw std::runtime_error("realpath " + path + ": " + std::strerror(errno));
  return buf;
}

bool wait_until_open(const Spawned& process, const std::string& path,
                     std::chrono::seconds timeout) {
  // The links in /proc show resolved paths, so the wanted one is resolved too. This throws when
  // the file does not exist yet.
  const std::string want = real_path(path);
  const std::string fds = "/proc/" + std::to_string(process.pid()) + "/fd/";
  const auto deadline = Clock::now() + timeout;
  while (process.running() && Clock::now() < deadline) {
    for (const auto& n : list_dir(fds)) {
      char target[PATH_MAX];
      ssize_t len = ::readlink((fds + n).c_str(), target, sizeof target);
      // A descriptor closed since the listing makes `readlink` fail and is passed over. The length
      // is needed because `readlink` adds no terminating zero.
      if (len > 0 && std::string(target, static_cast<size_t>(len)) == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

FileWatch::FileWatch(const std::string& path, uint32_t events) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), events) < 0)
    throw std::runtime_error("inotify on " + path + ": " + std::strerror(errno));
}

FileWatch::~FileWatch() { ::close(fd_); }

bool FileWatch::wait(const Spawned& process, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    struct pollfd p = {fd_, POLLIN, 0};
    // The short poll lets the loop notice the end of the process within milliseconds.
    if (::poll(&p, 1, 2) > 0) {
      alignas(struct inotify_event) char buf[4096];
      // The events are not examined, as the watch only asks for the wanted ones. One read can take
      // several queued events, which a later call will not see again.
      if (::read(fd_, buf, sizeof buf) > 0) return true;
    }
    if (!process.running()) return false;
  }
  return false;
}

// Empty when the affinity mask cannot be read.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

// Meant for `SpawnOptions::env`, where it replaces an LD_PRELOAD that the test itself was started
// with.
std::string unreported_holes() { return std::string("LD_PRELOAD=") + ZT_UNREPORTED_HOLES; }

void write_sparse(const std::string& path, const std::string& head, uint64_t size) {
  write_file(path, head);
  // Growing a file with `truncate` adds the hole; a `size` below the length of `head` would cut
  // the head short.
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0)
    throw std::runtime_error("truncate " + path + ": " + std::strerror(errno));
}

// Expects `zeros_end` to be no less than the length of `head`. With "ab", 10 and "z" the file must
// have 11 bytes: 0 and 1 from the head, 2 to 9 zero, and byte 10 is `tail[0]`.
bool holds_head_zeros_tail(const std::string& path, const std::string& head, uint64_t zeros_end,
                           const std::string& tail, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buf(size_t{1} << 20);
  const std::vector<char> zeros(buf.size(), '\0');
  const uint64_t size = zeros_end + tail.size();
  // The byte the file must hold at `at`, outside the run of zeros.
  auto want = [&](uint64_t at) { return at < head.size() ? head[at] : tail[at - zeros_end]; };
  uint64_t at = 0;
  bool same = true;
  for (ssize_t n; same && (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    const auto got = static_cast<size_t>(n);
    size_t j = 0;
    while (same && j < got) {
      const uint64_t pos = at + j;
      if (pos >= head.size() && pos < zeros_end) {
        // Compare the zeros block-wise, up to the end of the run or the read.
        const size_t run = static_cast<size_t>(std::min<uint64_t>(got - j, zeros_end - pos));
        if (std::memcmp(buf.data() + j, zeros.data(), run) != 0) {
          *why = "a byte that must be zero, in the " + std::to_string(run) + " from " +
                 std::to_string(pos) + ", is not";
          same = false;
        }
        j += run;
      } else if (pos >= size || buf[j] != want(pos)) {
        *why = pos >= size ? "longer than " + std::to_string(size) + " bytes"
                           : "byte " + std::to_string(pos) + " differs";
        same = false;
      } else {
        ++j;
      }
    }
    at += got;
  }
  ::close(fd);
  // Catches a file that ends too early, and a read error midway, which ends the loop in the same
  // way.
  if (same && at != size) {
    *why = std::to_string(at) + " bytes, not " + std::to_string(size);
    same = false;
  }
  return same;
}

std::string first_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  // The excerpt starts up to 60 bytes before the difference and is at most 160 long: for a
  // difference at 1000 it covers 940 to 1099. When one text is the beginning of the other, `at` is
  // the shorter length.
  const size_t from = at < 60 ? 0 : at - 60;
  auto around = [&](const std::string& s) {
    std::string shown;
    for (char c : s.substr(std::min(from, s.size()), 160)) {
      // Line breaks are spelled out and other control characters replaced, so each excerpt stays
      // on one line of the message.
      if (c == '\n')
        shown += "\\n";
      else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        shown += '?';
      else
        shown += c;
    }
    return shown;
  };
  return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) +
         " (wanted " + std::to_string(want.size()) + "):\n   got: ..." + around(got) +
         "\n  want: ..." + around(want);
}

}  // namespace zt::test
