#include "commit/work_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "report/messages.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"
#include "search/holes.h"

namespace zt::engine {

namespace msg = report::msg;
using report::Arg;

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

// A file system that cannot make a file without a name says so with one of
// these; the work file is then made under its name.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// The next free name into `*name` unless it comes round to `other`, the
// file's other generated name, which means that no other name is free:
// false with errno EEXIST then, and where TempNames::next() fails.
bool next_name_other_than(platform::FileSystem& fs, TempNames& names, const Directory& dir,
                          std::string* name, const std::string& other) {
  if (!names.next(fs, dir, name)) return false;
  if (*name != other) return true;
  errno = EEXIST;
  return false;
}

// The backup name the messages print: where the file system exchanges two
// names, the work name, which then holds the old content; else the backup's
// own name.
void name_backup_in_messages(const Run& run, FileInProcess& file) {
  file.backup_path = run.exchanges_on(file.directory->info().dev)
                         ? file.work_path
                         : file.directory->path() + file.backup_name;
}

// create_under_new_name(): picks the work and backup names and creates the
// work file into *fd, unnamed where the file system can (nothing finds it
// before its swap), else under the work name.
Failure create_under_new_name(Run& run, TempNames& names, FileInProcess& file, int* fd) {
  auto& fs = run.platform;
  const Directory& dir = *file.directory;
  std::string backup;
  *fd = -1;
  if (!file.work_name.empty()) {
    // Done again after a failure that was not its own: the names it had.
    backup = file.backup_name;
  } else if (!names.next(fs, dir, &file.work_name) || !names.next(fs, dir, &backup)) {
    file.work_path = dir.path() + file.work_name;
    file.backup_path = dir.path() + file.backup_name;
    return Failure::of(rows::kOpenWork, errno);
  }
  file.backup_name = backup;
  file.backup_path = dir.path() + backup;
  file.work_path = dir.path() + file.work_name;
  if (!file.premade.refused) {
    // Tried once per file: ahead of its turn or here.
    *fd = fs.create_unnamed(dir.fd(), file.name.c_str());
    if (*fd >= 0) {
      file.work_unnamed = true;
      return Failure{};
    }
    if (!no_unnamed_files(errno)) return Failure::of(rows::kOpenWork, errno);
  }
  // A work file under its name could never be removed from there again:
  // the file fails as its swap would.
  if (fs.append_only(dir.fd())) {
    name_backup_in_messages(run, file);
    return Failure::of(rows::kRenameToBackup, EPERM);
  }
  for (;;) {
    file.work_path = dir.path() + file.work_name;
    *fd = fs.create_exclusive(dir.fd(), file.work_name.c_str());
    if (*fd >= 0) return Failure{};
    if (errno != EEXIST) return Failure::of(rows::kOpenWork, errno);
    // Taken since it was tested: the next candidate.
    if (!next_name_other_than(fs, names, dir, &file.work_name, backup))
      return Failure::of(rows::kOpenWork, errno);
  }
}

// A work file that cannot be made for a file that is no longer there (its
// directory removed, say, where the create is refused): the file was
// changed by another program, which is what the run says.
Failure unless_gone(platform::FileSystem& fs, const FileInProcess& file, const Failure& f) {
  platform::FileInfo now;
  if (fs.lstat(file.directory->fd(), file.name.c_str(), &now) != 0 &&
      (errno == ENOENT || errno == ENOTDIR))
    return Failure::of(rows::kChanged, 0);
  return f;
}

// name_work_file(): links an unnamed work file under its work name as its
// swap begins, passing over names taken since, then closes its descriptor
// (the name holds the file).
Failure name_work_file(Run& run, TempNames& names, FileInProcess& file) {
  auto& fs = run.platform;
  const Directory& dir = *file.directory;
  for (;;) {
    if (fs.link_unnamed(file.work.fd, dir.fd(), file.work_name.c_str()) == 0) break;
    int err = errno;
    if (err == EEXIST) {
      err = next_name_other_than(fs, names, dir, &file.work_name, file.backup_name) ? 0 : errno;
      file.work_path = dir.path() + file.work_name;
      if (err == 0) continue;
    }
    // It cannot be made after all: closing it deletes it.
    fs.release(file.work.fd);
    file.work.detach();
    file.work_file_exists = false;
    return unless_gone(fs, file, Failure::of(rows::kOpenWork, err));
  }
  file.work_unnamed = false;
  const int fd = file.work.fd;
  file.work.detach();
  if (fs.close(fd) != 0) return Failure::of(rows::kCommitCloseFiles, errno);
  return Failure{};
}

// bind_to_original(): the changed file keeps the original's access ACL
// exactly, or none where it had none (a default ACL of the directory, which
// its create gave it, goes), its permission bits (never wider) and, where
// the process may set them, its owner and group; set-id and sticky bits are
// not carried over. The ACL first, so that the chmod has the last word on
// the bits: with an ACL, its group bits set the mask, and the original's
// group bits are its mask. The original's ACL is read from `input`, its open
// descriptor, once per file.
bool bind_to_original(platform::FileSystem& fs, int fd, int input, const platform::FileInfo& info) {
  std::string acl;
  if (fs.get_access_acl(input, &acl) != 0 || fs.set_access_acl(fd, acl) != 0) return false;
  if (fs.fchmod(fd, info.mode & 0777) != 0) return false;
  if (fs.fchown(fd, info.uid, info.gid) == 0) return true;
  if (errno != EPERM && errno != EINVAL) return false;
  // Not the owner's to give away; the group may still be ours to set.
  return fs.fchown(fd, static_cast<uid_t>(-1), info.gid) == 0 || errno == EPERM || errno == EINVAL;
}

// The rest of the leading bytes once the kernel cannot copy them: read
// straight into the work stream's buffer, written out as it fills.
Failure copy_leading_by_hand(Run& run, FileInProcess& file, off_t offset, off_t length) {
  auto& fs = run.platform;
  WorkStream& work = file.work;
  while (offset < length) {
    if (key_pressed(run)) return Failure::key();
    auto want = static_cast<size_t>(length - offset);
    if (want > run.block_size) want = run.block_size;
    if (want > work.space_left()) want = work.space_left();
    ssize_t r = fs.pread(file.input.fd, work.space(), want, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Failure::of(rows::kReading, errno);
    // A file that ends before bytes it had a moment ago was cut short while
    // read: a copy of it would not be complete.
    if (r == 0) return Failure::of(rows::kChanged, 0);
    work.commit_filled(static_cast<size_t>(r));
    offset += r;
    if (work.space_left() == 0 && !work.flush()) return Failure::of(rows::kWriteUnheld, errno);
  }
  return Failure{};
}

// make_backup(): the backup name, a hard link to the file or, where the file
// system has none, a rename that never replaces; names taken since are
// passed over. 0, or the errno of the failure.
int make_backup(platform::FileSystem& fs, TempNames& names, FileInProcess& file, bool* linked) {
  const Directory& dir = *file.directory;
  bool links = true;
  // Each candidate once at most: the work name, linked by now, is never
  // handed out again, so coming round to it cannot end the search.
  for (int tried = 0; tried < TempNames::kCount; ++tried) {
    int err = 0;
    *linked = links && fs.link(dir.fd(), file.name.c_str(), file.backup_name.c_str()) == 0;
    if (*linked) return 0;
    if (links) err = errno;
    if (!links || no_hard_links(err)) {
      links = false;
      if (fs.rename_noreplace(dir.fd(), file.name.c_str(), file.backup_name.c_str()) == 0) return 0;
      err = errno;
    }
    if (err != EEXIST) return err;
    const bool named = next_name_other_than(fs, names, dir, &file.backup_name, file.work_name);
    file.backup_path = dir.path() + file.backup_name;
    if (!named) return EEXIST;
  }
  return EEXIST;
}

// The work file could not take the file's name: the backup takes it back.
// With a linked backup the file still holds its old content, so the restore
// is the removal of the backup name.
Failure restore_from_backup(Run& run, FileInProcess& file, bool linked) {
  auto& fs = run.platform;
  const int dir = file.directory->fd();
  bool restored = linked
                      ? fs.unlink(dir, file.backup_name.c_str()) == 0
                      : fs.rename_noreplace(dir, file.backup_name.c_str(), file.name.c_str()) == 0;
  int err = errno;
  fs.unblock_signals();
  if (!restored) return Failure::of(rows::kRestore, err);
  report_file_unchanged(run, &file);
  // The work file stays under its name, holding the changed content.
  file.work_file_exists = false;
  file.stage = Stage::done;
  return Failure{};
}

// check_still_as_read(), check_work_name() through look_at(): whether the
// file and its work file are still what this run left, since another
// program may have changed either. A refused look cannot tell: the swap
// cannot begin (the failure of its first step).
Failure look_at(platform::FileSystem& fs, const FileInProcess& file, const std::string& name,
                platform::FileInfo* info) {
  if (fs.lstat(file.directory->fd(), name.c_str(), info) == 0) return Failure{};
  if (errno == ENOENT || errno == ENOTDIR) return Failure::of(rows::kChanged, 0);
  return Failure::of(rows::kRenameToBackup, errno);
}
Failure check_still_as_read(platform::FileSystem& fs, const FileInProcess& file) {
  platform::FileInfo now;
  if (Failure f = look_at(fs, file, file.name, &now)) return f;
  if (!now.same_version(file.info)) return Failure::of(rows::kChanged, 0);
  return Failure{};
}
Failure check_work_name(platform::FileSystem& fs, const FileInProcess& file) {
  platform::FileInfo work;
  if (Failure f = look_at(fs, file, file.work_name, &work)) return f;
  if (!work.same_file(file.work_info)) return Failure::of(rows::kChanged, 0);
  return Failure{};
}

// check_backup(): whether the backup just linked is the file that was read.
// A program that saved the file by rename since its check has its own file
// at the name, which the rename would then replace: the link goes (the
// file keeps its name) and the file is changed by another program. A
// refused look cannot tell, and the swap goes on.
Failure check_backup(Run& run, FileInProcess& file) {
  auto& fs = run.platform;
  platform::FileInfo backup;
  const int dir = file.directory->fd();
  if (fs.lstat(dir, file.backup_name.c_str(), &backup) != 0 || backup.same_file(file.info))
    return Failure{};
  const int err = fs.unlink(dir, file.backup_name.c_str()) == 0 ? 0 : errno;
  fs.unblock_signals();
  if (err != 0) return Failure::of(rows::kDeleteBackup, err);
  return Failure::of(rows::kChanged, 0);
}

// check_placed(): whether the rename put this run's work file in place.
// Another program may have put its own file at the name since, or under the
// work name before the rename moved it there. Either way the name holds
// another program's file, which stays; the backup keeps what was read, and
// the file is reported as changed by another program. A refused look cannot
// tell, and the swap goes on.
Failure check_placed(Run& run, FileInProcess& file) {
  auto& fs = run.platform;
  platform::FileInfo placed;
  const int dir = file.directory->fd();
  if (fs.lstat(dir, file.name.c_str(), &placed) != 0 || placed.same_file(file.work_info))
    return Failure{};
  fs.unblock_signals();
  // Its name went with the other program's file.
  file.work_file_exists = false;
  return Failure::of(rows::kChanged, 0);
}

// Whether the file system refused the exchange of two names, rather than
// failing it: the swap is then made in three steps.
bool no_exchange(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

void premake_work_file(platform::FileSystem& fs, const Directory& dir, const std::string& name,
                       int input, const platform::FileInfo& of, Premade* made) {
  made->fs = &fs;
  made->fd = fs.create_unnamed(dir.fd(), name.c_str());
  if (made->fd < 0) {
    made->refused = no_unnamed_files(errno);
    made->error = made->refused ? 0 : errno;
    return;
  }
  if (fs.fstat(made->fd, &made->info) != 0 || !bind_to_original(fs, made->fd, input, of)) {
    made->error = errno;
    made->mode_failed = true;
    made->release();
  }
}

bool sticky_forbids(platform::Host& host, const platform::FileInfo& directory,
                    const platform::FileInfo& file) {
  // Only the owner of the file or of the directory may rename the file.
  if ((directory.mode & S_ISVTX) == 0) return false;
  const uid_t me = host.effective_uid();
  if (file.uid == me || directory.uid == me) return false;
  return !host.may_override_sticky();
}

Failure create_work_file(Run& run, TempNames& names, FileInProcess& file) {
  file.expect(Stage::found);
  Premade& premade = file.premade;
  if (premade.fd >= 0 || premade.error != 0) {
    // Made ahead, or failed ahead as it would fail now: only the names are
    // chosen at its turn, as they would be for a work file made now.
    if (file.work_name.empty() && (!names.next(run.platform, *file.directory, &file.work_name) ||
                                   !names.next(run.platform, *file.directory, &file.backup_name))) {
      file.work_path = file.directory->path() + file.work_name;
      file.backup_path = file.directory->path() + file.backup_name;
      return Failure::of(rows::kOpenWork, errno);
    }
    file.work_path = file.directory->path() + file.work_name;
    file.backup_path = file.directory->path() + file.backup_name;
    if (!premade.holds_work_file()) {
      if (!premade.mode_failed)
        return unless_gone(run.platform, file, Failure::of(rows::kOpenWork, premade.error));
      // Its binding failed; a work file without a name went with its
      // descriptor.
      return Failure::of(rows::kBindWork, premade.error);
    }
    file.work_file_exists = true;
    file.work_unnamed = true;
    file.work_info = premade.info;
    file.work.attach(premade.take_fd());
    file.stage = Stage::copying;
    return Failure{};
  }
  int fd = -1;
  if (Failure f = create_under_new_name(run, names, file, &fd))
    return unless_gone(run.platform, file, f);
  file.work_file_exists = true;
  file.work.attach(fd);
  file.stage = Stage::copying;
  // When the binding fails, the empty work file stays.
  if (run.platform.fstat(fd, &file.work_info) != 0 ||
      !bind_to_original(run.platform, fd, file.input.fd, file.info))
    return Failure::of(rows::kBindWork, errno);
  return Failure{};
}

namespace {

// copy_stored(): the stored bytes [offset, to) of the file into the work
// file: by the kernel where it can (`*by_hand` once it cannot), else read
// again block by block.
Failure copy_stored(Run& run, FileInProcess& file, off_t offset, off_t to, bool* by_hand) {
  if (offset >= to) return Failure{};
  // A hole owed before them is left behind first.
  if (!file.work.settle()) return Failure::of(rows::kWriteUnheld, errno);
  while (offset < to && !*by_hand) {
    // One block at a time, so that the interrupt key is answered promptly.
    if (key_pressed(run)) return Failure::key();
    auto want = static_cast<size_t>(to - offset);
    if (want > run.block_size) want = run.block_size;
    ssize_t r = run.platform.copy_file_range(file.input.fd, &offset, file.work.fd, want);
    if (r > 0) {
      file.work.note_written(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && no_kernel_copy(errno)) {
      *by_hand = true;
      break;
    }
    if (r < 0) return Failure::of(rows::kWriteUnheld, errno);
    // The file ended before bytes it had a moment ago: cut short while read.
    return Failure::of(rows::kChanged, 0);
  }
  return offset < to ? copy_leading_by_hand(run, file, offset, to) : Failure{};
}

}  // namespace

Failure copy_leading_bytes(Run& run, FileInProcess& file, off_t length) {
  file.expect(Stage::copying);
  bool by_hand = false;
  if (!file.info.may_have_holes()) return copy_stored(run, file, 0, length, &by_hand);
  // Range by range as the file stores them: its holes stay holes.
  off_t at = 0;
  while (at < length) {
    off_t start = 0;
    off_t end = 0;
    switch (search::stored_from(run.platform, file.input.fd, at, &start, &end)) {
      case search::Stored::failed: return Failure::of(rows::kReading, errno);
      case search::Stored::none: start = end = length; break;
      case search::Stored::all: start = at, end = length; break;
      case search::Stored::range: break;
    }
    start = std::min(start, length);
    end = std::min(end, length);
    if (start > at && !file.work.skip(start - at)) return Failure::of(rows::kWriteUnheld, errno);
    if (Failure f = copy_stored(run, file, start, end, &by_hand)) return f;
    at = end;
  }
  return Failure{};
}

Failure write_out(FileInProcess& file) {
  file.expect(Stage::copying);
  if (!file.work.flush()) return Failure::of(rows::kCommitCloseFiles, errno);
  file.stage = Stage::written_out;
  return Failure{};
}

Failure make_durable(Run& run, FileInProcess& file, int sync_error) {
  file.expect(Stage::written_out);
  if (sync_error < 0) sync_error = run.platform.fdatasync(file.work.fd) == 0 ? 0 : errno;
  if (sync_error != 0) return Failure::of(rows::kCommitCloseFiles, sync_error);
  if (file.work_unnamed) {
    // Its descriptor is all that keeps it until its swap: only the file
    // read is closed.
    const int fd = file.input.fd;
    file.input.fd = -1;
    if (fd >= 0 && run.platform.close(fd) != 0) return Failure::of(rows::kCommitCloseFiles, errno);
  } else if (int err = close_files(run.platform, file)) {
    return Failure::of(rows::kCommitCloseFiles, err);
  }
  file.stage = Stage::durable;
  return Failure{};
}

namespace {

// What comes before the backup: each failure leaves the file as it was.
Failure ready_to_swap(Run& run, TempNames& names, FileInProcess& file) {
  if (sticky_forbids(run.platform, file.directory->info(), file.info))
    return Failure::of(rows::kRenameToBackup, EPERM);
  if (file.work_unnamed) {
    // Found before its work name is linked: in such a directory no name of
    // the swap could be removed again.
    if (run.platform.append_only(file.directory->fd()))
      return Failure::of(rows::kRenameToBackup, EPERM);
    // Just linked under its name: what stands there when the names trade
    // is looked at after the exchange (or the rename).
    if (Failure f = name_work_file(run, names, file)) return f;
  } else if (Failure f = check_work_name(run.platform, file)) {
    // Under its name since the copy began.
    return f;
  }
  // The file's own check last: the less time between it and the swap,
  // the less another program's change can slip in unseen.
  return check_still_as_read(run.platform, file);
}

// After the rename: the backup goes, the count line is out, and the signals
// held off during the swap are let in. Nothing in it asks for memory (the
// console writes out a line it has no room for at once): once the names
// have moved, the swap cannot stop half-way. The directories' sync that
// the swap may make due comes after it (swap_in).
Failure finish_swap(Run& run, FileInProcess& file) {
  auto& fs = run.platform;
  file.work_file_exists = false;  // it is the file now
  file.stage = Stage::done;
  (void)run.record_swap(file.directory);
  if (fs.unlink(file.directory->fd(), file.backup_name.c_str()) != 0) {
    int err = errno;
    fs.unblock_signals();
    return Failure::of(rows::kDeleteBackup, err);
  }
  run.console.print(msg::kCountLine,
                    {Arg::count(file.match_count), file.match_count > 1 ? "TIMES" : "TIME"});
  ++run.files_changed;
  // Out before a termination held off during the swap can take effect: a
  // log then names every file that was changed.
  run.console.flush();
  // Held off until now: a key that comes once they are let through meets
  // the run's next safe point instead.
  file.key_during_swap = fs.interrupt_arrived();
  fs.unblock_signals();
  return Failure{};
}

}  // namespace

namespace {

// What the exchange traded, as the two names tell right after it.
enum class Traded {
  as_read,     // the file that was read for the run's work file
  other_file,  // another program's file, saved at the name before the exchange
  other_work,  // another program's file now stands at the name
};

// traded(): the work name must hold the file that was read (device, inode,
// size and modification time: the exchange changes only the change time),
// and the file's name the run's work file. A refused look cannot tell, and
// the swap goes on.
Traded traded(platform::FileSystem& fs, const FileInProcess& file) {
  const int dir = file.directory->fd();
  platform::FileInfo old;
  if (fs.lstat(dir, file.work_name.c_str(), &old) == 0 && !old.same_content(file.info))
    return Traded::other_file;
  platform::FileInfo placed;
  if (fs.lstat(dir, file.name.c_str(), &placed) == 0 && !placed.same_file(file.work_info))
    return Traded::other_work;
  return Traded::as_read;
}

// swap_by_exchange(): the work file and the file trade names, so that the
// file's name holds the new content and the work name, from then on also
// the backup name, the old. Another program may have saved its own file at
// the name since the check: the exchange traded that one, and is made again,
// which puts it back. Or another program's file stands at the name right
// after the exchange (a save made in that instant, or a file put under the
// work name since it was linked): it stays, and so does the old content
// under the work name. Either way the run says that the file was changed by
// another program. *refused when the file system cannot exchange two names:
// nothing has moved, and the caller makes the three steps.
Failure swap_by_exchange(Run& run, FileInProcess& file, bool* refused) {
  auto& fs = run.platform;
  const int dir = file.directory->fd();
  *refused = !run.exchanges_on(file.directory->info().dev);
  if (*refused) return Failure{};
  // The backup's name and path become the work file's after the exchange,
  // with no memory to ask for then; and the list of file systems that
  // refuse it has room for this one.
  file.backup_name.reserve(file.work_name.size());
  file.backup_path.reserve(file.work_path.size());
  run.no_exchange.reserve(run.no_exchange.size() + 1);
  const int err = fs.exchange(dir, file.work_name.c_str(), file.name.c_str()) == 0 ? 0 : errno;
  if (err != 0 && no_exchange(err)) {
    // Asked once for each file system: the rest of its swaps take three
    // steps too.
    run.no_exchange.push_back(file.directory->info().dev);
    *refused = true;
    return Failure{};
  }
  file.backup_name = file.work_name;
  file.backup_path = file.work_path;
  if (err != 0) {
    fs.unblock_signals();
    // Gone since its check a moment ago, as the check would have said.
    if (err == ENOENT) return Failure::of(rows::kChanged, 0);
    return Failure::of(rows::kRenameToBackup, err);
  }
  switch (traded(fs, file)) {
    case Traded::as_read: return finish_swap(run, file);
    case Traded::other_work:
      // The work file is at no name any more; the old content under the
      // work name is no longer the run's own to remove.
      file.work_file_exists = false;
      break;
    case Traded::other_file:
      if (fs.exchange(dir, file.work_name.c_str(), file.name.c_str()) != 0) {
        const int back = errno;
        fs.unblock_signals();
        return Failure::of(rows::kRestore, back);
      }
      break;
  }
  fs.unblock_signals();
  return Failure::of(rows::kChanged, 0);
}

// swap_in_three_steps(): the backup name, the rename of the work file onto
// the file's name, and the backup's removal, for a file system that cannot
// exchange two names.
Failure swap_in_three_steps(Run& run, TempNames& names, FileInProcess& file, bool* restored) {
  auto& fs = run.platform;
  bool linked = false;
  if (int err = make_backup(fs, names, file, &linked)) {
    fs.unblock_signals();
    // Gone since its check a moment ago: removed or renamed by another
    // program, as the check would have said.
    if (err == ENOENT) return Failure::of(rows::kChanged, 0);
    return Failure::of(rows::kRenameToBackup, err);
  }
  if (linked) {
    if (Failure f = check_backup(run, file)) return f;
  }
  if (fs.rename(file.directory->fd(), file.work_name.c_str(), file.name.c_str()) != 0) {
    set_last_error(run, errno);
    error_line(run, msg::kErrRenameWork, {Arg::name(file.work_path), Arg::name(file.input_path)});
    Failure f = restore_from_backup(run, file, linked);
    *restored = !f;
    return f;
  }
  if (Failure f = check_placed(run, file)) return f;
  return finish_swap(run, file);
}

}  // namespace

namespace {

Failure swap_with_signals_held(Run& run, TempNames& names, FileInProcess& file, bool* restored) {
  auto& fs = run.platform;
  fs.block_signals();
  file.stage = Stage::swapping;
  if (Failure f = ready_to_swap(run, names, file)) {
    name_backup_in_messages(run, file);
    fs.unblock_signals();
    return f;
  }
  bool refused = false;
  Failure f = swap_by_exchange(run, file, &refused);
  if (!refused) return f;
  return swap_in_three_steps(run, names, file, restored);
}

}  // namespace

Failure swap_in(Run& run, TempNames& names, FileInProcess& file, bool* restored) {
  file.expect(Stage::durable);
  *restored = false;
  Failure f;
  try {
    // Room for the directory's record first.
    run.unsynced_directories.reserve(run.unsynced_directories.size() + 1);
    f = swap_with_signals_held(run, names, file, restored);
  } catch (const std::bad_alloc&) {
    // Only before the names move (a name to pick, a path to put together):
    // the file is as it was, its work file still the run's to remove.
    run.platform.unblock_signals();
    return Failure::of(rows::kNoMemoryAtFile, ENOMEM);
  }
  if (!f && run.unsynced_directories.size() >= run.most_unsynced) sync_directories(run);
  return f;
}

}  // namespace zt::engine
