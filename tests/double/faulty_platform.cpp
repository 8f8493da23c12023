/*
 * Stands between the code under test and a real platform, so that a test can make chosen calls
 * fail, store less than asked, or run a hook. Calls that can be disturbed first pass through
 * enter(), which counts them, consults the rules and yields an errno or 0; on 0 the call usually
 * goes on to `base_`. Rules may name a path, so the maps from descriptor to path are kept up by
 * the opening and closing calls. Other answers, such as limits, keys, interrupts and standard
 * output, come from plain members that a test sets. The counts, rules and path maps share one
 * recursive mutex.
 */
#include "faulty_platform.h"

#include <algorithm>
#include <cerrno>
#include <numeric>

namespace zt::platform {

const char* call_name(Call c) {
  // The names must stand in the order of the Call enumerators, as the value is the index. The
  // assertion below catches a missing or extra name, but not two that are swapped.
  static const char* const names[] = {
      "open_directory",
      "list_directory",
      "open_read",
      "check_writable",
      "check_creatable",
      "create_exclusive",
      "create_unnamed",
      "link_unnamed",
      "fstat",
      "lstat",
      "stat",
      "open_read_following",
      "read",
      "pread",
      "write",
      "writev",
      "copy_file_range",
      "fchmod",
      "fchown",
      "get_access_acl",
      "set_access_acl",
      "fdatasync",
      "close",
      "link",
      "rename",
      "rename_noreplace",
      "exchange",
      "unlink",
      "sync_directory",
      "next_data",
      "skip_ahead",
      "set_size",
      "absolute_path",
      "exists",
      "duplicate",
      "release",
      "advise_sequential",
      "start_writeback",
  };
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<size_t>(Call::count_));
  auto i = static_cast<size_t>(c);
  return i < static_cast<size_t>(Call::count_) ? names[i] : "?";
}

FaultyPlatform::FaultyPlatform(Platform& base) : base_(base) {}

FaultyPlatform& FaultyPlatform::add(Rule rule) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rules_.push_back(std::move(rule));
  return *this;
}

// Without a path, `nth` is compared with the count of this call since the platform was made, not
// since the rule was added. With nth 3 the first two calls go through, the third fails and the
// fourth goes through again.
FaultyPlatform& FaultyPlatform::fail(Call call, long nth, int error) {
  Rule r;
  r.call = call;
  r.nth = nth;
  r.error = error;
  return add(std::move(r));
}

// As fail(), but `every` keeps the rule in force after its first hit: with nth 3, calls 3, 4, 5
// and so on all fail.
FaultyPlatform& FaultyPlatform::fail_from(Call call, long nth, int error) {
  Rule r;
  r.call = call;
  r.nth = nth;
  r.error = error;
  r.every = true;
  return add(std::move(r));
}

// The nth call succeeds but stores only part, and the next call of the same kind, on whatever
// file, fails with `error`. An `error` of 0 leaves the call whole, since enter() passes over such
// a rule before it looks at `short_write`.
FaultyPlatform& FaultyPlatform::short_write(Call call, long nth, int error) {
  Rule r;
  r.call = call;
  r.nth = nth;
  r.error = error;
  r.short_write = true;
  return add(std::move(r));
}

FaultyPlatform& FaultyPlatform::on(Call call, long nth, std::function<void()> hook) {
  Rule r;
  r.call = call;
  r.nth = nth;
  r.before = std::move(hook);
  return add(std::move(r));
}

// With a path, `nth` counts only the calls on that path which this rule has itself seen, so each
// such rule keeps its own count. The path must be spelled as path_in(), directory_path() or
// file_path() gives it.
FaultyPlatform& FaultyPlatform::fail_at(Call call, const std::string& path, long nth, int error) {
  Rule r;
  r.call = call;
  r.path = path;
  r.nth = nth;
  r.error = error;
  return add(std::move(r));
}

FaultyPlatform& FaultyPlatform::fail_from_at(Call call, const std::string& path, long nth,
                                             int error) {
  Rule r;
  r.call = call;
  r.path = path;
  r.nth = nth;
  r.error = error;
  r.every = true;
  return add(std::move(r));
}

