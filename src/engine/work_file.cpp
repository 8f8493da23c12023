// The work file protocol: the file in process is only read; its changed copy
// is written to a new file beside it, made durable, and swapped in so that
// the file's name points at complete content at every moment.
#include <cerrno>

#include "engine/file_process.h"
#include "report/failure.h"
#include "report/interrupt.h"
#include "report/messages.h"

namespace zt::engine {

namespace msg = report::msg;
using report::end_run;
using report::error_line;
using report::print_summary;
using report::set_last_error;

namespace {

constexpr int kNameCount = 26 * 26 * 26;

// Appends `value` in base 32, digits 0-9 and A-V, most significant first.
void append_base32(std::string& out, long value) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  auto v = static_cast<unsigned long>(value);
  char text[16];
  size_t n = sizeof text;
  do {
    text[--n] = digits[v % 32];
    v /= 32;
  } while (v != 0 && n > 0);
  for (; n < sizeof text; ++n) out.push_back(text[n]);
}

// The base followed by the three letters of `counter`, AAA to ZZZ.
std::string temp_name(const std::string& base, int counter) {
  std::string s = base;
  s += static_cast<char>('A' + counter / 676);
  s += static_cast<char>('A' + counter / 26 % 26);
  s += static_cast<char>('A' + counter % 26);
  return s;
}

// A file system without hard links says so with one of these.
bool no_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

}  // namespace

bool make_temp_name(RunState& run, const std::string& directory, std::string* name) {
  if (run.temp_base.empty()) {
    run.temp_base.push_back('_');
    append_base32(run.temp_base, run.platform.process_id());
    run.temp_base += '.';
  }
  for (int tried = 0; tried < kNameCount; ++tried) {
    run.temp_counter = (run.temp_counter + 1) % kNameCount;
    std::string candidate = temp_name(run.temp_base, run.temp_counter);
    if (run.platform.exists(candidate.c_str())) continue;
    if (!directory.empty() && run.platform.exists((directory + candidate).c_str())) continue;
    *name = candidate;
    return true;
  }
  *name = temp_name(run.temp_base, run.temp_counter);
  errno = EEXIST;
  return false;
}

bool open_file_streams(RunState& run, FileJob& job) {
  auto& p = run.platform;
  int fd = p.open_read(run.input_path.c_str());
  if (fd < 0 || p.check_writable(run.input_path.c_str()) != 0) {
    set_last_error(run, errno);
    if (fd >= 0) p.close(fd);
    error_line(run, msg::kErrOpenInput, {run.input_path});
    print_summary(run);
    end_run(run, 1);
  }
  run.input_stream.fd = fd;
  if (p.fstat(fd, &job.info) != 0) {
    set_last_error(run, errno);
    error_line(run, msg::kErrBindInput, {run.input_path});
    report::close_files(run);
    print_summary(run);
    end_run(run, 1);
  }
  if (!job.info.is_regular()) {
    // Replaced by something else since it was listed: passed over.
    report::close_files(run);
    return false;
  }
  p.advise_sequential(fd);
  return true;
}

void open_work_file(RunState& run, FileJob& job, off_t prefix) {
  auto& p = run.platform;
  const std::string directory = run.work_path;  // the pattern's directory
  std::string backup;
  int fd = -1;
  if (make_temp_name(run, directory, &run.work_name) && make_temp_name(run, directory, &backup)) {
    run.backup_name = backup;
    for (;;) {
      run.work_path = directory + run.work_name;
      fd = p.create_exclusive(run.work_path.c_str());
      if (fd >= 0 || errno != EEXIST) break;
      // Taken since it was tested: the next candidate. Coming round to the
      // backup name means that no other name is free.
      if (!make_temp_name(run, directory, &run.work_name)) break;
      if (run.work_name == backup) {
        errno = EEXIST;
        break;
      }
    }
  } else {
    run.work_path = directory + run.work_name;
  }
  run.backup_path = directory + run.backup_name;
  if (fd < 0) {
    set_last_error(run, errno);
    error_line(run, msg::kErrOpenWork, {run.work_path});
    print_summary(run);
    end_run(run, 1);
  }
  run.work_file_exists = true;
  run.work_stream.attach(fd);
  // The changed file keeps the original's permission bits (never wider) and,
  // where the process may set them, its owner and group. Set-id and sticky
  // bits are not carried over.
  bool bound = p.fchmod(fd, job.info.mode & 0777) == 0;
  if (bound && p.fchown(fd, job.info.uid, job.info.gid) != 0) {
    if (errno == EPERM || errno == EINVAL) {
      // Not the owner's to give away; the group may still be ours to set.
      if (p.fchown(fd, static_cast<uid_t>(-1), job.info.gid) != 0 && errno != EPERM &&
          errno != EINVAL)
        bound = false;
    } else {
      bound = false;
    }
  }
  if (!bound) {
    set_last_error(run, errno);
    error_line(run, msg::kErrBindWork, {run.work_path});
    // The empty work file stays, as it is when its binding fails.
    run.work_file_exists = false;
    report::close_files(run);
    print_summary(run);
    end_run(run, 1);
  }
  if (prefix <= 0) return;

  // The bytes before the block in which the first occurrence lies: copied by
  // the kernel where it can, else read again block by block.
  auto fail_bulk = [&](int err) {
    set_last_error(run, err);
    error_line(run, msg::kErrRegularPutc);
    report::close_files(run);
    report::delete_work_file(run);
    report::report_file_unchanged(run);
    report::report_disk_full(run);
    print_summary(run);
    end_run(run, 1);
  };
  off_t offset = 0;
  bool by_kernel = true;
  while (offset < prefix) {
    // One block at a time, so that the interrupt key is answered promptly.
    report::check_interrupt(run);
    auto want = static_cast<size_t>(prefix - offset);
    if (want > run.block_size) want = run.block_size;
    if (by_kernel) {
      ssize_t r = p.copy_file_range(run.input_stream.fd, &offset, fd, want);
      if (r > 0) {
        run.work_stream.note_written(static_cast<size_t>(r));
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                    errno == EBADF || errno == ETXTBSY)) {
        by_kernel = false;
        continue;
      }
      if (r < 0) fail_bulk(errno);
      // The file ended before bytes it had a moment ago: it was cut short
      // while read, and a copy of it would not be complete.
      fail_read(run, EIO);
    }
    size_t room = run.work_stream.space_left();
    if (want > room) want = room;
    ssize_t r = p.pread(run.input_stream.fd, run.work_stream.space(), want, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail_read(run, errno);
    if (r == 0) fail_read(run, EIO);
    run.work_stream.commit_filled(static_cast<size_t>(r));
    offset += r;
    if (run.work_stream.space_left() == 0 && !run.work_stream.flush()) fail_bulk(errno);
  }
}

