// How a run ends after a failure: one error line, then the fixed steps of
// that failure's row (failure_rows.h), then RunEnded. The clean-up routines
// that the rows share return what failed instead of ending the run, so that
// only `fail` and `end_run` decide how a run ends.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "report/console.h"
#include "run/run.h"

namespace zt {

// The steps that may follow an error line, each one of the shared routines below.
enum class Step {
  drop_pending,      // forget the work file's buffered bytes: it is deleted next
  close_files,       // close_files; if that fails, its own line ends the run at once
  delete_work_file,  // delete_work_file
  file_unchanged,    // report_file_unchanged
  disk_full,         // report_disk_full
  summary,           // the swaps so far made durable, then print_summary
};

// One failure: the format of its error line and the steps after it, in order.
struct FailureRow {
  std::string_view line;
  std::array<Step, 6> steps{};
  size_t count = 0;
};

constexpr FailureRow failure_row(std::string_view line, std::initializer_list<Step> steps) {
  FailureRow row{line};
  for (Step s : steps) row.steps[row.count++] = s;
  return row;
}

// Records errno as the run's last error (its number, as error_text knows it).
void set_last_error(Run& run, int errnum);
// An error line with the text of the run's last error first.
void error_line(Run& run, std::string_view fmt, std::initializer_list<report::Arg> args = {});

// Completes the files being made durable before anything else is printed
// or ended (nothing while they are being completed).
void complete_pending(Run& run);

// Reports the failure `errnum` of the file in process by the row's line
// (with `args` after the error text), runs its steps and ends the run.
[[noreturn]] void fail(Run& run, int errnum, const FailureRow& row,
                       std::initializer_list<report::Arg> args = {});

// Runs `steps` in order. When close_files fails, its line is printed and the
// run ends at once (marked interrupted when `interrupted`).
void run_steps(Run& run, const Step* steps, size_t count, bool interrupted);

// Writes out and closes the streams of the file in process; 0, or the errno
// of the first thing that failed (both descriptors are released either way).
int close_files(Run& run);
// Deletes the work file, if one exists; a failure is reported by its line
// and the run goes on. True when no work file is left.
bool delete_work_file(Run& run);
// Makes the swaps of the run so far durable: syncs each directory in which a
// file was swapped in, once. A failure is reported by its line and the run
// goes on.
void sync_directories(Run& run);
void report_file_unchanged(Run& run);
void report_disk_full(Run& run);
void print_summary(Run& run);

// Ends the run: whatever a failure left open is closed unwritten, standard
// output is written out and RunEnded is thrown. The status is 1 when any
// error line was printed, else `status`.
[[noreturn]] void end_run(Run& run, int status, bool interrupted = false);

}  // namespace zt
