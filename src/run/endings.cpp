#include "run/endings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <thread>
#include <vector>

#include "report/errors.h"
#include "report/messages.h"
#include "report/summary.h"
#include "run/failure_rows.h"
#include "run/interrupt.h"

namespace zt {

using report::Arg;

bool is_resource_error(int errnum) {
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ENOMEM: return true;
    default: return false;
  }
}

void set_last_error(Run& run, int errnum) { run.last_error = report::error_number(errnum); }

void error_line(Run& run, std::string_view fmt, std::initializer_list<Arg> args) {
  report::print_error_line(run.console, run.last_error, fmt, args);
}

namespace {

// The row's line, naming what the row names of `file`.
void print_row_line(Run& run, const Failure& failure, const FileInProcess* file) {
  const FailureRow& row = *failure.row;
  const auto line = [&](std::initializer_list<Arg> args) {
    if (row.with_error_text) {
      set_last_error(run, failure.error);
      error_line(run, row.line, args);
    } else {
      run.console.error(row.line, args);
    }
  };
  static const std::string kNone;
  const std::string& input = file != nullptr ? file->input_path : kNone;
  const std::string& work = file != nullptr ? file->work_path : kNone;
  const std::string& backup = file != nullptr ? file->backup_path : kNone;
  switch (row.names) {
    case Names::none: return line({});
    case Names::input: return line({Arg::name(input)});
    case Names::work: return line({Arg::name(work)});
    case Names::backup: return line({Arg::name(backup)});
    case Names::work_and_input: return line({Arg::name(work), Arg::name(input)});
    case Names::shown: return line({Arg::name(failure.shown)});
  }
}

[[noreturn]] void end_by_row(Run& run, const Failure& failure) {
  const FailureRow& row = *failure.row;
  FileInProcess* const file = failure.file;
  print_row_line(run, failure, file);
  run_steps(run, file, row.steps.data(), row.count, false);
  // Whatever the failure left open is closed on the way out, as the ending
  // of a process would; nothing of it is written any more.
  if (file != nullptr) file->close_unwritten(run.platform);
  end_run(run, 1);
}

}  // namespace

int pattern_of(const Run& run, const FileInProcess* file) {
  return file != nullptr ? file->pattern_index : run.pattern_index;
}

void end_by(Run& run, const Failure& failure) {
  if (failure.interrupted) end_by_key(run, failure.file);
  end_by_row(run, failure);
}

void run_steps(Run& run, FileInProcess* file, const Step* steps, size_t count, bool interrupted) {
  for (size_t i = 0; i < count; ++i) {
    switch (steps[i]) {
      case Step::drop_pending:
        if (file != nullptr) file->work.discard();
        break;
      case Step::close_files:
        if (file == nullptr) break;
        if (int err = close_files(run.platform, *file)) {
          set_last_error(run, err);
          error_line(run, rows::kCloseFiles.line);
          end_run(run, 1, interrupted);
        }
        break;
      case Step::delete_work_file: delete_work_file(run, file); break;
      case Step::file_unchanged: report_file_unchanged(run, file); break;
      case Step::disk_full: report_disk_full(run); break;
      case Step::summary:
        sync_directories(run);
        print_summary(run, pattern_of(run, file));
        break;
    }
  }
}

int close_files(platform::FileSystem& fs, FileInProcess& file) {
  int err = 0;
  WorkStream& work = file.work;
  if (work.is_open()) {
    // A stream whose write-out has already failed holds nothing worth
    // writing: its file is about to be thrown away.
    if (!work.failed && !work.flush()) err = errno;
    int fd = work.fd;
    work.detach();
    if (fs.close(fd) != 0 && err == 0) err = errno;
  }
  InputStream& input = file.input;
  if (input.is_open()) {
    int fd = input.fd;
    input.fd = -1;
    if (fs.close(fd) != 0 && err == 0) err = errno;
  }
  return err;
}

namespace {

// Removes the work file by its name while that name is still the work
// file's own (another program may have put something else there): 0, or
// the errno of what failed.
int unlink_own_work_file(platform::FileSystem& fs, FileInProcess& file) {
  if (file.work_unnamed) {
    // It has no name: it is gone once its descriptor is closed, which its
    // owner does.
    file.work_file_exists = false;
    return 0;
  }
  const int dir = file.directory->fd();
  platform::FileInfo now;
  if (fs.lstat(dir, file.work_name.c_str(), &now) != 0) return errno;
  file.work_file_exists = false;
  if (!now.same_file(file.work_info)) return 0;  // not ours to remove
  if (fs.unlink(dir, file.work_name.c_str()) != 0) {
    file.work_file_exists = true;
    return errno;
  }
  return 0;
}

}  // namespace

