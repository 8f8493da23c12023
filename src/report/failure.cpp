#include "report/failure.h"

#include <cerrno>
#include <vector>

#include "report/errors.h"
#include "report/messages.h"

namespace zt::report {

void set_last_error(RunState& run, int errnum) { run.last_error = error_number(errnum); }

void error_line(RunState& run, std::string_view fmt, std::initializer_list<Arg> args) {
  // The error text goes first; then the line's own values.
  std::vector<Arg> all;
  all.reserve(args.size() + 1);
  all.emplace_back(error_text(run.last_error));
  all.insert(all.end(), args.begin(), args.end());
  run.console.error(fmt, all.data(), all.size());
}

void print_summary(RunState& run) {
  // Before the pattern loop the entries that the forms name may not exist.
  if (run.pattern_index < 3 || run.pattern_index >= run.saved_argc) return;
  const std::string& old_arg = run.saved_argv[1];
  const std::string& new_arg = run.saved_argv[2];
  const std::string& pattern = run.saved_argv[static_cast<size_t>(run.pattern_index)];
  if (run.delete_mode) {
    run.console.print(msg::kSummaryDeleted, {old_arg, Arg::number(run.files_changed), pattern});
    run.files_changed = 0;
  } else if (run.saved_argc == 4) {
    run.console.print(msg::kSummaryOnePattern,
                      {old_arg, new_arg, Arg::number(run.files_changed), pattern});
    run.files_changed = 0;
  } else if (run.pattern_index == run.saved_argc - 1) {
    run.console.print(msg::kSummaryTotal, {old_arg, new_arg, Arg::number(run.files_changed)});
  }
}

void close_files(RunState& run) {
  bool failed = false;
  int err = 0;
  auto& work = run.work_stream;
  if (work.is_open()) {
    // A stream whose write-out has already failed holds nothing worth
    // writing: its file is about to be thrown away.
    if (!work.failed && !work.flush()) {
      failed = true;
      err = errno;
    }
    int fd = work.fd;
    work.detach();
    if (run.platform.close(fd) != 0 && !failed) {
      failed = true;
      err = errno;
    }
  }
  if (run.input_stream.is_open()) {
    int fd = run.input_stream.fd;
    run.input_stream.fd = -1;
    if (run.platform.close(fd) != 0 && !failed) {
      failed = true;
      err = errno;
    }
  }
  if (failed) {
    set_last_error(run, err);
    error_line(run, msg::kErrCloseFiles);
    end_run(run, 1);
  }
}

void delete_work_file(RunState& run) {
  if (!run.work_file_exists) return;
  if (run.platform.unlink(run.work_path.c_str()) != 0) {
    set_last_error(run, errno);
    error_line(run, msg::kErrDeleteWork, {run.work_path});
    return;
  }
  run.work_file_exists = false;
}

void report_file_unchanged(RunState& run) {
  run.console.print(msg::kFileUnchanged, {run.input_path});
}

void report_disk_full(RunState& run) { run.console.print(msg::kDiskFull); }

void end_run(RunState& run, int status) {
  // Whatever a failure left open is closed on the way out, as the ending of
  // a process would; nothing of it is written any more.
  if (run.work_stream.is_open()) {
    run.work_stream.discard();
    run.platform.close(run.work_stream.fd);
    run.work_stream.detach();
  }
  if (run.input_stream.is_open()) {
    run.platform.close(run.input_stream.fd);
    run.input_stream.fd = -1;
  }
  run.console.flush();
  throw RunEnded{run.console.error_printed() ? 1 : status, false};
}

}  // namespace zt::report
