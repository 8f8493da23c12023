#include "faulty_platform.h"

#include <cerrno>
#include <numeric>

namespace zt::platform {

const char* call_name(Call c) {
  static const char* const names[] = {
      "open_directory", "list_directory", "open_read", "check_writable", "create_exclusive",
      "fstat",          "lstat",          "read",      "pread",          "write",
      "writev",         "copy_file_range", "fchmod",   "fchown",         "fdatasync",
      "close",          "link",           "rename",    "rename_noreplace", "unlink",
      "sync_directory", "exists",         "duplicate", "release",        "advise_sequential",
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

FaultyPlatform& FaultyPlatform::fail(Call call, long nth, int error) {
  Rule r;
  r.call = call;
  r.nth = nth;
  r.error = error;
  return add(std::move(r));
}

FaultyPlatform& FaultyPlatform::fail_from(Call call, long nth, int error) {
  Rule r;
  r.call = call;
  r.nth = nth;
  r.error = error;
  r.every = true;
  return add(std::move(r));
}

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

long FaultyPlatform::total_calls() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::accumulate(counts_.begin(), counts_.begin() + static_cast<int>(Call::fallible_end),
                         0L);
}

int FaultyPlatform::enter(Call c, const char* path, size_t* length, bool* shorten) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto i = static_cast<size_t>(c);
  long n = ++counts_[i];
  if (after_short_[i] != 0) {
    int e = after_short_[i];
    after_short_[i] = 0;
    return e;
  }
  int error = hook_ ? hook_(c, n, path, length) : 0;
  for (auto& r : rules_) {
    if (r.call != c) continue;
    if (!(n == r.nth || (r.every && n > r.nth))) continue;
    if (r.before) r.before();
    if (r.error == 0) continue;
    if (r.short_write && shorten != nullptr) {
      *shorten = true;
      after_short_[i] = r.error;
      continue;
    }
    error = r.error;
  }
  return can_fail(c) ? error : 0;
}

#define ZT_FAULT_AT(call_id, path)     \
  if (int e_ = enter(call_id, path)) { \
    errno = e_;                        \
    return -1;                         \
  }
#define ZT_FAULT(call_id) ZT_FAULT_AT(call_id, nullptr)

int FaultyPlatform::open_directory(int at, const char* path, bool follow) {
  ZT_FAULT_AT(Call::open_directory, path);
  return base_.open_directory(at, path, follow);
}
int FaultyPlatform::list_directory(int dir, std::vector<DirEntry>* entries) {
  ZT_FAULT(Call::list_directory);
  int r = base_.list_directory(dir, entries);
  if (listings_without_kinds)
    for (auto& e : *entries) e.kind = EntryKind::unknown;
  return r;
}
int FaultyPlatform::sync_directory(int dir) {
  ZT_FAULT(Call::sync_directory);
  return base_.sync_directory(dir);
}
int FaultyPlatform::open_read(int dir, const char* name) {
  ZT_FAULT_AT(Call::open_read, name);
  return base_.open_read(dir, name);
}
int FaultyPlatform::check_writable(int fd, int dir, const char* name) {
  ZT_FAULT_AT(Call::check_writable, name);
  return base_.check_writable(fd, dir, name);
}
int FaultyPlatform::create_exclusive(int dir, const char* name) {
  ZT_FAULT_AT(Call::create_exclusive, name);
  return base_.create_exclusive(dir, name);
}
int FaultyPlatform::lstat(int dir, const char* name, FileInfo* info) {
  ZT_FAULT_AT(Call::lstat, name);
  return base_.lstat(dir, name, info);
}
bool FaultyPlatform::exists(int dir, const char* name) {
  enter(Call::exists, name);
  return base_.exists(dir, name);
}
int FaultyPlatform::link(int dir, const char* from, const char* to) {
  ZT_FAULT_AT(Call::link, from);
  return base_.link(dir, from, to);
}
int FaultyPlatform::rename(int dir, const char* from, const char* to) {
  ZT_FAULT_AT(Call::rename, from);
  return base_.rename(dir, from, to);
}
int FaultyPlatform::rename_noreplace(int dir, const char* from, const char* to) {
  ZT_FAULT_AT(Call::rename_noreplace, from);
  return base_.rename_noreplace(dir, from, to);
}
int FaultyPlatform::unlink(int dir, const char* name) {
  ZT_FAULT_AT(Call::unlink, name);
  return base_.unlink(dir, name);
}
int FaultyPlatform::fstat(int fd, FileInfo* info) {
  ZT_FAULT(Call::fstat);
  return base_.fstat(fd, info);
}
ssize_t FaultyPlatform::read(int fd, void* buf, size_t n) {
  if (int e = enter(Call::read, nullptr, &n)) {
    errno = e;
    return -1;
  }
  return base_.read(fd, buf, n);
}
ssize_t FaultyPlatform::pread(int fd, void* buf, size_t n, off_t offset) {
  if (int e = enter(Call::pread, nullptr, &n)) {
    errno = e;
    return -1;
  }
  return base_.pread(fd, buf, n, offset);
}
ssize_t FaultyPlatform::write(int fd, const void* buf, size_t n) {
  bool shorten = false;
  if (int e = enter(Call::write, nullptr, &n, &shorten)) {
    errno = e;
    return -1;
  }
  if (shorten && n > 1) n /= 2;
  return base_.write(fd, buf, n);
}
ssize_t FaultyPlatform::writev(int fd, const struct iovec* iov, int count) {
  bool shorten = false;
  if (int e = enter(Call::writev, nullptr, nullptr, &shorten)) {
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
  ZT_FAULT(Call::copy_file_range);
  return base_.copy_file_range(in, offset, out_fd, n);
}
int FaultyPlatform::fchmod(int fd, mode_t mode) {
  ZT_FAULT(Call::fchmod);
  return base_.fchmod(fd, mode);
}
int FaultyPlatform::fchown(int fd, uid_t uid, gid_t gid) {
  ZT_FAULT(Call::fchown);
  return base_.fchown(fd, uid, gid);
}
int FaultyPlatform::fdatasync(int fd) {
  ZT_FAULT(Call::fdatasync);
  return base_.fdatasync(fd);
}
int FaultyPlatform::close(int fd) {
  if (int e = enter(Call::close)) {
    // A failed close still releases the descriptor, as on Linux.
    base_.close(fd);
    errno = e;
    return -1;
  }
  return base_.close(fd);
}
int FaultyPlatform::duplicate(int fd) {
  enter(Call::duplicate);
  return base_.duplicate(fd);
}
void FaultyPlatform::release(int fd) {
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

#undef ZT_FAULT
#undef ZT_FAULT_AT

long FaultyPlatform::process_id() { return pid; }
uid_t FaultyPlatform::effective_uid() { return euid != 0 ? euid : base_.effective_uid(); }
bool FaultyPlatform::may_override_sticky() { return sticky_override; }
size_t FaultyPlatform::open_files_limit() {
  return open_files != 0 ? open_files : base_.open_files_limit();
}
unsigned FaultyPlatform::online_cores() { return base_.online_cores(); }
StandardStreams FaultyPlatform::standard_streams() { return streams; }
bool FaultyPlatform::start_thread(std::thread* thread, std::function<void()> body) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
  if (on_key_wait) on_key_wait();
  if (interrupt_) return KeyResult::interrupted;
  return key;
}

void FaultyPlatform::install_interrupt_handler() {}

void FaultyPlatform::press_interrupt() {
  if (blocked_)
    pending_ = true;
  else
    interrupt_ = true;
}
bool FaultyPlatform::interrupt_requested() {
  return interrupt_;
}
void FaultyPlatform::block_signals() {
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
