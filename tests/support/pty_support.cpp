/*
 * Runs a command on a pseudo-terminal of its own and lets a test act as the person at the
 * keyboard: typing, reading the screen, stopping and signalling. The constructor sets up the
 * terminal and forks, and whatever the command prints then gathers in output_ and piped_ as pump()
 * empties the non-blocking descriptors. Nothing reads in the background, so the functions that
 * wait call pump() themselves, lest the command block on a full terminal. How the command ended is
 * kept in end_, filled once by whichever call reaps the child. wait() then drains the terminal,
 * after which the output is complete.
 */
#include "pty_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace zt::test {

namespace {

// Written by the test itself to the terminal after the command has ended:
// output keeps its order, so once it arrives everything before it has too.
constexpr std::string_view kEndMark = "\x1d<end of terminal output>\x1d";

using Clock = std::chrono::steady_clock;

// The reason comes from errno, so call this directly after the failed call, before another one can
// overwrite it.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& args, const PtyOptions& options) {
  int slave = -1;
  char name[256];
  if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) fail("openpty");
  struct termios t;
  if (::tcgetattr(slave, &t) != 0) fail("tcgetattr");
  // Without output processing a newline arrives as the single byte the command wrote, not as CR
  // LF, so tests can compare bytes.
  t.c_oflag &= static_cast<tcflag_t>(~OPOST);
  if (options.echo)
    t.c_lflag |= ECHO;
  else
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
  // By default the interrupt key also discards queued input and output; NOFLSH keeps both.
  if (options.keep_output_at_key) t.c_lflag |= NOFLSH;
  // The settings are read back because tcsetattr succeeds even if only some of the changes were
  // made; initial_ holds what the terminal really has.
  if (::tcsetattr(slave, TCSANOW, &t) != 0 || ::tcgetattr(slave, &initial_) != 0) fail("tcsetattr");
  // The test's own handle, non-blocking; a separate open so that the
  // command's standard streams stay blocking.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) fail("open slave");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);

  std::vector<std::string> all{options.program.empty() ? zt_binary() : options.program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (const auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The environment, made before the fork: the child only execs.
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string variable = entry.substr(0, entry.find('='));
    bool dropped = false;
    // An inherited variable that options.env sets is dropped too, so the command sees one value
    // for it. A name in both lists ends up set.
    for (const auto& n : options.unset_env) dropped = dropped || n == variable;
    for (const auto& set : options.env)
      dropped = dropped || set.substr(0, set.find('=')) == variable;
    if (!dropped) entries.push_back(entry);
  }
  entries.insert(entries.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  // Both ends close at exec, but the copy that dup2 puts on descriptor 1 does not inherit that
  // flag and stays open in the command.
  if (options.stdout_pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  // The child must not throw or return into the test, so a failed step leaves through _exit with
  // its own status: 125 for the terminal, 124 for a redirection, 126 for the directory, 127 for
  // the exec.
  if (pid_ == 0) {
    ::close(master_);
    // New session with the terminal as its controlling terminal and as
    // standard input, output and error.
    if (::login_tty(slave) != 0) ::_exit(125);
    if (!options.stdout_file.empty()) {
      int fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(124);
      ::close(fd);
    }
    if (options.stdout_pipe && ::dup2(out_pipe[1], 1) < 0) ::_exit(124);
    if (!options.stderr_file.empty()) {
      int fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(124);
      ::close(fd);
    }

    // Ignored signals and the signal mask survive an exec, so whatever the test runner set would
    // otherwise change how the command reacts.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // This comes after the redirections, so relative output paths start from the test's directory,
    // while a relative program path starts from the new one.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  if (options.stdout_pipe) {
    ::close(out_pipe[1]);
    pipe_ = out_pipe[0];
    ::fcntl(pipe_, F_SETFL, ::fcntl(pipe_, F_GETFL) | O_NONBLOCK);
  }
  // The descriptor turns readable when the child ends, which lets wait() poll for the end and for
  // output together.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) fail("pidfd_open");
}

PtyProcess::~PtyProcess() {
  // Once the child is reaped its pid may belong to another process, so only an uncollected child
  // is killed.
  if (pid_ > 0 && !end_.ended) {
    ::kill(pid_, SIGKILL);
    int ws;
    ::waitpid(pid_, &ws, 0);
  }
  if (held_) ::tcflow(slave_, TCOON);
  for (int fd : {pipe_, pidfd_, slave_, master_})
    if (fd >= 0) ::close(fd);
}

void PtyProcess::pump(milliseconds timeout) {
  struct pollfd p = {master_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, static_cast<size_t>(n));
  }
  for (ssize_t n; pipe_ >= 0 && (n = ::read(pipe_, buf, sizeof buf)) > 0;)
    piped_.append(buf, static_cast<size_t>(n));
}

bool PtyProcess::wait_for_output(std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    pump(milliseconds(10));
  }
  return true;
}

void PtyProcess::read_for(milliseconds duration) {
  auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) pump(milliseconds(5));
}

