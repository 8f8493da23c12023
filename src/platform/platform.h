// The thin layer between the command and the operating system.
//
// Every system service the command uses goes through this interface, so that
// tests can swap in a double that fails any chosen call with any errno (the
// tests' FaultyPlatform). It has two halves: the file system, where every
// file is named by a directory descriptor and a name within it, so that a
// directory renamed or swapped for a link meanwhile never leads a call
// elsewhere; and the host (console, signals, threads, limits). Calls follow
// the POSIX convention: a negative result means failure and errno holds the
// reason.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zt::platform {

// The descriptor that stands for the current directory in the *at calls.
inline constexpr int kCurrentDirectory = -100;  // AT_FDCWD

struct FileInfo {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  // Bytes the file system stores for it, in 512-byte units (st_blocks).
  blkcnt_t blocks = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool is_regular() const;
  bool is_directory() const;
  bool same_file(const FileInfo& other) const { return dev == other.dev && ino == other.ino; }
  // The same file with the same bytes as far as its size and modification
  // time tell: what a rename of it, which changes only its change time,
  // leaves as it was.
  bool same_content(const FileInfo& other) const;
  // The same file, not written, truncated, linked or re-moded since: what a
  // change by another program would alter.
  bool same_version(const FileInfo& other) const;
  // Whether the file may have holes: it stores less than its size. A file
  // that stores all of it (the usual case) costs this one comparison.
  bool may_have_holes() const { return blocks * 512 < size; }
};

// What a directory listing says an entry is. Most file systems say it at no
// cost; where one does not, an lstat has to tell.
enum class EntryKind : uint8_t { unknown, regular, directory, other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::unknown;
  ino_t ino = 0;  // as the listing gives it
};

// What the key wait of the usage screen ended with.
enum class KeyResult {
  key,          // a key was read (and its escape sequence dropped)
  no_terminal,  // no controlling terminal: nothing to wait for
  interrupted,  // the interrupt key arrived during the wait
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // --- directories ---------------------------------------------------
  // Opens the directory `path` relative to the directory `at` for reading
  // (O_RDONLY|O_DIRECTORY), following symbolic links only when `follow`.
  virtual int open_directory(int at, const char* path, bool follow) = 0;
  // All entries of the directory `dir` but "." and "..", in no set order,
  // each with its kind where the listing gives it, read from that very
  // descriptor, from its start (one listing of a descriptor at a time). A
  // failure while reading fails the listing.
  virtual int list_directory(int dir, std::vector<DirEntry>* entries) = 0;
  // Makes the entries of a directory durable (its renames and removals).
  virtual int sync_directory(int dir) = 0;

  // --- names within a directory ----------------------------------------
  // Opens an existing file for reading: O_RDONLY|O_NOFOLLOW|O_NONBLOCK, so
  // that a symbolic link is refused and a FIFO never blocks.
  virtual int open_read(int dir, const char* name) = 0;
  // Whether the effective user may write the file opened as `fd` from
  // `name` in `dir` (faccessat W_OK, AT_EACCESS; of the descriptor where the
  // system can, so that the name is not looked up again).
  virtual int check_writable(int fd, int dir, const char* name) = 0;
  // Whether the effective user may create a file in the directory `dir`:
  // write and search permission on it (faccessat W_OK|X_OK, AT_EACCESS),
  // and EROFS where its file system is mounted read-only (statvfs
  // ST_RDONLY). A file system that cannot say how it is mounted is taken
  // as writable.
  virtual int check_creatable(int dir) = 0;
  // Creates a new file for writing with mode 0600; fails with EEXIST when
  // anything of that name exists (O_CREAT|O_EXCL|O_NOFOLLOW).
  virtual int create_exclusive(int dir, const char* name) = 0;
  // Creates a new file without a name in `dir` (O_TMPFILE), mode 0600, open
  // for reading and writing: nobody can find it, and it is gone when its
  // descriptor is closed, until it is given a name. `for_name` is the file
  // in `dir` that it is to replace, by which a report of its calls may know
  // it. A file system (or a process) that cannot make one, or could not name
  // it after, fails with EOPNOTSUPP, EISDIR or EINVAL.
  virtual int create_unnamed(int dir, const char* for_name) = 0;
  // Gives the unnamed file open as `fd` the name `name` in `dir`; EEXIST
  // when anything has that name.
  virtual int link_unnamed(int fd, int dir, const char* name) = 0;
  // What `name` is, without following a link.
  virtual int lstat(int dir, const char* name, FileInfo* info) = 0;
  // What `path` is, its links followed; "" is `dir` itself.
  virtual int stat(int dir, const char* path, FileInfo* info) = 0;
  // Opens `path` for reading, its links followed and without waiting (a
  // FIFO never blocks): for the files of git's settings that a walk reads.
  virtual int open_read_following(int dir, const char* path) = 0;
  // Whether anything of that name exists (a symbolic link included).
  virtual bool exists(int dir, const char* name) = 0;
  virtual int link(int dir, const char* from, const char* to) = 0;
  virtual int rename(int dir, const char* from, const char* to) = 0;
  // A rename that fails with EEXIST instead of replacing `to`.
  virtual int rename_noreplace(int dir, const char* from, const char* to) = 0;
  // Trades the two names `a` and `b` in one step (renameat2 with
  // RENAME_EXCHANGE): each then names what the other named. A file system
  // that cannot fails with EINVAL, ENOSYS or EOPNOTSUPP, and nothing moves.
  virtual int exchange(int dir, const char* a, const char* b) = 0;
  // Whether entries may be added to the directory `dir` but not removed or
  // renamed (the append-only attribute); false where the system cannot say.
  virtual bool append_only(int dir) = 0;
  virtual int unlink(int dir, const char* name) = 0;

