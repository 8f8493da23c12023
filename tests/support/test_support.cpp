/*
 * Makes scratch trees for tests, asks the file system and /proc what they hold, and runs the
 * commands under test. run_zt and run_zt_preview put a binary's path before the arguments and go
 * through run_process, which forks, collects both output streams and reaps the child. run_in and
 * preview_in instead call the command's code in the test process, and inside() moves that process
 * into the wanted directory and back. Since the current directory belongs to the whole process,
 * two such calls must not overlap in different threads. Helpers that make or read files throw
 * std::runtime_error when they cannot, while list_dir and the /proc counters answer empty or zero.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/preview_app.h"
#include "oracles.h"

namespace zt::test {

// An empty TMPDIR counts as unset. mkdtemp writes the generated name over the X's in place, so it
// gets a writable, null-terminated copy of the template.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zt-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

// lstat keeps a symbolic link from being followed: the link itself is unlinked and its target
// stays. A directory first gets mode 0700, since a test may have taken away the rights needed to
// list and empty it. A missing path is a no-op, and failures are not reported.
void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    const std::string in_dir = path + "/";
    // list_dir has closed its directory stream before the recursion starts, so a deep tree does
    // not hold one descriptor per level.
    for (const auto& n : list_dir(path)) remove_tree(in_dir + n);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// `block` must not be 0, or the loop would never advance. With 4096 and 10000 bytes the steps
// start at 0, 4096 and 8192, the last one 1808 bytes long.
void write_with_holes(const std::string& path, const std::string& bytes, size_t block) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("create " + path + ": " + std::strerror(errno));
  // Setting the full size first makes each skipped block read back as zeros, and keeps the length
  // right when the last block is skipped.
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  for (size_t at = 0; ok && at < bytes.size(); at += block) {
    const size_t n = std::min(block, bytes.size() - at);
    const char* p = bytes.data() + at;
    if (std::all_of(p, p + n, [](char c) { return c == 0; })) continue;
    ok = ::pwrite(fd, p, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }
  ::close(fd);
  if (!ok) throw std::runtime_error("write " + path + ": " + std::strerror(errno));
}

Ranges stored_ranges(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  Ranges ranges;
  for (off_t at = 0;;) {
    const off_t start = ::lseek(fd, at, SEEK_DATA);
    // SEEK_DATA fails once no data lies at or after `at`, which is the normal way out. An empty
    // file, or one that is all hole, therefore gives no ranges.
    if (start < 0) break;
    // The end of the file counts as a hole, so data that runs up to it gives a range ending at the
    // file size.
    const off_t end = ::lseek(fd, start, SEEK_HOLE);
    if (end <= start) break;
    ranges.emplace_back(start, end);
    at = end;
  }
  ::close(fd);
  return ranges;
}

bool reports_holes(const std::string& dir) {
  const std::string path = dir + "/.holes-probe";
  // 1 << 20 is 256 blocks of 4096, all skipped, so only the single "x" at offset 1048576 is
  // written. Where holes are not reported, the first range starts at 0 instead.
  write_with_holes(path, std::string(1 << 20, '\0') + "x");
  const Ranges ranges = stored_ranges(path);
  ::unlink(path.c_str());
  return !ranges.empty() && ranges.front().first > 0;
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
  // The file starts as 0600 and gets `mode` through fchmod after the last write. That way the
  // umask does not alter the mode, and a read-only one such as 0444 does not get in the way of
  // writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`.
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(w);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  // For an empty file this sets the fail bit on `ss`, which does no harm: str() still gives "".
  ss << in.rdbuf();
  return ss.str();
}

// lstat makes a dangling symbolic link count as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks the same to the caller as an empty one.
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string link_target(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return "";
  // readlink adds no terminator, so its return value is the only sign of where the target ends.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

size_t unnamed_files_of(const std::string& proc, const std::string& real_dir) {
  // An unnamed file shows as "<dir>/#<inode> (deleted)".
  const std::string head = real_dir + "/#";
  const std::string tail = " (deleted)";
  size_t n = 0;
  DIR* d = ::opendir((proc + "/fd").c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string target = link_target(proc + "/fd/" + e->d_name);
    // With "/tmp/d" as the directory, "/tmp/d/#12 (deleted)" counts. "/tmp/d/work (deleted)", a
    // named file since removed, does not, and neither does an entry in a subdirectory.
    if (target.starts_with(head) && target.ends_with(tail) &&
        target.find('/', head.size()) == std::string::npos)
      ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

size_t unnamed_files_open(pid_t pid, const std::string& dir) {
  // Links under /proc show resolved paths, so `dir` must be resolved too before the text is
  // compared.
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return 0;
  const std::string real_dir = resolved;
  std::free(resolved);
  if (pid != 0) return unnamed_files_of("/proc/" + std::to_string(pid), real_dir);
  size_t n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string proc = std::string("/proc/") + e->d_name;
    // A process that has ended, or whose links may not be read, gives "" here, which never equals
    // an absolute path, so it is passed over.
    if (link_target(proc + "/cwd") == real_dir) n += unnamed_files_of(proc, real_dir);
  }
  ::closedir(d);
  return n;
}

bool makes_unnamed_files(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // The refusals a run takes for "no such files here"; any other failure is
  // the run's to report, not a way of working.
  return errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL;
}

bool exchanges_names(const std::string& dir) {
  const std::string a = dir + "/.exchange-probe-a";
  const std::string b = dir + "/.exchange-probe-b";
  write_file(a, "a");
  write_file(b, "b");
  // An exchange needs both names to exist, hence the two files. Both names are there afterwards
  // whether or not it worked, so the same two unlinks clean up.
  const bool traded = ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                                2u /* RENAME_EXCHANGE */) == 0;
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return traded;
}