bool delete_work_file(Run& run, FileInProcess* file) {
  if (file == nullptr || !file->work_file_exists) return true;
  // Deleting a work file without a name is closing it.
  if (file->work_unnamed) file->close_unwritten(run.platform);
  if (int err = unlink_own_work_file(run.platform, *file)) {
    set_last_error(run, err);
    error_line(run, report::msg::kErrDeleteWork, {Arg::name(file->work_path)});
    return false;
  }
  return true;
}

void remove_work_file(platform::FileSystem& fs, FileInProcess& file) {
  if (file.work_file_exists) (void)unlink_own_work_file(fs, file);
  file.work_file_exists = false;
}

void give_up_file(platform::FileSystem& fs, FileInProcess& file) {
  file.close_unwritten(fs);
  remove_work_file(fs, file);
}

namespace {

// Syncs every directory, several at once where the run reads with several
// threads (the file system then commits them together), into `*errors`
// (the errno of each, in the order of the list). False, with nothing
// synced, where there is no memory for the list of errors.
bool sync_each(Run& run, const std::vector<DirectoryRef>& dirs, std::vector<int>* errors) {
  try {
    errors->assign(dirs.size(), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const size_t threads = std::min<size_t>(run.workers, std::min<size_t>(dirs.size(), 16));
  std::atomic<size_t> next{0};
  auto sync_some = [&] {
    for (size_t i; (i = next++) < dirs.size();)
      if (run.platform.sync_directory(dirs[i]->fd()) != 0) (*errors)[i] = errno;
  };
  std::vector<std::thread> helpers;
  // Room for every helper first: a helper started is always joined. Without
  // it, this thread syncs them all.
  try {
    helpers.reserve(threads);
  } catch (const std::bad_alloc&) {
    sync_some();
    return true;
  }
  for (size_t t = 1; t < threads; ++t) {
    std::thread helper;
    if (!run.crew.start(&helper, sync_some)) break;
    helpers.push_back(std::move(helper));
  }
  sync_some();
  for (auto& h : helpers) h.join();
  return true;
}

}  // namespace

void sync_directories(Run& run) {
  if (run.unsynced_directories.empty()) return;
  // No old content of a file swapped in outlives its last name into a sync.
  if (run.old_contents != nullptr) run.old_contents->let_go_all();
  // The list keeps its room for the swaps after (Run::reserve_unsynced).
  const std::vector<DirectoryRef>& dirs = run.unsynced_directories;
  std::vector<int> errors;
  if (sync_each(run, dirs, &errors)) {
    for (size_t i = 0; i < errors.size(); ++i) {
      if (errors[i] == 0) continue;
      set_last_error(run, errors[i]);
      error_line(run, report::msg::kErrSyncDirectory, {Arg::name(dirs[i]->shown())});
    }
  } else {
    // No memory even for the list of errors: one by one, each line as its
    // sync fails. A swap made is durable before its run says it ended.
    for (const DirectoryRef& dir : dirs) {
      if (run.platform.sync_directory(dir->fd()) == 0) continue;
      set_last_error(run, errno);
      error_line(run, report::msg::kErrSyncDirectory, {Arg::name(dir->shown())});
    }
  }
  run.unsynced_directories.clear();
}

void report_file_unchanged(Run& run, const FileInProcess* file) {
  run.console.print(report::msg::kFileUnchanged,
                    {Arg::name(file != nullptr ? file->input_path : "")});
}

void report_disk_full(Run& run) { run.console.print(report::msg::kDiskFull); }

void print_summary(Run& run, int pattern_index) {
  if (report::print_summary(run.console, run.saved_argv, pattern_index, run.delete_mode,
                            run.files_changed))
    run.files_changed = 0;
}

void print_header(Run& run, FileInProcess& file) {
  if (file.match_count == 0 || file.header_printed) return;
  file.header_printed = true;
  report::print_header(run.console, run.saved_argv[1], run.saved_argv[2], run.delete_mode,
                       file.input_path);
}

void end_run(Run& run, int status, bool interrupted) {
  // The files swapped in before the ending stay changed after a power cut too.
  sync_directories(run);
  run.console.flush();
  throw RunEnded{run.console.error_printed() ? 1 : status, interrupted};
}

}  // namespace zt