  // --- open files ------------------------------------------------------
  virtual int fstat(int fd, FileInfo* info) = 0;
  virtual ssize_t read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t pread(int fd, void* buf, size_t n, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t n) = 0;
  virtual ssize_t writev(int fd, const struct iovec* iov, int count) = 0;
  // Kernel-side copy of `n` bytes from `in` at *offset to the current position
  // of `out`; advances *offset. ENOSYS, EXDEV, EINVAL or EOPNOTSUPP mean that
  // the caller must copy by hand.
  virtual ssize_t copy_file_range(int in, off_t* offset, int out, size_t n) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fchown(int fd, uid_t uid, gid_t gid) = 0;
  // The access ACL of the file open as `fd` into `*acl`: the bytes the
  // system keeps for it (the attribute system.posix_acl_access) as they
  // stand, for set_access_acl; empty where it has none, also on a file
  // system without ACLs (ENODATA, EOPNOTSUPP).
  virtual int get_access_acl(int fd, std::string* acl) = 0;
  // Gives the file open as `fd` the access ACL `acl`, as get_access_acl
  // read it; empty removes it, which succeeds where it has none or its file
  // system has no ACLs.
  virtual int set_access_acl(int fd, const std::string& acl) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int close(int fd) = 0;
  // A second descriptor of the same open file (close-on-exec), or -1, and
  // its close, which tells nothing: the file was closed already.
  virtual int duplicate(int fd) = 0;
  virtual void release(int fd) = 0;
  // A hint that the file is read once from start to end; cannot fail.
  virtual void advise_sequential(int fd) = 0;
  // Starts writing the given range of a file to the disk without waiting
  // for it, so that the sync before a swap has less left to do; a hint that
  // cannot fail (the sync reports any error).
  virtual void start_writeback(int fd, off_t offset, off_t length) = 0;

  // --- holes -------------------------------------------------------------
  // The next bytes the file `fd` stores from `from` on: [*start, *end)
  // (lseek SEEK_DATA, then SEEK_HOLE; it moves the file's position, which
  // the reads by offset never use). ENXIO: nothing stored from `from` to
  // the end; EINVAL, ENOTSUP or EOPNOTSUPP: a file system that cannot tell.
  virtual int next_data(int fd, off_t from, off_t* start, off_t* end) = 0;
  // Moves the position of the file `fd` `n` bytes on without writing, so
  // that the next write leaves a hole behind it (lseek SEEK_CUR).
  virtual int skip_ahead(int fd, off_t n) = 0;
  // Sets the size of the file `fd` (ftruncate): a file that ends in a hole.
  virtual int set_size(int fd, off_t size) = 0;

  // --- the search for a work tree ----------------------------------------
  // The absolute path of the directory `dir` as the system names it, every
  // link resolved (/proc/self/fd): what git's safe.directory is compared
  // with. ENOENT where the system gives no absolute path.
  virtual int absolute_path(int dir, std::string* path) = 0;
};

// The standard output and error, where they are files: a run never takes
// them for one of its entries.
struct StandardStreams {
  bool output_known = false;
  FileInfo output{};
  bool error_known = false;
  FileInfo error{};
};

class Host {
 public:
  virtual ~Host() = default;