void PtyProcess::type(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
    // A full input queue gives EAGAIN. Reading output meanwhile lets a command that is blocked on
    // writing go on and take its input.
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
      pump(milliseconds(1));
      continue;
    }
    if (w < 0) fail("write to terminal");
    done += static_cast<size_t>(w);
  }
}

cc_t PtyProcess::interrupt_char() const { return settings().c_cc[VINTR]; }

void PtyProcess::press_interrupt_key() {
  char c = static_cast<char>(interrupt_char());
  type(std::string_view(&c, 1));
}

struct termios PtyProcess::settings() const {
  struct termios t;
  if (::tcgetattr(slave_, &t) != 0) fail("tcgetattr");
  return t;
}

bool PtyProcess::wait_for_settings(const std::function<bool(const struct termios&)>& condition,
                                   milliseconds timeout) {
  return wait_until(
      [&] {
        pump(milliseconds(0));
        return condition(settings());
      },
      timeout);
}

size_t PtyProcess::unread_input() const {
  struct termios saved = settings();
  struct termios raw = saved;
  // In canonical mode FIONREAD leaves out a line not yet finished, so the mode is off for the
  // count. The saved settings are then written back, so the command must not change them
  // meanwhile.
  raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
  ::tcsetattr(slave_, TCSANOW, &raw);
  int n = 0;
  if (::ioctl(slave_, FIONREAD, &n) != 0) n = -1;
  ::tcsetattr(slave_, TCSANOW, &saved);
  if (n < 0) fail("FIONREAD");
  return static_cast<size_t>(n);
}

void PtyProcess::hold_output() {
  if (::tcflow(slave_, TCOOFF) != 0) fail("tcflow");
  held_ = true;
}

void PtyProcess::release_output() {
  if (::tcflow(slave_, TCOON) != 0) fail("tcflow");
  held_ = false;
}

void PtyProcess::collect(int wstatus) {
  end_.ended = true;
  if (WIFEXITED(wstatus)) end_.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) end_.signal = WTERMSIG(wstatus);
}

bool PtyProcess::running() {
  if (end_.ended) return false;
  int ws;
  pid_t r = ::waitpid(pid_, &ws, WNOHANG);
  if (r == pid_) collect(ws);
  return !end_.ended;
}

bool PtyProcess::stop() {
  if (!running()) return false;
  ::kill(pid_, SIGSTOP);
  int ws;
  // WUNTRACED reports a stop as well as an end, so true means the command has really stopped; if
  // it ended first, that end is collected here.
  if (::waitpid(pid_, &ws, WUNTRACED) != pid_) fail("waitpid");
  if (WIFSTOPPED(ws)) return true;
  collect(ws);
  return false;
}

void PtyProcess::resume() const { ::kill(pid_, SIGCONT); }

void PtyProcess::send_signal(int sig) const { ::kill(pid_, sig); }

void PtyProcess::drain_after_end() {
  // While output is held the mark could never arrive.
  if (held_) release_output();
  // The mark goes out through the test's own handle, behind everything
  // that the command wrote.
  size_t done = 0;
  auto deadline = Clock::now() + kPtyTimeout;
  while (done < kEndMark.size() && Clock::now() < deadline) {
    ssize_t w = ::write(slave_, kEndMark.data() + done, kEndMark.size() - done);
    if (w > 0) done += static_cast<size_t>(w);
    pump(milliseconds(1));
  }
  if (!wait_for_output(kEndMark)) throw std::runtime_error("terminal output did not end");
  output_.erase(output_.rfind(kEndMark), kEndMark.size());
}

PtyEnd PtyProcess::wait(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!end_.ended) {
    struct pollfd p[2] = {{master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    ::poll(p, 2, 10);
    if (p[0].revents & POLLIN) pump(milliseconds(0));
    if (p[1].revents & POLLIN) {
      int ws;
      if (::waitpid(pid_, &ws, 0) == pid_) collect(ws);
    }
    // On a timeout the result has ended still false and the command runs on, so wait() can be
    // called again.
    if (!end_.ended && Clock::now() > deadline) return end_;
  }
  drain_after_end();
  return end_;
}

bool wait_until(const std::function<bool()>& condition, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so it is tried at least once even with a zero
  // timeout.
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

bool signal_pending(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The masks are hexadecimal with signal 1 in the lowest bit: SIGINT, 2, is the value 0x2.
  // Signals pending for the thread and for the whole process are on separate lines, and either
  // counts.
  unsigned long long bit = 1ULL << (sig - 1);
  while (std::getline(in, line)) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
    }
  }
  return false;
}

bool same_settings(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Writes the pid in base 32, highest digit first: 1000 is 31 * 32 + 8, giving "_V8.". The do loop
// gives 0 a digit as well.
std::string temp_base_of(pid_t pid) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  auto v = static_cast<unsigned long>(pid);
  std::string s;
  do {
    s.insert(s.begin(), digits[v % 32]);
    v /= 32;
  } while (v != 0);
  return "_" + s + ".";
}

}  // namespace zt::test
