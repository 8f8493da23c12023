#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/platform.h"

extern char** environ;

namespace zt::platform {

static_assert(kCurrentDirectory == AT_FDCWD);

bool FileInfo::is_regular() const { return S_ISREG(mode); }
bool FileInfo::is_directory() const { return S_ISDIR(mode); }

bool FileInfo::same_content(const FileInfo& other) const {
  return same_file(other) && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec;
}

bool FileInfo::same_version(const FileInfo& other) const {
  return same_file(other) && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec && ctime.tv_sec == other.ctime.tv_sec &&
         ctime.tv_nsec == other.ctime.tv_nsec;
}

namespace {

// Set by the handler and read by every thread that asks for the key: an
// atomic that needs no lock, which a handler may store to.
std::atomic<int> g_interrupt{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_interrupt(int) { g_interrupt.store(1); }

// Held while the main thread lets a held-off interrupt in, and while another
// thread asks whether one came: the key is then either still pending or
// already recorded, never half taken.
std::mutex g_interrupt_taken;

void fill(const struct stat& st, FileInfo* info) {
  info->mode = st.st_mode;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->dev = st.st_dev;
  info->ino = st.st_ino;
  info->size = st.st_size;
  info->blocks = st.st_blocks;
  info->mtime = st.st_mtim;
  info->ctime = st.st_ctim;
}

// The terminal of a key wait in progress, for a signal that ends the
// process meanwhile.
volatile sig_atomic_t g_key_fd = -1;
struct termios g_key_saved;

// SIGTERM, SIGHUP or SIGQUIT during the key wait: not caught (no lines, the
// process still ends by the signal), but the terminal is put back first, so
// that it is not left without echo. Installed with SA_RESETHAND|SA_NODEFER,
// so that raising it again takes the default action at once.
void on_end_in_key_wait(int sig) {
  int fd = g_key_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_key_saved);
  ::raise(sig);
}

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

sigset_t swap_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

// Reads and drops what follows the first byte of a key: the rest of an arrow
// or function key's escape sequence, or of a multi-byte character. Those bytes
// arrive together with the first, or within a few milliseconds over a remote
// terminal.
void drain_key(int fd) {
  unsigned char junk[64];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, 40);
    if (r <= 0 || !(p.revents & POLLIN)) return;
    if (::read(fd, junk, sizeof junk) <= 0) return;
  }
}

// SIGTERM, SIGHUP and SIGQUIT put the terminal back before they end the
// process, while a key wait has it without echo. Only a default action is
// wrapped: an ignored signal stays ignored.
class EndSignalsInKeyWait {
 public:
  EndSignalsInKeyWait() {
    for (int i = 0; i < 3; ++i) {
      if (::sigaction(kEndSignals[i], nullptr, &before_[i]) != 0 ||
          before_[i].sa_handler != SIG_DFL)
        continue;
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = on_end_in_key_wait;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
      replaced_[i] = ::sigaction(kEndSignals[i], &sa, nullptr) == 0;
    }
  }
  void restore() {
    for (int i = 0; i < 3; ++i)
      if (replaced_[i]) ::sigaction(kEndSignals[i], &before_[i], nullptr);
  }

 private:
  struct sigaction before_[3];
  bool replaced_[3] = {false, false, false};
};

// Waits for one key at the terminal `fd` and drops the rest of its sequence.
KeyResult read_one_key(int fd) {
  for (;;) {
    if (g_interrupt.load() != 0) return KeyResult::interrupted;
    // Poll in short steps: an interrupt that lands between the check above
    // and a blocking read would otherwise go unseen until a key comes.
    struct pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return KeyResult::key;
    unsigned char c;
    ssize_t r = ::read(fd, &c, 1);
    if (r == 1) {
      drain_key(fd);
      return KeyResult::key;
    }
    if (r < 0 && errno == EINTR) continue;  // the loop head sees an interrupt
    // End of input or a dead terminal: nothing more to wait for.
    return KeyResult::key;
  }
}

