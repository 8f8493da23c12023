#include "engine/work_file.h"

#include <cerrno>

#include "report/messages.h"
#include "run/endings.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"

namespace zt::engine {

namespace msg = report::msg;

namespace {

// A file system without hard links says so with one of these.
bool no_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

// Kernel copies that cannot be made between these two files; the bytes are
// then copied by hand.
bool no_kernel_copy(int err) {
  return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY;
}

// Picks the work and backup names and creates the work file under the
// first; the descriptor, or -1 with errno set.
int create_under_new_name(Run& run, TempNames& names, FileInProcess& file) {
  auto& p = run.platform;
  const std::string& dir = file.directory;
  std::string backup;
  int fd = -1;
  if (!names.next(p, dir, &file.work_name) || !names.next(p, dir, &backup)) {
    file.work_path = dir + file.work_name;
    file.backup_path = dir + file.backup_name;
    return -1;
  }
  file.backup_name = backup;
  file.backup_path = dir + backup;
  for (;;) {
    file.work_path = dir + file.work_name;
    fd = p.create_exclusive(file.work_path.c_str());
    if (fd >= 0 || errno != EEXIST) return fd;
    // Taken since it was tested: the next candidate. Coming round to the
    // backup name means that no other name is free.
    if (!names.next(p, dir, &file.work_name)) return -1;
    if (file.work_name == backup) {
      errno = EEXIST;
      return -1;
    }
  }
}

// The changed file keeps the original's permission bits (never wider) and,
// where the process may set them, its owner and group. Set-id and sticky
// bits are not carried over.
bool bind_mode_and_owner(platform::Platform& p, int fd, const platform::FileInfo& info) {
  if (p.fchmod(fd, info.mode & 0777) != 0) return false;
  if (p.fchown(fd, info.uid, info.gid) == 0) return true;
  if (errno != EPERM && errno != EINVAL) return false;
  // Not the owner's to give away; the group may still be ours to set.
  return p.fchown(fd, static_cast<uid_t>(-1), info.gid) == 0 || errno == EPERM || errno == EINVAL;
}

// The rest of the leading bytes once the kernel cannot copy them: read
// straight into the work stream's buffer, written out as it fills.
void copy_leading_by_hand(Run& run, FileInProcess& file, off_t offset, off_t length) {
  auto& p = run.platform;
  WorkStream& work = file.work;
  while (offset < length) {
    check_interrupt(run);
    auto want = static_cast<size_t>(length - offset);
    if (want > run.block_size) want = run.block_size;
    if (want > work.space_left()) want = work.space_left();
    ssize_t r = p.pread(file.input.fd, work.space(), want, offset);
    if (r < 0 && errno == EINTR) continue;
    // A file that ends before bytes it had a moment ago was cut short while
    // read: a copy of it would not be complete.
    if (r <= 0) fail(run, r < 0 ? errno : EIO, rows::kReading, {file.input_path});
    work.commit_filled(static_cast<size_t>(r));
    offset += r;
    if (work.space_left() == 0 && !work.flush()) fail(run, errno, rows::kRegularPutc);
  }
}

// Everything written out and on the disk before the swap begins.
void write_out_and_sync(Run& run, FileInProcess& file) {
  run.console.flush();
  if (!file.work.flush() || run.platform.fdatasync(file.work.fd) != 0)
    fail(run, errno, rows::kCommitCloseFiles);
}

// Makes the backup name: a hard link to the file, or where the file system
// has none, a rename that never replaces. 0, or the errno of the failure.
int make_backup(platform::Platform& p, const FileInProcess& file, bool* linked) {
  *linked = p.link(file.input_path.c_str(), file.backup_path.c_str()) == 0;
  if (*linked) return 0;
  int err = errno;
  if (!no_hard_links(err)) return err;
  if (p.rename_noreplace(file.input_path.c_str(), file.backup_path.c_str()) == 0) return 0;
  return errno;
}

// The work file could not take the file's name: the backup takes it back.
// With a linked backup the file still holds its old content, so the restore
// is the removal of the backup name. Returns when the file is restored.
void restore_from_backup(Run& run, FileInProcess& file, bool linked) {
  auto& p = run.platform;
  bool restored = linked
                      ? p.unlink(file.backup_path.c_str()) == 0
                      : p.rename_noreplace(file.backup_path.c_str(), file.input_path.c_str()) == 0;
  int err = errno;
  p.unblock_signals();
  if (!restored) fail(run, err, rows::kRestore, {file.input_path});
  report_file_unchanged(run);
  // The work file stays under its name, holding the changed content.
  file.work_file_exists = false;
}

// The swap, with no interrupt, hang-up or termination between its steps.
void swap_in(Run& run, FileInProcess& file) {
  auto& p = run.platform;
  p.block_signals();
  bool linked = false;
  if (int err = make_backup(p, file, &linked)) {
    p.unblock_signals();
    fail(run, err, rows::kRenameToBackup, {file.backup_path});
  }
  if (p.rename(file.work_path.c_str(), file.input_path.c_str()) != 0) {
    set_last_error(run, errno);
    error_line(run, msg::kErrRenameWork, {file.work_path, file.input_path});
    restore_from_backup(run, file, linked);
    return;
  }
  file.work_file_exists = false;  // it is the file now
  run.record_swap(file.directory, file.info);
  if (p.unlink(file.backup_path.c_str()) != 0) {
    int err = errno;
    p.unblock_signals();
    fail(run, err, rows::kDeleteBackup, {file.backup_path});
  }
  run.console.print(msg::kCountLine, {report::Arg::count(file.match_count),
                                      file.match_count > 1 ? "TIMES" : "TIME"});
  ++run.files_changed;
  p.unblock_signals();
}

}  // namespace

void create_work_file(Run& run, TempNames& names, FileInProcess& file) {
  int fd = create_under_new_name(run, names, file);
  if (fd < 0) fail(run, errno, rows::kOpenWork, {file.work_path});
  file.work_file_exists = true;
  file.work.attach(fd);
  // When the binding fails, the empty work file stays.
  if (!bind_mode_and_owner(run.platform, fd, file.info))
    fail(run, errno, rows::kBindWork, {file.work_path});
}

void copy_leading_bytes(Run& run, FileInProcess& file, off_t length) {
  off_t offset = 0;
  while (offset < length) {
    // One block at a time, so that the interrupt key is answered promptly.
    check_interrupt(run);
    auto want = static_cast<size_t>(length - offset);
    if (want > run.block_size) want = run.block_size;
    ssize_t r = run.platform.copy_file_range(file.input.fd, &offset, file.work.fd, want);
    if (r > 0) {
      file.work.note_written(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && no_kernel_copy(errno)) return copy_leading_by_hand(run, file, offset, length);
    if (r < 0) fail(run, errno, rows::kRegularPutc);
    // The file ended before bytes it had a moment ago: cut short while read.
    fail(run, EIO, rows::kReading, {file.input_path});
  }
}

bool close_if_unchanged(Run& run, FileInProcess& file) {
  if (file.work.is_open()) return false;
  // No occurrence: the file was only read, and stays as it was.
  if (int err = close_files(run)) fail(run, err, rows::kCloseFiles);
  return true;
}

void write_out(Run& run, FileInProcess& file) {
  // What was printed waits behind the files before it anyway; it is written
  // when they are done.
  if (!file.work.flush()) fail(run, errno, rows::kCommitCloseFiles);
}

void swap_in_synced(Run& run, FileInProcess& file, int sync_error) {
  if (sync_error != 0) fail(run, sync_error, rows::kCommitCloseFiles);
  if (int err = close_files(run)) fail(run, err, rows::kCommitCloseFiles);
  swap_in(run, file);
}

void commit_work_file(Run& run, FileInProcess& file) {
  if (close_if_unchanged(run, file)) return;
  write_out_and_sync(run, file);
  // A key pressed while the work file was synced still keeps the file as it was.
  check_interrupt(run);
  if (int err = close_files(run)) fail(run, err, rows::kCommitCloseFiles);
  swap_in(run, file);
}

}  // namespace zt::engine