namespace {

// A rule that runs `hook` inside the nth call of `call` on `path`; with its
// lock let go where `unlocked`.
FaultyPlatform::Rule hook_rule(Call call, const std::string& path, long nth,
                               std::function<void()> hook, bool unlocked) {
  FaultyPlatform::Rule r;
  r.call = call;
  r.path = path;
  r.nth = nth;
  r.before = std::move(hook);
  r.unlocked = unlocked;
  return r;
}

}  // namespace

// The hook runs with the mutex held. It may call this platform again from the same thread, as the
// mutex is recursive, but must not wait for another thread that needs the platform.
FaultyPlatform& FaultyPlatform::on_at(Call call, const std::string& path, long nth,
                                      std::function<void()> hook) {
  return add(hook_rule(call, path, nth, std::move(hook), false));
}

// For a hook that waits for other threads: they can go on using the platform meanwhile, while the
// call itself stays held up until the hook returns.
FaultyPlatform& FaultyPlatform::hold_at(Call call, const std::string& path, long nth,
                                        std::function<void()> hook) {
  return add(hook_rule(call, path, nth, std::move(hook), true));
}

long FaultyPlatform::total_calls() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Sums only the counts of the calls declared before `fallible_end`, so the order of the enum
  // decides what is included.
  return std::accumulate(counts_.begin(), counts_.begin() + static_cast<int>(Call::fallible_end),
                         0L);
}

// Decides the fate of one call and returns the errno to fail with, or 0. `path` is null where the
// caller has none. `length` lets `hook_` change the size of the transfer, and `shorten` is passed
// only by calls that can store a part.
int FaultyPlatform::enter(Call c, const char* path, size_t* length, bool* shorten) {
  std::vector<std::function<void()>> held;  // hooks to run once the lock is let go
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  auto i = static_cast<size_t>(c);
  long n = ++counts_[i];
  // The failure owed after a short write comes before everything else: neither `hook_` nor a rule
  // sees this call, so a rule with a path does not count it in `seen`, though `counts_` has.
  if (after_short_[i] != 0) {
    int e = after_short_[i];
    after_short_[i] = 0;
    return e;
  }
  int error = hook_ ? hook_(c, n, path, length) : 0;
  for (auto& r : rules_) {
    if (r.call != c) continue;
    long k = n;
    if (!r.path.empty()) {
      // A null path, or the empty one of an unknown descriptor, never matches a rule that names a
      // path.
      if (path == nullptr || r.path != path) continue;
      k = ++r.seen;
    }
    if (!(k == r.nth || (r.every && k > r.nth))) continue;
    // The hook is copied, since `rules_` may be changed by another thread once the lock is let go.
    if (r.before && r.unlocked) held.push_back(r.before);
    if (r.before && !r.unlocked) r.before();
    if (r.error == 0) continue;
    // A call that cannot be shortened passes no `shorten`, and the rule then falls through to a
    // plain failure.
    if (r.short_write && shorten != nullptr) {
      *shorten = true;
      after_short_[i] = r.error;
      continue;
    }
    // No break here: later rules still count and run their hooks, and the last one that matches
    // with an error wins, over `hook_` too.
    error = r.error;
  }
  lock.unlock();
  for (const auto& hook : held) hook();
  // For a call that has no way to report failure the error is dropped; its rules serve only for
  // their hooks.
  return can_fail(c) ? error : 0;
}

// Returns from the enclosing function, so it fits only those that report failure as -1 with errno.
// Calls that pass a length or `shorten`, or must clean up first, write the test out instead.
#define ZT_FAULT_AT(call_id, path)     \
  if (int e_ = enter(call_id, path)) { \
    errno = e_;                        \
    return -1;                         \
  }
#define ZT_FAULT(call_id) ZT_FAULT_AT(call_id, nullptr)

// The path that rules are matched against: "f" in a directory opened as "a/b" gives "a/b/f", and
// in "/" gives "/f". A directory that is not in the map adds nothing, so names in the current
// directory stay bare.
std::string FaultyPlatform::path_in(int dir, const char* name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = directory_paths_.find(dir);
  std::string path = it != directory_paths_.end() ? it->second : "";
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

// Names the directory itself, so the current directory, kept as an empty string, or an unknown one
// reads as "." here, where path_in() adds no prefix for it.
std::string FaultyPlatform::directory_path(int dir) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = directory_paths_.find(dir);
  return it == directory_paths_.end() || it->second.empty() ? "." : it->second;
}