// All n bytes, or -1 once a write fails.
ssize_t write_all(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

// Opens `path` one component at a time from `at`, for a path longer than
// the system takes in one call: each component is looked up as the whole
// path would have been, symbolic links followed where `follow` says.
int open_directory_by_components(int at, const char* path, int flags) {
  int fd = path[0] == '/' ? ::open("/", flags) : ::openat(at, ".", flags);
  if (fd < 0) return -1;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* end = std::strchr(p, '/');
    std::string component = end != nullptr ? std::string(p, end) : std::string(p);
    p = end != nullptr ? end : p + component.size();
    if (component.empty()) break;
    int next = ::openat(fd, component.c_str(), flags);
    int err = errno;
    ::close(fd);
    if (next < 0) {
      errno = err;
      return -1;
    }
    fd = next;
  }
  return fd;
}

sigset_t all_signals() {
  sigset_t set;
  sigfillset(&set);
  return set;
}

// The most descriptors the system lets one process have (Linux's
// /proc/sys/fs/nr_open); 0 where it does not say.
rlim_t most_open_files_of_system() {
  rlim_t most = 0;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    char line[32];
    if (std::fgets(line, sizeof line, f) != nullptr) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long n = std::strtoull(line, &end, 10);
      if (end != line && errno == 0) most = static_cast<rlim_t>(n);
    }
    std::fclose(f);
  }
  return most;
}

// --- the programs a run starts ----------------------------------------------

// Where a program named `name` is looked for, in turn: each directory of
// PATH (the system's default where it is unset) that is absolute. An empty
// entry or a relative one would be looked up from the child's working
// directory, the top of the tree being walked, and so run a program that the
// tree holds (a `./git` planted there), as whoever runs zt; those are passed
// over. A name with a slash is itself.
std::vector<std::string> program_paths(const char* name) {
  if (std::strchr(name, '/') != nullptr) return {name};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> paths;
  for (size_t i = 0; i <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', i), dirs.size());
    std::string candidate(dirs.substr(i, end - i));
    i = end + 1;
    if (candidate.empty() || candidate[0] != '/') continue;
    candidate += '/';
    candidate += name;
    paths.push_back(std::move(candidate));
  }
  return paths;
}

// All a child needs, made before it exists: it shares the run's memory until
// it runs the program, so it allocates nothing and takes no lock.
struct ChildStart {
  const char* const* paths = nullptr;  // the program's candidates, null-terminated
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int dir = -1;     // its working directory
  int output = -1;  // its standard output; its input and error are /dev/null
  bool set_open_files = false;
  struct rlimit open_files {};  // its limit of open files, where set_open_files
};

// The kernel's signal set, for the raw calls below.
constexpr size_t kKernelSigsetBytes = (_NSIG - 1) / 8;

// `from` as descriptor `to`, open across the exec.
long move_descriptor(int from, int to) {
  if (from == to) return ::syscall(SYS_fcntl, to, F_SETFD, 0);
  return ::syscall(SYS_dup3, from, to, 0);
}

