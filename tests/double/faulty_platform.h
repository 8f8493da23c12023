// A test double for the platform layer: it passes every call through to a
// real platform (normally the POSIX one, working in a scratch directory) and
// can, on request, fail any chosen call with any errno, store only part of a
// write, run a hook inside any call, capture standard output, play a key and
// simulate the interrupt key. It counts every call, so that a test can first
// count a scenario's calls and then fail each one in turn. Calls may come
// from several threads (the workers that read ahead); the signal mask it
// simulates is that of the thread that made it, where signals arrive. Only
// the file system's calls are named and can fail; the host's (console,
// signals, threads, limits) are set by the test.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zt::platform {

// Every call of the platform by name. Those before `fallible_end` can fail
// and are what a fault sweep goes through; the rest are counted and hooked
// all the same.
enum class Call : int {
  open_directory,
  list_directory,
  open_read,
  check_writable,
  check_creatable,
  create_exclusive,
  create_unnamed,
  link_unnamed,
  fstat,
  lstat,
  stat,
  open_read_following,
  read,
  pread,
  write,
  writev,
  copy_file_range,
  fchmod,
  fchown,
  get_access_acl,
  set_access_acl,
  fdatasync,
  close,
  link,
  rename,
  rename_noreplace,
  exchange,
  unlink,
  sync_directory,
  // Holes: where a file stores its bytes, and a work file's skips over them.
  next_data,
  skip_ahead,
  set_size,
  // The search for a work tree: a directory's absolute path.
  absolute_path,
  fallible_end,
  exists = fallible_end,
  duplicate,
  release,
  advise_sequential,
  start_writeback,
  count_  // number of calls; keep last
};

const char* call_name(Call c);

// How the calls on a work file without a name know it until it is linked
// under its name: by the path of the file it is to replace.
inline std::string work_file_of(const std::string& path) { return path + " (work file)"; }

inline bool can_fail(Call c) { return c < Call::fallible_end; }

class FaultyPlatform : public Platform {
 public:
  explicit FaultyPlatform(Platform& base = posix_platform());