// Only files are looked up: a directory's descriptor gives an empty string, so a rule on close
// cannot pick out a directory by its path.
std::string FaultyPlatform::file_path(int fd) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = file_paths_.find(fd);
  return it == file_paths_.end() ? "" : it->second;
}

// A failed open is passed over, so callers need not check first. The path is the one in use at
// that moment: a later rename does not change it, and rules on the descriptor still match the old
// name.
void FaultyPlatform::remember_file(int fd, const std::string& path) {
  if (fd < 0) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  file_paths_[fd] = path;
}

void FaultyPlatform::forget_descriptor(int fd) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  directory_paths_.erase(fd);
  file_paths_.erase(fd);
}

int FaultyPlatform::open_directory(int at, const char* path, bool follow) {
  const std::string opened_by = at == kCurrentDirectory ? std::string(path) : path_in(at, path);
  ZT_FAULT_AT(Call::open_directory, opened_by.c_str());
  int fd = base_.open_directory(at, path, follow);
  if (fd >= 0) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // "." is kept as empty so that path_in() gives "f" and not "./f" for what lies in it.
    directory_paths_[fd] = opened_by == "." ? "" : opened_by;
  }
  return fd;
}
int FaultyPlatform::list_directory(int dir, std::vector<DirEntry>* entries) {
  const std::string path = directory_path(dir);
  ZT_FAULT_AT(Call::list_directory, path.c_str());
  int r = base_.list_directory(dir, entries);
  if (listings_without_kinds)
    for (auto& e : *entries) e.kind = EntryKind::unknown;
  // Added after the kinds are blanked, so it stays a regular file. Nothing creates it, so it can
  // stand for a file that is gone by the time it is opened.
  if (r == 0 && !listed_also.empty())
    entries->push_back(DirEntry{listed_also, EntryKind::regular, 1});
  return r;
}
int FaultyPlatform::sync_directory(int dir) {
  const std::string path = directory_path(dir);
  ZT_FAULT_AT(Call::sync_directory, path.c_str());
  return base_.sync_directory(dir);
}
int FaultyPlatform::open_read(int dir, const char* name) {
  const std::string path = path_in(dir, name);
  ZT_FAULT_AT(Call::open_read, path.c_str());
  int fd = base_.open_read(dir, name);
  remember_file(fd, path);
  return fd;
}
int FaultyPlatform::check_writable(int fd, int dir, const char* name) {
  const std::string path = path_in(dir, name);
  ZT_FAULT_AT(Call::check_writable, path.c_str());
  return base_.check_writable(fd, dir, name);
}
int FaultyPlatform::check_creatable(int dir) {
  const std::string path = directory_path(dir);
  ZT_FAULT_AT(Call::check_creatable, path.c_str());
  return base_.check_creatable(dir);
}
int FaultyPlatform::create_exclusive(int dir, const char* name) {
  const std::string path = path_in(dir, name);
  ZT_FAULT_AT(Call::create_exclusive, path.c_str());
  int fd = base_.create_exclusive(dir, name);
  remember_file(fd, path);
  return fd;
}
int FaultyPlatform::create_unnamed(int dir, const char* for_name) {
  // Rules match the name that work_file_of() makes for the target, not the target's own name.
  const std::string path = work_file_of(path_in(dir, for_name));
  ZT_FAULT_AT(Call::create_unnamed, path.c_str());
  // Comes after the fault check, so the refused call is still counted and a rule's own error takes
  // precedence.
  if (refuse_unnamed) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int fd = base_.create_unnamed(dir, for_name);
  remember_file(fd, path);
  return fd;
}
int FaultyPlatform::link_unnamed(int fd, int dir, const char* name) {
  const std::string path = path_in(dir, name);
  ZT_FAULT_AT(Call::link_unnamed, path.c_str());
  int r = base_.link_unnamed(fd, dir, name);
  // From here on, rules on the descriptor match the name it was linked under, no longer the work
  // file's.
  if (r == 0) remember_file(fd, path);
  return r;
}
int FaultyPlatform::lstat(int dir, const char* name, FileInfo* info) {
  const std::string path = path_in(dir, name);
  ZT_FAULT_AT(Call::lstat, path.c_str());
  return base_.lstat(dir, name, info);
}
int FaultyPlatform::stat(int dir, const char* path, FileInfo* info) {
  const std::string where = path_in(dir, path);
  ZT_FAULT_AT(Call::stat, where.c_str());
  return base_.stat(dir, path, info);
}
int FaultyPlatform::open_read_following(int dir, const char* path) {
  const std::string where = path_in(dir, path);
  ZT_FAULT_AT(Call::open_read_following, where.c_str());
  int fd = base_.open_read_following(dir, path);
  remember_file(fd, where);
  return fd;
}
bool FaultyPlatform::exists(int dir, const char* name) {
  const std::string path = dir == kCurrentDirectory ? std::string(name) : path_in(dir, name);
  // The result is dropped, as a bool has no room for an error; rules here can only run hooks.
  enter(Call::exists, path.c_str());
  return base_.exists(dir, name);
}
int FaultyPlatform::link(int dir, const char* from, const char* to) {
  const std::string path = path_in(dir, from);
  ZT_FAULT_AT(Call::link, path.c_str());
  return base_.link(dir, from, to);
}
// Rules match the name moved from, not the one moved to; the same holds for link() and
// rename_noreplace(), and exchange() goes by its first name.
int FaultyPlatform::rename(int dir, const char* from, const char* to) {
  const std::string path = path_in(dir, from);
  ZT_FAULT_AT(Call::rename, path.c_str());
  return base_.rename(dir, from, to);
}
int FaultyPlatform::rename_noreplace(int dir, const char* from, const char* to) {
  const std::string path = path_in(dir, from);
  ZT_FAULT_AT(Call::rename_noreplace, path.c_str());
  return base_.rename_noreplace(dir, from, to);
}
int FaultyPlatform::exchange(int dir, const char* a, const char* b) {
  const std::string path = path_in(dir, a);
  ZT_FAULT_AT(Call::exchange, path.c_str());
  if (refuse_exchange) {
    errno = EINVAL;
    return -1;
  }
  return base_.exchange(dir, a, b);
}
bool FaultyPlatform::append_only(int dir) {
  const std::string path = directory_path(dir);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Compared with directory_path(), so the current directory has to be listed as ".".
    for (const std::string& d : append_only_directories)
      if (d == path) return true;
  }
  return base_.append_only(dir);
}
int FaultyPlatform::unlink(int dir, const char* name) {
  const std::string path = path_in(dir, name);
  ZT_FAULT_AT(Call::unlink, path.c_str());
  return base_.unlink(dir, name);
}
int FaultyPlatform::fstat(int fd, FileInfo* info) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::fstat, path.empty() ? nullptr : path.c_str());
  return base_.fstat(fd, info);
}
ssize_t FaultyPlatform::read(int fd, void* buf, size_t n) {
  const std::string path = file_path(fd);
  if (int e = enter(Call::read, path.c_str(), &n)) {
    errno = e;
    return -1;
  }
  return base_.read(fd, buf, n);
}
ssize_t FaultyPlatform::pread(int fd, void* buf, size_t n, off_t offset) {
  const std::string path = file_path(fd);
  if (int e = enter(Call::pread, path.c_str(), &n)) {
    errno = e;
    return -1;
  }
  return base_.pread(fd, buf, n, offset);
}
ssize_t FaultyPlatform::write(int fd, const void* buf, size_t n) {
  bool shorten = false;
  const std::string path = file_path(fd);
  if (int e = enter(Call::write, path.c_str(), &n, &shorten)) {
    errno = e;
    return -1;
  }
  // Of 10 bytes 5 are written; a single byte is written whole, as half of it would be 0 and no
  // progress.
  if (shorten && n > 1) n /= 2;
  return base_.write(fd, buf, n);
}
ssize_t FaultyPlatform::writev(int fd, const struct iovec* iov, int count) {
  bool shorten = false;
  const std::string path = file_path(fd);
  if (int e = enter(Call::writev, path.c_str(), nullptr, &shorten)) {
    errno = e;
    return -1;
  }
  if (shorten && count > 0) {
    // Store half of the first buffer only.
    size_t half = iov[0].iov_len / 2;
    if (half == 0) half = iov[0].iov_len;
    return base_.write(fd, iov[0].iov_base, half);
  }
  return base_.writev(fd, iov, count);
}
ssize_t FaultyPlatform::copy_file_range(int in, off_t* offset, int out_fd, size_t n) {
  // Given no path, so only rules without one can match a copy.
  ZT_FAULT(Call::copy_file_range);
  return base_.copy_file_range(in, offset, out_fd, n);
}
int FaultyPlatform::fchmod(int fd, mode_t mode) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::fchmod, path.empty() ? nullptr : path.c_str());
  return base_.fchmod(fd, mode);
}
int FaultyPlatform::fchown(int fd, uid_t uid, gid_t gid) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::fchown, path.empty() ? nullptr : path.c_str());
  return base_.fchown(fd, uid, gid);
}
int FaultyPlatform::get_access_acl(int fd, std::string* acl) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::get_access_acl, path.empty() ? nullptr : path.c_str());
  return base_.get_access_acl(fd, acl);
}
int FaultyPlatform::set_access_acl(int fd, const std::string& acl) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::set_access_acl, path.empty() ? nullptr : path.c_str());
  return base_.set_access_acl(fd, acl);
}
int FaultyPlatform::fdatasync(int fd) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::fdatasync, path.c_str());
  return base_.fdatasync(fd);
}
int FaultyPlatform::close(int fd) {
  const std::string path = file_path(fd);
  // Forgotten before the real close: once that is done, another thread's open may get the same
  // number, and a later erase would remove the new file's path.
  forget_descriptor(fd);
  if (int e = enter(Call::close, path.c_str())) {
    // A failed close still releases the descriptor, as on Linux.
    base_.close(fd);
    // Set after the real close, which may change errno itself.
    errno = e;
    return -1;
  }
  return base_.close(fd);
}
int FaultyPlatform::duplicate(int fd) {
  enter(Call::duplicate);
  // The copy is not entered in the path maps, so calls on it match only rules without a path.
  return base_.duplicate(fd);
}
void FaultyPlatform::release(int fd) {
  forget_descriptor(fd);
  enter(Call::release);
  base_.release(fd);
}
void FaultyPlatform::advise_sequential(int fd) {
  enter(Call::advise_sequential);
  base_.advise_sequential(fd);
}
void FaultyPlatform::start_writeback(int fd, off_t offset, off_t length) {
  enter(Call::start_writeback);
  base_.start_writeback(fd, offset, length);
}