  // --- process -------------------------------------------------------
  virtual long process_id() = 0;
  virtual uid_t effective_uid() = 0;
  // Whether the process may rename another user's file in a directory with
  // the sticky bit (CAP_FOWNER).
  virtual bool may_override_sticky() = 0;
  // How many files the process may have open at once (its soft limit).
  virtual size_t open_files_limit() = 0;
  // Raises the soft limit of open files to the hard limit, once at the start
  // of a run, before its first thread: a run plans from what it may open,
  // and a soft limit below the hard one only says how far a program would
  // have gone on its own. The hard limit is never changed, so that one set
  // on purpose (`ulimit -Hn`) holds. Where the hard limit is unlimited or
  // the system refuses it, the most the system lets a process open; else
  // the soft limit stays as it was, with -1 and errno, which the run
  // ignores. The soft limit the process started with is remembered: the
  // programs it starts (git) get it back.
  virtual int raise_open_files_limit() = 0;
  // Makes room for `count` descriptors at once in the process's table, while
  // it still has one thread: the kernel grows a table that threads share
  // only once every thread is past the old one, which holds each of them up
  // for milliseconds. Nothing is opened by it for long; a failure changes
  // nothing but the wait.
  virtual void reserve_descriptors(size_t count) = 0;
  // How many processors this process may run on; at least 1.
  virtual unsigned online_cores() = 0;
  // How many more bytes the process may map under its address-space limit
  // (RLIMIT_AS); SIZE_MAX where it has none.
  virtual size_t address_space_room() = 0;
  virtual StandardStreams standard_streams() = 0;
  // The value of an environment variable, or false.
  virtual bool environment(const char* name, std::string* value) = 0;
  // What `git config OPTIONS...` prints when run in the directory `dir` (git
  // found by the absolute entries of PATH only, never from the directory it
  // runs in; started with every signal at its default, none blocked, and
  // the soft limit of open files the process started with); false where git
  // cannot be run, fails or finds nothing.
  virtual bool git_config(int dir, const std::vector<std::string>& options, std::string* out) = 0;
  // Starts `body` on a new thread with every signal blocked (signals are the
  // main thread's); false when the system has no thread, or no memory for
  // one, to give.
  virtual bool start_thread(std::thread* thread, std::function<void()> body) = 0;

  // --- console -------------------------------------------------------
  // Writes to standard output; failures are the caller's to ignore.
  virtual ssize_t write_stdout(const void* buf, size_t n) = 0;
  // Writes to standard error, the same way (the preview's diagnostics, kept
  // out of the diff on standard output).
  virtual ssize_t write_stderr(const void* buf, size_t n) = 0;
  virtual bool stdout_is_terminal() = 0;
  virtual bool stderr_is_terminal() = 0;
  // Waits for one key at the controlling terminal with echo and canonical
  // mode off, and puts the terminal back as it was on every way out. No
  // wait (no_terminal) without a controlling terminal, or when standard
  // output is not a terminal.
  virtual KeyResult wait_for_key() = 0;

  // --- signals -------------------------------------------------------
  // Catches SIGINT once (the handler only records it), unless the process
  // was started with it ignored, and ignores SIGPIPE and SIGXFSZ.
  virtual void install_interrupt_handler() = 0;
  // Whether the interrupt key has been pressed and not yet acted on.
  virtual bool interrupt_requested() = 0;
  // The same, counting a key that has been sent and is still on its way to
  // the thread that handles it: for a thread that holds signals off and asks
  // whether the key came before the moment it marks. A system call: not
  // for every block of a copy.
  virtual bool interrupt_arrived() = 0;
  // Holds off SIGINT, SIGTERM, SIGHUP and SIGQUIT (while a swap is under
  // way, and while the main thread waits). Letting them in again and
  // interrupt_arrived() exclude each other: a key held off is, for the
  // threads that ask, either still pending or already recorded.
  virtual void block_signals() = 0;
  virtual void unblock_signals() = 0;
};

class Platform : public FileSystem, public Host {};

// The stack of each thread a run starts.
inline constexpr size_t kThreadStack = size_t{1} << 20;

// The one real implementation, over the POSIX calls.
Platform& posix_platform();

// reopen_closed_standard_descriptors(): once at the start of a command,
// before anything else, each of the descriptors 0, 1 and 2 that is closed is
// opened on /dev/null, so that no file the run opens takes its number and
// receives the messages; false when that cannot be done.
bool reopen_closed_standard_descriptors();

// keep_freed_memory(): once at the start of a command, before any thread:
// what a run frees stays with the process until it ends, since giving it
// back to the system interrupts every core the run's threads used.
void keep_freed_memory();

}  // namespace zt::platform