void commit_work_file(RunState& run, FileJob& job) {
  (void)job;
  auto& p = run.platform;
  if (!run.work_stream.is_open()) {
    // No occurrence: the file was only read, and stays as it was.
    report::close_files(run);
    run.file_in_process = false;
    return;
  }
  // Everything written out and on the disk before the swap begins.
  run.console.flush();
  if (!run.work_stream.flush() || p.fdatasync(run.work_stream.fd) != 0) {
    set_last_error(run, errno);
    error_line(run, msg::kErrCloseFiles);
    run.work_file_exists = false;  // it stays where it is; end_run closes it
    end_run(run, 1);
  }
  // A key pressed while the work file was synced still keeps the file as it was.
  report::check_interrupt(run);
  try {
    report::close_files(run);
  } catch (const RunEnded&) {
    run.work_file_exists = false;
    throw;
  }

  // The swap: no interrupt, hang-up or termination between its steps.
  p.block_signals();
  bool linked = p.link(run.input_path.c_str(), run.backup_path.c_str()) == 0;
  if (!linked) {
    int err = errno;
    if (!no_hard_links(err) ||
        p.rename_noreplace(run.input_path.c_str(), run.backup_path.c_str()) != 0) {
      if (no_hard_links(err)) err = errno;
      p.unblock_signals();
      set_last_error(run, err);
      error_line(run, msg::kErrRenameToBackup, {run.backup_path});
      report::delete_work_file(run);
      report::report_file_unchanged(run);
      print_summary(run);
      end_run(run, 1);
    }
  }
  if (p.rename(run.work_path.c_str(), run.input_path.c_str()) != 0) {
    set_last_error(run, errno);
    error_line(run, msg::kErrRenameWork, {run.work_path, run.input_path});
    // With a linked backup the file still holds its old content: the
    // restore is the removal of the backup name.
    bool restored = linked
                        ? p.unlink(run.backup_path.c_str()) == 0
                        : p.rename_noreplace(run.backup_path.c_str(), run.input_path.c_str()) == 0;
    p.unblock_signals();
    if (restored) {
      report::report_file_unchanged(run);
      // The work file stays under its name, holding the changed content.
      run.work_file_exists = false;
      run.file_in_process = false;
      return;
    }
    set_last_error(run, errno);
    error_line(run, msg::kErrRestore, {run.input_path});
    report::delete_work_file(run);
    print_summary(run);
    end_run(run, 1);
  }
  run.work_file_exists = false;  // it is the file now
  if (p.unlink(run.backup_path.c_str()) != 0) {
    p.unblock_signals();
    set_last_error(run, errno);
    error_line(run, msg::kErrDeleteBackup, {run.backup_path});
    print_summary(run);
    end_run(run, 1);
  }
  run.file_in_process = false;
  run.console.print(msg::kCountLine,
                    {report::Arg::count(run.match_count), run.match_count > 1 ? "TIMES" : "TIME"});
  ++run.files_changed;
  p.unblock_signals();
}

void process_file(RunState& run, FileJob& job) {
  run.match_count = 0;
  run.file_in_process = true;
  if (!open_file_streams(run, job)) {
    run.file_in_process = false;
    return;
  }
  copy_with_replacements(run, job);
  commit_work_file(run, job);
}

}  // namespace zt::engine