int FaultyPlatform::next_data(int fd, off_t from, off_t* start, off_t* end) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::next_data, path.c_str());
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A file listed here has made-up data ranges, each from its first byte up to but not including
    // its last. They must be in ascending order, as the first that ends after `from` is taken.
    // With 0-4096 and 8192-12288, `from` 1000 gives 1000-4096, 5000 gives 8192-12288, and 12288
    // gives ENXIO, as lseek() does with SEEK_DATA past the last data.
    auto it = stored_ranges.find(path);
    if (it != stored_ranges.end()) {
      for (const auto& [first, last] : it->second) {
        if (last <= from) continue;
        *start = std::max(first, from);
        *end = last;
        return 0;
      }
      errno = ENXIO;
      return -1;
    }
  }
  return base_.next_data(fd, from, start, end);
}
int FaultyPlatform::skip_ahead(int fd, off_t n) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::skip_ahead, path.c_str());
  return base_.skip_ahead(fd, n);
}
int FaultyPlatform::set_size(int fd, off_t size) {
  const std::string path = file_path(fd);
  ZT_FAULT_AT(Call::set_size, path.c_str());
  return base_.set_size(fd, size);
}
int FaultyPlatform::absolute_path(int dir, std::string* path) {
  const std::string where = directory_path(dir);
  ZT_FAULT_AT(Call::absolute_path, where.c_str());
  return base_.absolute_path(dir, path);
}

