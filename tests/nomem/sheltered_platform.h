// The test double with its own bookkeeping (the paths it names calls by,
// its counts, what it captures of the output) out of the refusals' reach:
// only what the real system's calls allocate for the caller (a listing, an
// ACL, the environment, git's output, a thread) stays refusable.
#pragma once

#include "faulty_platform.h"
#include "refusal.h"

namespace zt::test {

using platform::FileInfo;
using platform::KeyResult;
using platform::StandardStreams;

// Puts a scope guard around each forwarded platform call, so that allocations the base class makes
// during the call are not refused, while the caller's own before and after it still can be. Every
// override has the same two steps: construct a refusal::Exempt, then call the FaultyPlatform
// method of the same name with the arguments unchanged. The class holds no state, so results and
// injected faults are those of the base. A virtual method that is not overridden here runs without
// this guard, so one added to the base stays refusable until it gets an override of its own.
class ShelteredPlatform final : public platform::FaultyPlatform {
 public:
  int open_directory(int at, const char* path, bool follow) override {
    // The guard must be a named local: an unnamed temporary would be destroyed at its semicolon,
    // before the call below. As a local it lives until the return value has been made, and it ends
    // on every way out, an exception included.
    const refusal::Exempt own;
    // The qualified name turns off virtual dispatch. A plain open_directory(...) would call this
    // override again and recurse without end. Where a base method itself calls another virtual
    // one, that call does come back through this class, and a second guard then lives inside the
    // first.
    return FaultyPlatform::open_directory(at, path, follow);
  }
  int sync_directory(int dir) override {
    const refusal::Exempt own;
    return FaultyPlatform::sync_directory(dir);
  }
  int open_read(int dir, const char* name) override {
    const refusal::Exempt own;
    return FaultyPlatform::open_read(dir, name);
  }
  int check_writable(int fd, int dir, const char* name) override {
    const refusal::Exempt own;
    return FaultyPlatform::check_writable(fd, dir, name);
  }
  int check_creatable(int dir) override {
    const refusal::Exempt own;
    return FaultyPlatform::check_creatable(dir);
  }
  int create_exclusive(int dir, const char* name) override {
    const refusal::Exempt own;
    return FaultyPlatform::create_exclusive(dir, name);
  }
  int create_unnamed(int dir, const char* for_name) override {
    const refusal::Exempt own;
    return FaultyPlatform::create_unnamed(dir, for_name);
  }
  // The exemption does not carry over from create_unnamed: each call has its own guard, so what
  // the caller allocates between making the file and linking it can still be refused.
  int link_unnamed(int fd, int dir, const char* name) override {
    const refusal::Exempt own;
    return FaultyPlatform::link_unnamed(fd, dir, name);
  }
  int lstat(int dir, const char* name, FileInfo* info) override {
    const refusal::Exempt own;
    return FaultyPlatform::lstat(dir, name, info);
  }
  int stat(int dir, const char* path, FileInfo* info) override {
    const refusal::Exempt own;
    return FaultyPlatform::stat(dir, path, info);
  }
  int open_read_following(int dir, const char* path) override {
    const refusal::Exempt own;
    return FaultyPlatform::open_read_following(dir, path);
  }
  bool exists(int dir, const char* name) override {
    const refusal::Exempt own;
    return FaultyPlatform::exists(dir, name);
  }
  int link(int dir, const char* from, const char* to) override {
    const refusal::Exempt own;
    return FaultyPlatform::link(dir, from, to);
  }
  int rename(int dir, const char* from, const char* to) override {
    const refusal::Exempt own;
    return FaultyPlatform::rename(dir, from, to);
  }
  int rename_noreplace(int dir, const char* from, const char* to) override {
    const refusal::Exempt own;
    return FaultyPlatform::rename_noreplace(dir, from, to);
  }
  int exchange(int dir, const char* a, const char* b) override {
    const refusal::Exempt own;
    return FaultyPlatform::exchange(dir, a, b);
  }
  bool append_only(int dir) override {
    const refusal::Exempt own;
    return FaultyPlatform::append_only(dir);
  }
  int unlink(int dir, const char* name) override {
    const refusal::Exempt own;
    return FaultyPlatform::unlink(dir, name);
  }
  int fstat(int fd, FileInfo* info) override {
    const refusal::Exempt own;
    return FaultyPlatform::fstat(fd, info);
  }
  ssize_t read(int fd, void* buf, size_t n) override {
    const refusal::Exempt own;
    return FaultyPlatform::read(fd, buf, n);
  }
  ssize_t pread(int fd, void* buf, size_t n, off_t offset) override {
    const refusal::Exempt own;
    return FaultyPlatform::pread(fd, buf, n, offset);
  }
  ssize_t write(int fd, const void* buf, size_t n) override {
    const refusal::Exempt own;
    return FaultyPlatform::write(fd, buf, n);
  }
  ssize_t writev(int fd, const struct iovec* iov, int count) override {
    const refusal::Exempt own;
    return FaultyPlatform::writev(fd, iov, count);
  }
  // The offset pointer is handed on as it is, so a change the base makes through it is seen
  // directly by the caller.
  ssize_t copy_file_range(int in, off_t* offset, int out_fd, size_t n) override {
    const refusal::Exempt own;
    return FaultyPlatform::copy_file_range(in, offset, out_fd, n);
  }
  int fchmod(int fd, mode_t mode) override {
    const refusal::Exempt own;
    return FaultyPlatform::fchmod(fd, mode);
  }
  int fchown(int fd, uid_t uid, gid_t gid) override {
    const refusal::Exempt own;
    return FaultyPlatform::fchown(fd, uid, gid);
  }
  // The guard covers only what happens inside the call. The string behind acl was built by the
  // caller before the guard existed, so that allocation could still be refused.
  int set_access_acl(int fd, const std::string& acl) override {
    const refusal::Exempt own;
    return FaultyPlatform::set_access_acl(fd, acl);
  }
  int fdatasync(int fd) override {
    const refusal::Exempt own;
    return FaultyPlatform::fdatasync(fd);
  }
  int close(int fd) override {
    const refusal::Exempt own;
    return FaultyPlatform::close(fd);
  }
  int duplicate(int fd) override {
    const refusal::Exempt own;
    return FaultyPlatform::duplicate(fd);
  }
  // With nothing to return, the guard lasts to the closing brace, after the base call has
  // finished.
  void release(int fd) override {
    const refusal::Exempt own;
    FaultyPlatform::release(fd);
  }
  void advise_sequential(int fd) override {
    const refusal::Exempt own;
    FaultyPlatform::advise_sequential(fd);
  }
  void start_writeback(int fd, off_t offset, off_t length) override {
    const refusal::Exempt own;
    FaultyPlatform::start_writeback(fd, offset, length);
  }
  int next_data(int fd, off_t from, off_t* start, off_t* end) override {
    const refusal::Exempt own;
    return FaultyPlatform::next_data(fd, from, start, end);
  }
  int skip_ahead(int fd, off_t n) override {
    const refusal::Exempt own;
    return FaultyPlatform::skip_ahead(fd, n);
  }
  int set_size(int fd, off_t size) override {
    const refusal::Exempt own;
    return FaultyPlatform::set_size(fd, size);
  }
  // Even a query with no arguments is guarded, because what matters is the double's bookkeeping
  // for the call, not what the call hands back.
  long process_id() override {
    const refusal::Exempt own;
    return FaultyPlatform::process_id();
  }
  uid_t effective_uid() override {
    const refusal::Exempt own;
    return FaultyPlatform::effective_uid();
  }
  bool may_override_sticky() override {
    const refusal::Exempt own;
    return FaultyPlatform::may_override_sticky();
  }
  size_t open_files_limit() override {
    const refusal::Exempt own;
    return FaultyPlatform::open_files_limit();
  }
  int raise_open_files_limit() override {
    const refusal::Exempt own;
    return FaultyPlatform::raise_open_files_limit();
  }
  void reserve_descriptors(size_t count) override {
    const refusal::Exempt own;
    FaultyPlatform::reserve_descriptors(count);
  }
  unsigned online_cores() override {
    const refusal::Exempt own;
    return FaultyPlatform::online_cores();
  }
  size_t address_space_room() override {
    const refusal::Exempt own;
    return FaultyPlatform::address_space_room();
  }
  // The returned object is constructed before the local guard is destroyed, so anything allocated
  // while building it is exempt too. Copies the caller makes later are not.
  StandardStreams standard_streams() override {
    const refusal::Exempt own;
    return FaultyPlatform::standard_streams();
  }
  // Output that the double captures may need a growing buffer. Without the guard, a refusal could
  // strike that buffer instead of the code under test.
  ssize_t write_stdout(const void* buf, size_t n) override {
    const refusal::Exempt own;
    return FaultyPlatform::write_stdout(buf, n);
  }
  ssize_t write_stderr(const void* buf, size_t n) override {
    const refusal::Exempt own;
    return FaultyPlatform::write_stderr(buf, n);
  }
  bool stdout_is_terminal() override {
    const refusal::Exempt own;
    return FaultyPlatform::stdout_is_terminal();
  }
  bool stderr_is_terminal() override {
    const refusal::Exempt own;
    return FaultyPlatform::stderr_is_terminal();
  }
  KeyResult wait_for_key() override {
    const refusal::Exempt own;
    return FaultyPlatform::wait_for_key();
  }
  void install_interrupt_handler() override {
    const refusal::Exempt own;
    FaultyPlatform::install_interrupt_handler();
  }
  bool interrupt_requested() override {
    const refusal::Exempt own;
    return FaultyPlatform::interrupt_requested();
  }
  bool interrupt_arrived() override {
    const refusal::Exempt own;
    return FaultyPlatform::interrupt_arrived();
  }
  // The exemption ends when this call returns, not at unblock_signals: allocations the caller
  // makes while signals are blocked remain refusable.
  void block_signals() override {
    const refusal::Exempt own;
    FaultyPlatform::block_signals();
  }
  void unblock_signals() override {
    const refusal::Exempt own;
    FaultyPlatform::unblock_signals();
  }
};

}  // namespace zt::test