// The count includes the descriptor list_dir opens to read the directory, so compare two counts
// rather than rely on one.
size_t open_descriptors() { return list_dir("/proc/self/fd").size(); }

std::string replace_all(const std::string& s, const std::string& from, const std::string& to) {
  return naive_replace_all(s, from, to).bytes;
}

std::string git_program() {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Empty entries are skipped. For "/a::/b" the entries start at 0, 3 and 4; the one at 3 is
  // empty, and after "/b" `i` is 7, past the size of 6, which ends the loop.
  for (size_t i = 0; i <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', i), dirs.size());
    std::string candidate = dirs.substr(i, end - i);
    candidate += "/git";
    if (end > i && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = end + 1;
  }
  return "";
}

std::string zt_binary() { return ZT_BINARY; }
std::string zt_preview_binary() { return ZT_PREVIEW_BINARY; }

namespace {
// Reads once, at most 65536 bytes. End of file and errors both add nothing, which run_process
// takes as the end of the stream.
void drain(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
}
}  // namespace

// args[0] must be there and be a path, because execv does not search PATH. A child that cannot
// enter `cwd` exits with 126, and one that cannot start the program with 127.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends themselves out of the program; the copies dup2 makes on 1 and 2
  // do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.new_session) ::setsid();
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    // putenv keeps the pointer and not a copy; the strings in `options` last until execv replaces
    // the process.
    for (const auto& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // A pipe reports its end only when every write end is closed, which is why the parent has just
  // closed its own.
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    // Both pipes are watched together, so a child filling one is not stuck while the parent waits
    // on the other. The 200 ms limit lets the deadline be checked even when the child is silent.
    int ready = ::poll(fds, 2, 200);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::string& into = i == 0 ? r.out : r.err;
      size_t before = into.size();
      drain(fds[i].fd, into);
      if (into.size() == before) (i == 0 ? out_open : err_open) = false;
    }
    // A run past its deadline shows up as `signal` SIGKILL with `status` still -1, along with the
    // output read so far.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  return r;
}

ProcessResult run_zt(const std::vector<std::string>& args, const std::string& cwd,
                     const ProcessOptions& options) {
  std::vector<std::string> all{zt_binary()};
  all.insert(all.end(), args.begin(), args.end());
  // The `cwd` argument replaces whatever `options.cwd` held.
  ProcessOptions o = options;
  o.cwd = cwd;
  return run_process(all, o);
}

ProcessResult run_zt_preview(const std::vector<std::string>& args, const std::string& cwd,
                             const ProcessOptions& options) {
  std::vector<std::string> all{zt_preview_binary()};
  all.insert(all.end(), args.begin(), args.end());
  ProcessOptions o = options;
  o.cwd = cwd;
  return run_process(all, o);
}

DirectoryRef open_directory(platform::FileSystem& fs, const std::string& path) {
  int fd = fs.open_directory(platform::kCurrentDirectory, path.empty() ? "." : path.c_str(), true);
  if (fd < 0) throw std::runtime_error("cannot open the directory " + path);
  platform::FileInfo info;
  if (fs.fstat(fd, &info) != 0) throw std::runtime_error("cannot fstat the directory " + path);
  return std::make_shared<const Directory>(fs, fd, path, info);
}

unsigned test_workers() {
  const char* setting = std::getenv("ZT_TEST_WORKERS");
  if (setting == nullptr) return 1;
  char* end = nullptr;
  const unsigned long n = std::strtoul(setting, &end, 10);
  // "4" gives 4, while "4x", "0" and an empty setting give 1.
  return *end == '\0' && n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {
// Runs `body` inside `cwd`, and goes back to the test's own directory.
template <typename Body>
auto inside(const std::string& cwd, Body body) {
  char old[4096];
  if (::getcwd(old, sizeof old) == nullptr) throw std::runtime_error("getcwd failed");
  if (::chdir(cwd.c_str()) != 0) throw std::runtime_error("chdir failed: " + cwd);
  // The result is held while the directory is restored, so `body` must return a value.
  auto result = body();
  if (::chdir(old) != 0) throw std::runtime_error("chdir back failed");
  return result;
}
}  // namespace

cli::Outcome run_in(const std::string& cwd, platform::FaultyPlatform& platform,
                    const std::vector<std::string>& args, size_t block_size, unsigned workers,
                    const WalkSharing& sharing) {
  std::vector<std::string> all{"zt"};
  all.insert(all.end(), args.begin(), args.end());
  return inside(cwd, [&] {
    return cli::run_command(platform, all, block_size, workers == 0 ? test_workers() : workers,
                            sharing);
  });
}

int preview_in(const std::string& cwd, platform::FaultyPlatform& platform,
               const std::vector<std::string>& args, size_t block_size, unsigned workers,
               const WalkSharing& sharing) {
  std::vector<std::string> all{"zt-preview"};
  all.insert(all.end(), args.begin(), args.end());
  return inside(cwd, [&] {
    return cli::run_preview(platform, all, block_size, workers == 0 ? test_workers() : workers,
                            sharing);
  });
}

std::vector<std::string> git_command(const std::string& git, const std::vector<std::string>& args) {
  // The -c settings must stand before the subcommand, so `args` begins with it: {"init"} gives ten
  // strings, the last being "init". They hold for this one call and write nothing to a
  // configuration file.
  std::vector<std::string> argv = {git,
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@example.org",
                                   "-c",
                                   "protocol.file.allow=always",
                                   "-c",
                                   "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace zt::test