#undef ZT_FAULT
#undef ZT_FAULT_AT

long FaultyPlatform::process_id() { return pid; }
uid_t FaultyPlatform::effective_uid() { return euid != 0 ? euid : base_.effective_uid(); }
bool FaultyPlatform::may_override_sticky() { return sticky_override; }
// An `open_files` of 0 means that the real limit is asked for.
size_t FaultyPlatform::open_files_limit() {
  return open_files != 0 ? open_files : base_.open_files_limit();
}
int FaultyPlatform::raise_open_files_limit() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Attempts are counted, also those that are made to fail below.
    ++open_files_raises;
    if (open_files_raise_error != 0) {
      errno = open_files_raise_error;
      return -1;
    }
    if (open_files != 0) {
      // The maximum keeps a raise from lowering the limit: 256 with a hard limit of 4096 becomes
      // 4096, while a hard limit below 256 leaves 256.
      open_files = std::max(open_files, open_files_hard);
      return 0;
    }
  }
  return base_.raise_open_files_limit();
}
unsigned FaultyPlatform::online_cores() { return base_.online_cores(); }
size_t FaultyPlatform::address_space_room() {
  return address_space != 0 ? address_space : base_.address_space_room();
}
StandardStreams FaultyPlatform::standard_streams() { return streams; }
bool FaultyPlatform::environment(const char* name, std::string* value) {
  // With `pass_environment` off, each variable reads as not set, so the outcome does not hang on
  // the machine the test runs on.
  return pass_environment && base_.environment(name, value);
}
bool FaultyPlatform::git_config(int dir, const std::vector<std::string>& options,
                                std::string* printed) {
  return pass_environment && base_.git_config(dir, options, printed);
}
bool FaultyPlatform::start_thread(std::thread* thread, std::function<void()> body) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // 0 refuses, a negative number sets no bound, and a positive one is used up: with 2, two calls
    // go on and the third is refused. A start that then fails in `base_` has used its turn as
    // well.
    if (threads_left == 0) return false;
    if (threads_left > 0) --threads_left;
  }
  if (!base_.start_thread(thread, std::move(body))) return false;
  ++threads_started_;
  return true;
}

