// Running the built command under a pseudo-terminal that is its controlling
// terminal and its standard input, output and error, so that tests can type
// keys, press the interrupt key the way a user does (the terminal's own
// interrupt character, turned into SIGINT by the line discipline), and read
// the terminal's settings afterwards.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zt::test {

using std::chrono::milliseconds;

// How long any single wait of a terminal test may take before it fails.
inline constexpr milliseconds kPtyTimeout{15000};

struct PtyOptions {
  std::string cwd;            // "" = the test's own
  bool echo = true;           // the terminal echoes typed keys (ECHO)
  std::string stdout_file;    // "" = standard output is the terminal too
  bool stdout_pipe = false;   // standard output is a pipe that the test reads
  std::string stderr_file{};  // "" = standard error is the terminal too
  std::string program{};      // "" = build's zt
  // NAME=VALUE entries put into the environment, and names taken out.
  std::vector<std::string> env{};
  std::vector<std::string> unset_env{};
  // The interrupt key leaves the output that the test has not read yet
  // (NOFLSH); by default the terminal discards it, as a user's does.
  bool keep_output_at_key = false;
};

// The environment entry that sets the readers, or none for the default.
// `workers` "" is the default number.
inline PtyOptions with_workers(PtyOptions o, const std::string& workers) {
  if (workers.empty())
    o.unset_env.emplace_back("ZT_WORKERS");
  else
    o.env.push_back("ZT_WORKERS=" + workers);
  return o;
}

struct PtyEnd {
  bool ended = false;  // false: still running when the wait timed out
  int status = -1;     // exit status, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it, or 0
};

class PtyProcess {
 public:
  // Starts build's zt (or `program`) with `args` (without the program
  // name). The terminal
  // passes output bytes through unchanged (no OPOST), so what the command
  // writes can be compared byte for byte.
  explicit PtyProcess(const std::vector<std::string>& args, const PtyOptions& options = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything read from the terminal so far.
  const std::string& output() const { return output_; }
  // With `stdout_pipe`: everything read from that pipe (whole once `wait`
  // has seen the end).
  const std::string& piped_output() const { return piped_; }
  // Reads until `text` is part of the output; false on timeout.
  bool wait_for_output(std::string_view text, milliseconds timeout = kPtyTimeout);
  // Keeps reading for `duration`: only for showing that something does not
  // happen within it.
  void read_for(milliseconds duration);

  // Types bytes at the terminal, in one write.
  void type(std::string_view bytes);
  // The terminal's interrupt character (VINTR), as the settings hold it.
  cc_t interrupt_char() const;
  void press_interrupt_key();

  // The terminal's settings as they are now, and as they were set up before
  // the command started.
  struct termios settings() const;
  const struct termios& initial_settings() const { return initial_; }
  // Waits until the settings satisfy `condition`; false on timeout.
  bool wait_for_settings(const std::function<bool(const struct termios&)>& condition,
                         milliseconds timeout = kPtyTimeout);
  // Bytes typed at the terminal and not read by anyone (counted with
  // canonical mode off for a moment, since canonical mode counts whole lines
  // only). Meant for after the command has ended.
  size_t unread_input() const;

  // Stops the terminal's output (as a flow-control stop that neither the
  // interrupt key nor a typed start character lifts): every later write of
  // the command blocks until `release_output`.
  void hold_output();
  void release_output();

  bool running();
  // SIGSTOP, and waits until the process is stopped; false if it ended first.
  bool stop();
  void resume() const;
  void send_signal(int sig) const;

  // Waits for the end of the process, reading its output meanwhile; then
  // reads whatever it wrote before it ended.
  PtyEnd wait(milliseconds timeout = kPtyTimeout);

 private:
  // Reads what the terminal has, waiting up to `timeout` for the first byte.
  void pump(milliseconds timeout);
  void collect(int wstatus);
  void drain_after_end();

  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;  // the test's own handle on the terminal
  int pidfd_ = -1;
  int pipe_ = -1;  // the read end of standard output with `stdout_pipe`
  bool held_ = false;
  struct termios initial_ {};
  PtyEnd end_;
  std::string output_;
  std::string piped_;
};

// Polls `condition` every millisecond until it holds; false on timeout.
bool wait_until(const std::function<bool()>& condition, milliseconds timeout = kPtyTimeout);

// Whether `sig` is pending for the process (its own or its thread's set).
bool signal_pending(pid_t pid, int sig);

// The settings that matter for a comparison, equal when they all are.
bool same_settings(const struct termios& a, const struct termios& b);

// The generated-name base of a process: "_" + the process id in base 32 + ".".
std::string temp_base_of(pid_t pid);

}  // namespace zt::test