// The child, until its exec: every call goes straight to the kernel, none
// through the C library, whose calls a sanitizer wraps with bookkeeping in
// the memory the child shares with the run. Where no program can be run it
// ends with status 127.
[[noreturn]] void run_child(const ChildStart& c) {
  // Every signal at its default while all are still blocked: no handler of
  // the run ever runs in the child. A zeroed sigaction is SIG_DFL, no flags
  // and no mask in every layout the kernel has.
  static const unsigned long kDefaultAction[8] = {};
  for (int sig = 1; sig < _NSIG; ++sig)
    (void)::syscall(SYS_rt_sigaction, sig, kDefaultAction, nullptr, kKernelSigsetBytes);
  // A limit that cannot be put back leaves the program the run's, which
  // does it no harm.
  if (c.set_open_files) (void)::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &c.open_files, nullptr);
  const long in = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
  const long err = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY | O_CLOEXEC);
  if (::syscall(SYS_fchdir, c.dir) == 0 && in >= 0 && err >= 0 &&
      move_descriptor(static_cast<int>(in), 0) >= 0 && move_descriptor(c.output, 1) >= 0 &&
      move_descriptor(static_cast<int>(err), 2) >= 0) {
    static const unsigned long kNoSignals[8] = {};
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, kNoSignals, nullptr, kKernelSigsetBytes);
    for (const char* const* path = c.paths; *path != nullptr; ++path) {
      (void)::syscall(SYS_execve, *path, c.argv, c.envp);
      // On to the next directory where this one has no such program, or
      // none this user may run; any other failure ends the search.
      const int e = errno;
      if (e != ENOENT && e != EACCES && e != ENOTDIR && e != ESTALE && e != ENODEV &&
          e != ETIMEDOUT)
        break;
    }
  }
  for (;;) (void)::syscall(SYS_exit_group, 127);
}

static_assert(sizeof(rlim_t) == 8, "prlimit64 takes the limits as 64-bit numbers");

// Starts the child `start` describes: the one place that makes a process.
// The parent waits, its memory shared, until the child runs its program or
// ends (vfork; a sanitizer that cannot share memory makes it a fork, which
// the child's raw calls suit as well), its signals blocked meanwhile so that
// none is handled on the child's way there. The child's pid, or -1.
pid_t start_child(const ChildStart& start) {
  sigset_t all = all_signals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  // The child makes only raw system calls, and ends by its exec or exit.
  const pid_t pid = ::vfork();     // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (pid == 0) run_child(start);  // NOLINT(clang-analyzer-unix.Vfork)
  const int vfork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = vfork_error;
  return pid;
}

class PosixPlatform final : public Platform {
 public:
  int open_directory(int at, const char* path, bool follow) override {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    int fd = ::openat(at, path, flags);
    if (fd >= 0 || errno != ENAMETOOLONG || std::strlen(path) < PATH_MAX) return fd;
    return open_directory_by_components(at, path, flags);
  }
  int list_directory(int dir, std::vector<DirEntry>* entries) override {
    // Read from the descriptor itself, from its start: one listing of a
    // directory at a time, which the caller keeps to.
    if (::lseek(dir, 0, SEEK_SET) < 0) return -1;
    alignas(8) char buffer[32768];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      for (long at = 0; at < n;) {
        struct Record {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* e = reinterpret_cast<const Record*>(buffer + at);
        at += e->reclen;
        const char* name = e->name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        EntryKind kind = e->type == DT_REG       ? EntryKind::regular
                         : e->type == DT_DIR     ? EntryKind::directory
                         : e->type == DT_UNKNOWN ? EntryKind::unknown
                                                 : EntryKind::other;
        entries->push_back(DirEntry{name, kind, static_cast<ino_t>(e->ino)});
      }
    }
  }
  int sync_directory(int dir) override { return ::fsync(dir); }