ssize_t FaultyPlatform::write_stdout(const void* buf, size_t n) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  out.append(static_cast<const char*>(buf), n);
  // The result of the real write is ignored: the caller is told that all was written, as the text
  // is already in `out`.
  if (pass_stdout) base_.write_stdout(buf, n);
  return static_cast<ssize_t>(n);
}
ssize_t FaultyPlatform::write_stderr(const void* buf, size_t n) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  err.append(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}
bool FaultyPlatform::stdout_is_terminal() { return terminal; }
bool FaultyPlatform::stderr_is_terminal() { return error_terminal; }

KeyResult FaultyPlatform::wait_for_key() {
  ++waits;
  // Runs before the interrupt is looked at, so that a hook calling press_interrupt() makes this
  // very wait end as interrupted, unless signals are blocked.
  if (on_key_wait) on_key_wait();
  if (interrupt_) return KeyResult::interrupted;
  return key;
}

void FaultyPlatform::install_interrupt_handler() {}

// Acts as a signal would: while blocked it is only held as pending, which interrupt_arrived() sees
// and interrupt_requested() does not, until unblock_signals() delivers it.
void FaultyPlatform::press_interrupt() {
  if (blocked_)
    pending_ = true;
  else
    interrupt_ = true;
}
bool FaultyPlatform::interrupt_requested() { return interrupt_; }
bool FaultyPlatform::interrupt_arrived() { return interrupt_ || pending_; }
void FaultyPlatform::block_signals() {
  // Only the main thread's mask is modelled; a call from any other thread changes nothing.
  if (std::this_thread::get_id() == main_thread_) blocked_ = true;
}
void FaultyPlatform::unblock_signals() {
  if (std::this_thread::get_id() != main_thread_) return;
  blocked_ = false;
  if (pending_) {
    pending_ = false;
    interrupt_ = true;
  }
}

}  // namespace zt::platform
