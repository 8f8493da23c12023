// The thin layer between the command and the operating system.
//
// Every system service the command uses goes through this interface, so that
// tests can swap in a double that fails any chosen call with any errno (the
// tests' FaultyPlatform). Calls follow the POSIX convention: a negative result
// means failure and errno holds the reason.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zt::platform {

struct FileInfo {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  bool is_regular() const;
  bool is_directory() const;
};

// What a directory listing says an entry is. Most file systems say it at no
// cost; where one does not, an lstat has to tell.
enum class EntryKind : uint8_t { unknown, regular, other };

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::unknown;
};

// What the key wait of the usage screen ended with.
enum class KeyResult {
  key,          // a key was read (and its escape sequence dropped)
  no_terminal,  // no controlling terminal: nothing to wait for
  interrupted,  // the interrupt key arrived during the wait
};

class Platform {
 public:
  virtual ~Platform() = default;

  // --- files ---------------------------------------------------------
  // Opens an existing file for reading: O_RDONLY|O_NOFOLLOW|O_NONBLOCK, so
  // that a symbolic link is refused and a FIFO never blocks.
  virtual int open_read(const char* path) = 0;
  // Whether the effective user may write the file opened as `fd` from
  // `path` (faccessat W_OK, AT_EACCESS; of the descriptor where the system
  // can, so that the path is not looked up again).
  virtual int check_writable(int fd, const char* path) = 0;
  // Creates a new file for writing with mode 0600; fails with EEXIST when
  // anything of that name exists (O_CREAT|O_EXCL|O_NOFOLLOW).
  virtual int create_exclusive(const char* path) = 0;
  virtual int fstat(int fd, FileInfo* info) = 0;
  virtual int lstat(const char* path, FileInfo* info) = 0;
  virtual int stat(const char* path, FileInfo* info) = 0;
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
  virtual int fdatasync(int fd) = 0;
  virtual int close(int fd) = 0;
  // A second descriptor of the same open file (close-on-exec), or -1, and
  // its close, which tells nothing: the file was closed already.
  virtual int duplicate(int fd) = 0;
  virtual void release(int fd) = 0;
  // A hint that the file is read once from start to end; cannot fail.
  virtual void advise_sequential(int fd) = 0;
  // How many files the process may have open at once (its soft limit).
  virtual size_t open_files_limit() = 0;
  // How many processors this process may run on; at least 1.
  virtual unsigned online_cores() = 0;
  // Starts writing the given range of a file to the disk without waiting
  // for it, so that the sync before a swap has less left to do; a hint that
  // cannot fail (the sync reports any error).
  virtual void start_writeback(int fd, off_t offset, off_t length) = 0;

  // --- names ---------------------------------------------------------
  virtual int link(const char* from, const char* to) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  // A rename that fails with EEXIST instead of replacing `to`.
  virtual int rename_noreplace(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  // Makes the entries of a directory durable (its renames and removals):
  // opens it and syncs it.
  virtual int sync_directory(const char* path) = 0;
  // Whether anything of that name exists (a symbolic link included).
  virtual bool exists(const char* path) = 0;

  // --- directories ---------------------------------------------------
  // All entries of a directory but "." and "..", in no set order, each with
  // its kind where the listing gives it. Fails when the directory cannot be
  // opened; a failure while reading ends the list early and still counts as
  // success.
  virtual int list_directory(const char* dir, std::vector<DirEntry>* entries) = 0;

  // --- process -------------------------------------------------------
  virtual long process_id() = 0;

  // --- console -------------------------------------------------------
  // Writes to standard output; failures are the caller's to ignore.
  virtual ssize_t write_stdout(const void* buf, size_t n) = 0;
  // Writes to standard error, the same way (the preview's diagnostics, kept
  // out of the diff on standard output).
  virtual ssize_t write_stderr(const void* buf, size_t n) = 0;
  virtual bool stdout_is_terminal() = 0;
  // Waits for one key at the controlling terminal with echo and canonical
  // mode off, and puts the terminal back as it was on every way out. No
  // wait (no_terminal) without a controlling terminal, or when standard
  // output is not a terminal.
  virtual KeyResult wait_for_key() = 0;

  // --- signals -------------------------------------------------------
  // Catches SIGINT once (the handler only records it) and ignores SIGPIPE.
  virtual void install_interrupt_handler() = 0;
  // Whether the interrupt key has been pressed and not yet acted on.
  virtual bool interrupt_requested() = 0;
  // Holds off SIGINT, SIGTERM, SIGHUP and SIGQUIT (while a swap is under way).
  virtual void block_signals() = 0;
  virtual void unblock_signals() = 0;
};

// The one real implementation, over the POSIX calls.
Platform& posix_platform();

// Settles, once at the start of a command, how the process keeps memory:
// what a run frees stays with the process until it ends, since giving it
// back to the system interrupts every core the run's threads used.
void settle_process();

}  // namespace zt::platform