  int open_read(int dir, const char* name) override {
    return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  int check_writable(int fd, int dir, const char* name) override {
    if (::faccessat(fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return 0;
    // A kernel without the empty path (before Linux 5.8) asks by the name.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    return ::faccessat(dir, name, W_OK, AT_EACCESS);
  }
  int check_creatable(int dir) override {
    if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return -1;
    struct statvfs mounted;
    if (::fstatvfs(dir, &mounted) == 0 && (mounted.f_flag & ST_RDONLY) != 0) {
      errno = EROFS;
      return -1;
    }
    return 0;
  }
  int create_exclusive(int dir, const char* name) override {
    return ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    0600);
  }
  int create_unnamed(int dir, const char* /*for_name*/) override {
    if (link_route() == LinkRoute::none) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOCTTY, 0600);
  }
  int link_unnamed(int fd, int dir, const char* name) override {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (link_route() == LinkRoute::empty_path) {
      if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
      // ENOENT is also what the kernel says where the capability does not
      // count (a user namespace): by the descriptor's name in /proc then,
      // from now on where that works. Else the first answer stands (the
      // directory is gone, say).
      if (errno != ENOENT) return -1;
      if (::linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW) != 0) {
        errno = ENOENT;
        return -1;
      }
      route_.store(LinkRoute::proc);
      return 0;
    }
    return ::linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW);
  }
  int lstat(int dir, const char* name, FileInfo* info) override {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    fill(st, info);
    return 0;
  }
  int stat(int dir, const char* path, FileInfo* info) override {
    struct stat st;
    const int r = path[0] == '\0' ? ::fstat(dir, &st) : ::fstatat(dir, path, &st, 0);
    if (r != 0) return -1;
    fill(st, info);
    return 0;
  }
  int open_read_following(int dir, const char* path) override {
    return ::openat(dir, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  bool exists(int dir, const char* name) override {
    struct stat st;
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  int link(int dir, const char* from, const char* to) override {
    return ::linkat(dir, from, dir, to, 0);
  }
  int rename(int dir, const char* from, const char* to) override {
    return ::renameat(dir, from, dir, to);
  }
  int rename_noreplace(int dir, const char* from, const char* to) override {
#if defined(SYS_renameat2)
    long r = ::syscall(SYS_renameat2, dir, from, dir, to, 1u /* RENAME_NOREPLACE */);
    if (r == 0 || (errno != ENOSYS && errno != EINVAL)) return static_cast<int>(r);
#endif
    // Without kernel support: check, then rename. The window between the two
    // is the best this system offers.
    struct stat st;
    if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return ::renameat(dir, from, dir, to);
  }
  int exchange(int dir, const char* a, const char* b) override {
#if defined(SYS_renameat2)
    return static_cast<int>(::syscall(SYS_renameat2, dir, a, dir, b, 2u /* RENAME_EXCHANGE */));
#else
    errno = ENOSYS;
    return -1;
#endif
  }
  bool append_only(int dir) override {
    // The kernel writes an int, whatever the request's declared type says.
    int flags = 0;
    return ::ioctl(dir, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  }
  int unlink(int dir, const char* name) override { return ::unlinkat(dir, name, 0); }

  int fstat(int fd, FileInfo* info) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    fill(st, info);
    return 0;
  }
  ssize_t read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
  ssize_t pread(int fd, void* buf, size_t n, off_t offset) override {
    return ::pread(fd, buf, n, offset);
  }
  ssize_t write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  ssize_t writev(int fd, const struct iovec* iov, int count) override {
    return ::writev(fd, iov, count);
  }
  ssize_t copy_file_range(int in, off_t* offset, int out, size_t n) override {
#ifdef SYS_copy_file_range
    return ::syscall(SYS_copy_file_range, in, offset, out, nullptr, n, 0u);
#else
    (void)in, (void)offset, (void)out, (void)n;
    errno = ENOSYS;
    return -1;
#endif
  }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fchown(int fd, uid_t uid, gid_t gid) override { return ::fchown(fd, uid, gid); }
  // The access ACL as the attribute that holds it, its bytes copied as they
  // stand: no ACL is parsed or rebuilt, so none can come out wider. ENODATA
  // is a file without one, EOPNOTSUPP a file system without them.
  static constexpr const char* kAccessAcl = "system.posix_acl_access";
  static bool no_access_acl(int err) { return err == ENODATA || err == EOPNOTSUPP; }
  int get_access_acl(int fd, std::string* acl) override {
    // Room for a few dozen entries: one call for nearly every ACL.
    char small[512];
    ssize_t n = ::fgetxattr(fd, kAccessAcl, small, sizeof small);
    if (n >= 0) {
      acl->assign(small, static_cast<size_t>(n));
      return 0;
    }
    // Larger: its size, then the bytes, again where it grew in between.
    while (errno == ERANGE) {
      n = ::fgetxattr(fd, kAccessAcl, nullptr, 0);
      if (n < 0) break;
      acl->resize(static_cast<size_t>(n));
      n = ::fgetxattr(fd, kAccessAcl, acl->data(), acl->size());
      if (n >= 0) {
        acl->resize(static_cast<size_t>(n));
        return 0;
      }
    }
    acl->clear();
    return no_access_acl(errno) ? 0 : -1;
  }
  int set_access_acl(int fd, const std::string& acl) override {
    if (!acl.empty()) return ::fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0);
    if (::fremovexattr(fd, kAccessAcl) == 0 || no_access_acl(errno)) return 0;
    return -1;
  }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int close(int fd) override { return ::close(fd); }
  int duplicate(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  void release(int fd) override { (void)::close(fd); }
  void advise_sequential(int fd) override {
#ifdef POSIX_FADV_SEQUENTIAL
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
    (void)fd;
#endif
  }
  void start_writeback(int fd, off_t offset, off_t length) override {
#ifdef SYNC_FILE_RANGE_WRITE
    (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)length;
#endif
  }

  int next_data(int fd, off_t from, off_t* start, off_t* end) override {
    const off_t data = ::lseek(fd, from, SEEK_DATA);
    if (data < 0) return -1;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return -1;
    *start = data;
    *end = hole;
    return 0;
  }
  int skip_ahead(int fd, off_t n) override { return ::lseek(fd, n, SEEK_CUR) < 0 ? -1 : 0; }
  int set_size(int fd, off_t size) override { return ::ftruncate(fd, size); }

  int absolute_path(int dir, std::string* path) override {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    std::string buf(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(link, buf.data(), buf.size());
      if (n < 0) return -1;
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
    // A directory removed meanwhile, or one of another mount namespace, has
    // no path that names it.
    if (buf.empty() || buf[0] != '/') {
      errno = ENOENT;
      return -1;
    }
    *path = std::move(buf);
    return 0;
  }

  long process_id() override { return static_cast<long>(::getpid()); }
  uid_t effective_uid() override { return ::geteuid(); }
  bool may_override_sticky() override {
    struct __user_cap_header_struct header {};
    struct __user_cap_data_struct data[2]{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    return (data[0].effective & (1u << CAP_FOWNER)) != 0;
  }
  size_t open_files_limit() override {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<size_t>(limit.rlim_cur);
  }
  int raise_open_files_limit() override {
    std::lock_guard<std::mutex> lock(open_files_mutex_);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur == limit.rlim_max) return 0;
    // The hard limit, else the most the system lets a process open: Linux
    // takes no more than /proc/sys/fs/nr_open, and an unlimited soft limit
    // would be read as no limit known.
    if (limit.rlim_max != RLIM_INFINITY && set_soft_open_files(limit, limit.rlim_max)) return 0;
    const int refused = limit.rlim_max != RLIM_INFINITY ? errno : 0;
    const rlim_t most = most_open_files_of_system();
    if (most > limit.rlim_cur && most < limit.rlim_max && set_soft_open_files(limit, most))
      return 0;
    errno = refused != 0 ? refused : EPERM;
    return -1;
  }
  void reserve_descriptors(size_t count) override {
    if (count == 0 || count > static_cast<size_t>(INT_MAX)) return;
    // Descriptor 0 is always open (the run opens /dev/null on it if it was
    // not): a copy of it at the highest number grows the table to it.
    const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(count) - 1);
    if (fd >= 0) ::close(fd);
  }
  size_t address_space_room() override {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    // What is mapped now: the first number of statm, in pages.
    unsigned long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "re")) {
      char line[128];
      if (std::fgets(line, sizeof line, f) != nullptr) {
        char* end = nullptr;
        errno = 0;
        pages = std::strtoul(line, &end, 10);
        if (end == line || errno != 0) pages = 0;
      }
      std::fclose(f);
    }
    const size_t used = static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const auto most = static_cast<size_t>(limit.rlim_cur);
    return used < most ? most - used : 0;
  }
  unsigned online_cores() override {
    // The processors this process may run on (taskset narrows them), else
    // those online.
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
  }
  StandardStreams standard_streams() override {
    StandardStreams s;
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) == 0) {
      s.output_known = true;
      fill(st, &s.output);
    }
    if (::fstat(STDERR_FILENO, &st) == 0) {
      s.error_known = true;
      fill(st, &s.error);
    }
    return s;
  }
  bool environment(const char* name, std::string* value) override {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    *value = v;
    return true;
  }
  bool git_config(int dir, const std::vector<std::string>& options, std::string* out) override {
    std::vector<const char*> argv = {"git", "config"};
    argv.reserve(options.size() + 3);
    for (const std::string& option : options) argv.push_back(option.c_str());
    argv.push_back(nullptr);
    const std::vector<std::string> paths = program_paths("git");
    std::vector<const char*> path_list;
    path_list.reserve(paths.size() + 1);
    for (const auto& path : paths) path_list.push_back(path.c_str());
    path_list.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    ChildStart start;
    start.paths = path_list.data();
    start.argv = const_cast<char* const*>(argv.data());
    start.envp = environ;
    start.dir = dir;
    start.output = pipe_fds[1];
    start.set_open_files = open_files_started_with(&start.open_files);
    const pid_t pid = start_child(start);
    ::close(pipe_fds[1]);
    bool ok = pid > 0;
    const auto reap = [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    };
    out->clear();
    char buf[4096];
    try {
      for (ssize_t n; ok && (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out->append(buf, static_cast<size_t>(n));
      }
    } catch (const std::bad_alloc&) {
      // No room for its output: the pipe closed (a child still writing
      // meets its end) and the child waited for before the refusal goes on.
      ::close(pipe_fds[0]);
      (void)reap();
      throw;
    }
    ::close(pipe_fds[0]);
    if (!ok) return false;
    const int status = reap();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool start_thread(std::thread* thread, std::function<void()> body) override {
    // Small stacks: the threads keep their data on the heap, and a limit on
    // the address space then leaves room for more of them.
    static const bool stacks_set = [] {
      pthread_attr_t attr;
      if (::pthread_attr_init(&attr) != 0) return false;
      const bool set = ::pthread_attr_setstacksize(&attr, kThreadStack) == 0 &&
                       ::pthread_setattr_default_np(&attr) == 0;
      ::pthread_attr_destroy(&attr);
      return set;
    }();
    (void)stacks_set;
    // The new thread starts with every signal blocked, before it runs
    // anything: a signal meant for the main thread never lands on it.
    sigset_t all = all_signals();
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    bool started = true;
    try {
      *thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
      started = false;
    } catch (const std::bad_alloc&) {
      started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
  }

  ssize_t write_stdout(const void* buf, size_t n) override {
    return write_all(STDOUT_FILENO, buf, n);
  }
  ssize_t write_stderr(const void* buf, size_t n) override {
    return write_all(STDERR_FILENO, buf, n);
  }
  bool stdout_is_terminal() override { return ::isatty(STDOUT_FILENO) == 1; }
  bool stderr_is_terminal() override { return ::isatty(STDERR_FILENO) == 1; }

  KeyResult wait_for_key() override {
    // The screen goes to a file or a pipe: nobody reads it as it scrolls,
    // and a pager may be reading the same terminal.
    if (::isatty(STDOUT_FILENO) != 1) return KeyResult::no_terminal;
    int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return KeyResult::no_terminal;
    struct termios saved;
    if (::tcgetattr(fd, &saved) != 0) {
      ::close(fd);
      return KeyResult::no_terminal;
    }
    struct termios raw = saved;
    // ISIG stays on: the interrupt key must still stop the command here.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_key_saved = saved;
    g_key_fd = fd;
    EndSignalsInKeyWait wrapped;
    ::tcsetattr(fd, TCSAFLUSH, &raw);
    KeyResult result = read_one_key(fd);
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    wrapped.restore();
    g_key_fd = -1;
    ::close(fd);
    if (g_interrupt.load() != 0) result = KeyResult::interrupted;
    return result;
  }

  void install_interrupt_handler() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A work file past the file size limit (ulimit -f) then fails its write
    // with EFBIG, which the run reports and ends by, instead of dying
    // between two files with nothing said and no directory synced.
    ::signal(SIGXFSZ, SIG_IGN);
    // A parent that started the command with the key ignored (a script's
    // background job) asked for it not to stop the command.
    struct sigaction before;
    if (::sigaction(SIGINT, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // Once only: a second interrupt meets the default action and ends the
    // process at once. No SA_RESTART, so a blocking read returns EINTR.
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(SIGINT, &sa, nullptr);
  }
  bool interrupt_requested() override { return g_interrupt.load() != 0; }
  bool interrupt_arrived() override {
    // Pending first: once the handling thread takes it, the handler records
    // it a moment later.
    std::lock_guard<std::mutex> lock(g_interrupt_taken);
    sigset_t pending;
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1) return true;
    return g_interrupt.load() != 0;
  }
  void block_signals() override {
    sigset_t set = swap_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  void unblock_signals() override {
    sigset_t set = swap_signals();
    // A pending interrupt is handled before the call returns, so inside the lock.
    std::lock_guard<std::mutex> lock(g_interrupt_taken);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

 private:
  // How an unnamed file is given its name: by its descriptor, which needs
  // CAP_DAC_READ_SEARCH; else by its name in /proc; else not at all, and
  // no unnamed file is made.
  enum class LinkRoute { unknown, empty_path, proc, none };
  LinkRoute link_route() {
    LinkRoute route = route_.load();
    if (route != LinkRoute::unknown) return route;
    struct __user_cap_header_struct header {};
    struct __user_cap_data_struct data[2]{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (::syscall(SYS_capget, &header, data) == 0 &&
        (data[0].effective & (1u << CAP_DAC_READ_SEARCH)) != 0)
      route = LinkRoute::empty_path;
    else if (::access("/proc/self/fd", X_OK) == 0)
      route = LinkRoute::proc;
    else
      route = LinkRoute::none;
    route_.store(route);
    return route;
  }
  std::atomic<LinkRoute> route_{LinkRoute::unknown};

  // The limit of open files a program the run starts is given: the soft
  // limit the process started with, where the run raised it, under the hard
  // limit as it is now; false where the run did not raise it.
  bool open_files_started_with(struct rlimit* limit) {
    std::lock_guard<std::mutex> lock(open_files_mutex_);
    if (!open_files_raised_ || ::getrlimit(RLIMIT_NOFILE, limit) != 0) return false;
    limit->rlim_cur = std::min(open_files_start_, limit->rlim_max);
    return true;
  }
  // The soft limit of open files `to`, the hard one as it is; the soft
  // limit before the first raise remembered.
  bool set_soft_open_files(const struct rlimit& now, rlim_t to) {
    const struct rlimit raised = {to, now.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
    if (!open_files_raised_) open_files_start_ = now.rlim_cur;
    open_files_raised_ = true;
    return true;
  }
  std::mutex open_files_mutex_;  // the raise and what it remembers
  bool open_files_raised_ = false;
  rlim_t open_files_start_ = 0;  // the soft limit before the first raise
};

}  // namespace

Platform& posix_platform() {
  static PosixPlatform instance;
  return instance;
}

bool reopen_closed_standard_descriptors() {
  // A closed standard descriptor takes /dev/null, which the next open gets
  // as the lowest free number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (got != fd) {
      if (got >= 0) ::close(got);
      return false;
    }
  }
  return true;
}

void keep_freed_memory() {
  // Blocks up to the most the allocator allows come from its heap, which is
  // never trimmed: the run's buffers, lists and strings are freed without a
  // call to the system.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Two heaps for all the threads: a heap of its own for each would keep
  // what each freed, several MiB over a run; their small blocks come from a
  // cache of each thread's own all the same.
  ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace zt::platform