  // The one hook on any call: it runs inside every call, before the call is
  // made, with the call's name, its number among calls of that name (from
  // 1) and its first path: for a name within a directory, that directory's
  // path as it was opened (as typed, "" for the current one) followed by the
  // name; for a directory's own call (its listing, its sync), its path ("."
  // for the current one); for a call on an open file, the path it was
  // opened or created by; null where there is none. For a read or a
  // write `length` points at the byte count, which it may lower; elsewhere
  // it is null. It returns an errno to fail the call with (a call that can
  // fail), or 0.
  using Hook = std::function<int(Call call, long nth, const char* path, size_t* length)>;
  void set_hook(Hook hook) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    hook_ = std::move(hook);
  }

  struct Rule {
    Call call;
    long nth = 1;                  // the 1-based number of the call that fails
    int error = 0;                 // errno to fail with; 0 fails nothing
    bool every = false;            // fail the nth call and all after it
    bool short_write = false;      // write/writev: store half, and fail the next call with `error`
    std::function<void()> before;  // runs inside the call, before it is made
    // Only calls on this path count ("" counts every call): the order of
    // calls on different files differs with readers ahead, that on one file
    // does not.
    std::string path;
    long seen = 0;  // calls on `path` so far
    // `before` runs with the double's lock let go, so that other threads'
    // calls go on while it waits for one of them.
    bool unlocked = false;
  };

  // Fails the nth call of `call` with errno `error`.
  FaultyPlatform& fail(Call call, long nth, int error);
  // Fails the nth call and every later one.
  FaultyPlatform& fail_from(Call call, long nth, int error);
  // Makes the nth write store half its bytes; the next write fails with `error`.
  FaultyPlatform& short_write(Call call, long nth, int error);
  // Runs `hook` inside the nth call of `call` (any call), before the call itself.
  FaultyPlatform& on(Call call, long nth, std::function<void()> hook);
  // The same, counting only the calls on `path` (see the hook's path).
  FaultyPlatform& fail_at(Call call, const std::string& path, long nth, int error);
  FaultyPlatform& fail_from_at(Call call, const std::string& path, long nth, int error);
  FaultyPlatform& on_at(Call call, const std::string& path, long nth, std::function<void()> hook);
  // The same with the double's lock let go while `hook` runs: a thread held
  // there until another thread's call comes does not hold that call up.
  FaultyPlatform& hold_at(Call call, const std::string& path, long nth, std::function<void()> hook);
  FaultyPlatform& add(Rule rule);

  long calls(Call c) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return counts_[static_cast<size_t>(c)];
  }
  // All calls that can fail, made so far.
  long total_calls() const;

  // Standard output: captured here; optionally passed on to the base too.
  std::string out;
  bool pass_stdout = false;
  // Standard error: captured here, never passed on.
  std::string err;
  bool terminal = false;
  bool error_terminal = false;

  KeyResult key = KeyResult::no_terminal;
  long waits = 0;                     // how often the key wait ran
  std::function<void()> on_key_wait;  // runs when the key wait begins

  long pid = 37;  // a fixed process id makes the generated names known

  // Listings that do not say what their entries are, as on some file
  // systems: every candidate is then looked at by lstat.
  bool listings_without_kinds = false;
  // A name every listing also gives, though nothing of that name is there:
  // one removed since the listing was read. Given one of the run's own
  // names, it makes the run look each generated name up.
  std::string listed_also;
  // A file system that cannot make a file without a name (EOPNOTSUPP):
  // work files are then made under their names.
  bool refuse_unnamed = false;
  // A file system that cannot exchange two names (EINVAL, as FUSE and NFS
  // say): the swap is then made in three steps.
  bool refuse_exchange = false;
  // The directories (by their path, as for the hooks: "." for the current
  // one) that are append-only: entries may be added, never removed.
  std::vector<std::string> append_only_directories;

  // Where next_data says a file stores its bytes, in place of the system:
  // by the path the file was opened by, its stored ranges [start, end) in
  // order, the rest of it holes (where the test wrote zeros): for holes
  // shorter than any that the file systems of the tests make.
  std::map<std::string, std::vector<std::pair<off_t, off_t>>> stored_ranges;

  // The interrupt key, as a test presses it. While signals are held off it
  // stays pending and takes effect when they are let through again.
  void press_interrupt();
  bool signals_blocked() const { return blocked_; }

  // The host: what the process is and may do, as a test sets it.
  uid_t euid = 0;               // 0: the real one
  bool sticky_override = true;  // the process may rename others' files in a sticky directory
  size_t open_files = 0;        // 0: the real limit
  // What raise_open_files_limit does: with `open_files` set, it raises it to
  // `open_files_hard` where that is higher and leaves the process alone;
  // else it raises the real limit. `open_files_raise_error` fails it with
  // that errno, nothing raised. `open_files_raises` counts the calls.
  size_t open_files_hard = 0;
  int open_files_raise_error = 0;
  long open_files_raises = 0;
  size_t address_space = 0;      // room under the address-space limit; 0: the real room
  StandardStreams streams{};     // none known: no entry is the run's own output
  bool pass_environment = true;  // the real environment and git; false: neither
  long threads_left = -1;        // threads the system still gives; -1: as many as asked
  long threads_started() const { return threads_started_; }
  // The counts reserve_descriptors was asked for, in turn.
  std::vector<size_t> reservations;

  int open_directory(int at, const char* path, bool follow) override;
  int list_directory(int dir, std::vector<DirEntry>* entries) override;
  int sync_directory(int dir) override;
  int open_read(int dir, const char* name) override;
  int check_writable(int fd, int dir, const char* name) override;
  int check_creatable(int dir) override;
  int create_exclusive(int dir, const char* name) override;
  int create_unnamed(int dir, const char* for_name) override;
  int link_unnamed(int fd, int dir, const char* name) override;
  int lstat(int dir, const char* name, FileInfo* info) override;
  int stat(int dir, const char* path, FileInfo* info) override;
  int open_read_following(int dir, const char* path) override;
  bool exists(int dir, const char* name) override;
  int link(int dir, const char* from, const char* to) override;
  int rename(int dir, const char* from, const char* to) override;
  int rename_noreplace(int dir, const char* from, const char* to) override;
  int exchange(int dir, const char* a, const char* b) override;
  bool append_only(int dir) override;
  int unlink(int dir, const char* name) override;
  int fstat(int fd, FileInfo* info) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  ssize_t pread(int fd, void* buf, size_t n, off_t offset) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  ssize_t writev(int fd, const struct iovec* iov, int count) override;
  ssize_t copy_file_range(int in, off_t* offset, int out_fd, size_t n) override;
  int fchmod(int fd, mode_t mode) override;
  int fchown(int fd, uid_t uid, gid_t gid) override;
  int get_access_acl(int fd, std::string* acl) override;
  int set_access_acl(int fd, const std::string& acl) override;
  int fdatasync(int fd) override;
  int close(int fd) override;
  int duplicate(int fd) override;
  void release(int fd) override;
  void advise_sequential(int fd) override;
  void start_writeback(int fd, off_t offset, off_t length) override;
  int next_data(int fd, off_t from, off_t* start, off_t* end) override;
  int skip_ahead(int fd, off_t n) override;
  int set_size(int fd, off_t size) override;
  int absolute_path(int dir, std::string* path) override;

  long process_id() override;
  uid_t effective_uid() override;
  bool may_override_sticky() override;
  size_t open_files_limit() override;
  int raise_open_files_limit() override;
  void reserve_descriptors(size_t count) override {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      reservations.push_back(count);
    }
    base_.reserve_descriptors(count);
  }
  unsigned online_cores() override;
  size_t address_space_room() override;
  StandardStreams standard_streams() override;
  bool environment(const char* name, std::string* value) override;
  bool git_config(int dir, const std::vector<std::string>& options, std::string* printed) override;
  bool start_thread(std::thread* thread, std::function<void()> body) override;
  ssize_t write_stdout(const void* buf, size_t n) override;
  ssize_t write_stderr(const void* buf, size_t n) override;
  bool stdout_is_terminal() override;
  bool stderr_is_terminal() override;
  KeyResult wait_for_key() override;
  void install_interrupt_handler() override;
  bool interrupt_requested() override;
  bool interrupt_arrived() override;
  void block_signals() override;
  void unblock_signals() override;

 private:
  // Counts the call, runs the hook and the rules; returns the errno to fail
  // with (0: make the call). Sets *shorten when a write is to store half.
  int enter(Call c, const char* path = nullptr, size_t* length = nullptr, bool* shorten = nullptr);

  Platform& base_;
  mutable std::recursive_mutex mutex_;  // the counts, the rules and the hook
  const std::thread::id main_thread_ = std::this_thread::get_id();
  Hook hook_;
  std::array<long, static_cast<size_t>(Call::count_)> counts_{};
  std::vector<Rule> rules_;
  std::array<int, static_cast<size_t>(Call::count_)>
      after_short_{};  // errno owed after a short write
  std::atomic<bool> interrupt_{false};
  std::atomic<bool> pending_{false};
  std::atomic<bool> blocked_{false};
  std::atomic<long> threads_started_{0};
  // The path each open descriptor was opened by, for the hooks.
  std::map<int, std::string> directory_paths_;
  std::map<int, std::string> file_paths_;
  std::string path_in(int dir, const char* name) const;
  std::string directory_path(int dir) const;
  std::string file_path(int fd) const;
  void remember_file(int fd, const std::string& path);
  void forget_descriptor(int fd);
};

}  // namespace zt::platform
