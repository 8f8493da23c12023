#include "run/endings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "report/errors.h"
#include "report/messages.h"
#include "report/summary.h"
#include "run/failure_rows.h"

namespace zt {

void set_last_error(Run& run, int errnum) { run.last_error = report::error_number(errnum); }

void error_line(Run& run, std::string_view fmt, std::initializer_list<report::Arg> args) {
  report::print_error_line(run.console, run.last_error, fmt, args);
}

void complete_pending(Run& run) {
  if (run.pending != nullptr && !run.completing) run.pending->complete_all();
}

void fail(Run& run, int errnum, const FailureRow& row, std::initializer_list<report::Arg> args) {
  // The files before this one end first, as they would have in a serial run.
  complete_pending(run);
  set_last_error(run, errnum);
  error_line(run, row.line, args);
  run_steps(run, row.steps.data(), row.count, false);
  end_run(run, 1);
}

void run_steps(Run& run, const Step* steps, size_t count, bool interrupted) {
  for (size_t i = 0; i < count; ++i) {
    switch (steps[i]) {
      case Step::drop_pending:
        if (run.file != nullptr) run.file->work.discard();
        break;
      case Step::close_files:
        if (int err = close_files(run)) {
          set_last_error(run, err);
          error_line(run, rows::kCloseFiles.line);
          end_run(run, 1, interrupted);
        }
        break;
      case Step::delete_work_file: delete_work_file(run); break;
      case Step::file_unchanged: report_file_unchanged(run); break;
      case Step::disk_full: report_disk_full(run); break;
      case Step::summary:
        sync_directories(run);
        print_summary(run);
        break;
    }
  }
}

int close_files(Run& run) {
  if (run.file == nullptr) return 0;
  int err = 0;
  WorkStream& work = run.file->work;
  if (work.is_open()) {
    // A stream whose write-out has already failed holds nothing worth
    // writing: its file is about to be thrown away.
    if (!work.failed && !work.flush()) err = errno;
    int fd = work.fd;
    work.detach();
    if (run.platform.close(fd) != 0 && err == 0) err = errno;
  }
  InputStream& input = run.file->input;
  if (input.is_open()) {
    int fd = input.fd;
    input.fd = -1;
    if (run.platform.close(fd) != 0 && err == 0) err = errno;
  }
  return err;
}

bool delete_work_file(Run& run) {
  FileInProcess* file = run.file;
  if (file == nullptr || !file->work_file_exists) return true;
  if (run.platform.unlink(file->work_path.c_str()) != 0) {
    set_last_error(run, errno);
    error_line(run, report::msg::kErrDeleteWork, {file->work_path});
    return false;
  }
  file->work_file_exists = false;
  return true;
}

namespace {

std::string shown_directory(const std::string& dir) { return dir.empty() ? "." : dir; }

// Syncs every directory, several at once where the run reads with several
// threads (the file system then commits them together); the errno of each,
// in the order of the list.
std::vector<int> sync_each(Run& run, const std::vector<std::string>& dirs) {
  std::vector<int> errors(dirs.size(), 0);
  const size_t threads = std::min<size_t>(run.workers, std::min<size_t>(dirs.size(), 16));
  std::atomic<size_t> next{0};
  auto sync_some = [&] {
    for (size_t i; (i = next++) < dirs.size();)
      if (run.platform.sync_directory(shown_directory(dirs[i]).c_str()) != 0) errors[i] = errno;
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t)
    helpers.emplace_back([&] {
      // Signals are the main thread's.
      run.platform.block_signals();
      sync_some();
    });
  sync_some();
  for (auto& h : helpers) h.join();
  return errors;
}

}  // namespace

void sync_directories(Run& run) {
  const std::vector<int> errors = sync_each(run, run.unsynced_directories);
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i] == 0) continue;
    set_last_error(run, errors[i]);
    error_line(run, report::msg::kErrSyncDirectory, {shown_directory(run.unsynced_directories[i])});
  }
  run.unsynced_directories.clear();
  run.unsynced_set.clear();
}

void report_file_unchanged(Run& run) {
  run.console.print(report::msg::kFileUnchanged, {run.file != nullptr ? run.file->input_path : ""});
}

void report_disk_full(Run& run) { run.console.print(report::msg::kDiskFull); }

void print_summary(Run& run) {
  if (report::print_summary(run.console, run.saved_argv, run.pattern_index, run.delete_mode,
                            run.files_changed))
    run.files_changed = 0;
}

void end_run(Run& run, int status, bool interrupted) {
  // Whatever a failure left open is closed on the way out, as the ending of
  // a process would; nothing of it is written any more.
  if (FileInProcess* file = run.file) {
    if (file->work.is_open()) {
      file->work.discard();
      run.platform.close(file->work.fd);
      file->work.detach();
    }
    if (file->input.is_open()) {
      run.platform.close(file->input.fd);
      file->input.fd = -1;
    }
  }
  if (run.pending != nullptr) run.pending->abandon();
  // The files swapped in before the ending stay changed after a power cut too.
  sync_directories(run);
  run.console.flush();
  throw RunEnded{run.console.error_printed() ? 1 : status, interrupted};
}

}  // namespace zt
